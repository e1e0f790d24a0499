/*
 * Wraps PCRE2 compiling and matching. The constructor compiles the pattern once, with JIT where
 * available, and records the group count. Every search allocates its own match data, so a compiled
 * Regex holds no per-search state. run is the single matching path; search, match_at and
 * search_all differ only in the options and start positions they pass to it. Two standalone
 * helpers escape text for use in patterns and turn a UTF-8 run of decimal digits from any script
 * into an integer, using a sorted table of digit-zero code points.
 */
#include "platform/regex.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace hotami {
namespace {

// code_ is stored untyped; this restores the PCRE2 type.
pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Code points of the digit zero of every Unicode decimal digit run (Unicode 14, as PCRE2 10.42);
// each run holds the ten digits in order.
constexpr char32_t DIGIT_ZEROS[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// Binary search finds the last run start not above cp; cp is a digit only when it lies within nine
// of that start, so run start + 7 gives 7, run start + 12 gives nullopt, and anything below the
// first entry gives nullopt.
std::optional<int> digit_value(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(DIGIT_ZEROS), std::end(DIGIT_ZEROS), cp);
  if (it == std::begin(DIGIT_ZEROS)) return std::nullopt;
  char32_t zero = *(it - 1);
  if (cp - zero > 9) return std::nullopt;
  return static_cast<int>(cp - zero);
}

// Decodes one well-formed UTF-8 sequence at pos; nullopt for anything malformed.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  // The lead byte sets the length: 0xC3 has top bits 110, so two bytes; a continuation byte or a
  // byte such as 0xF8 as lead gives 0, which counts as malformed.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    // Each following byte must have top bits 10 and adds six bits to the code point.
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += len;
  return cp;
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t flags) {
  std::uint32_t options = 0;
  if (flags & REGEX_CASELESS) options |= PCRE2_CASELESS;
  // Crawled text is often not valid UTF-8; PCRE2_MATCH_INVALID_UTF lets such text be searched.
  if (flags & REGEX_UNICODE) options |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter is used when JIT is unavailable
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  code_ = code;
  // Counts group 0, the whole match, on top of the capturing groups, so a pattern with two groups
  // gives 3.
  groups_ = captures + 1;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

std::optional<RegexMatch> Regex::run(std::string_view text, std::size_t start, std::uint32_t options) const {
  // A start past the end cannot match; a start equal to the size may still find an empty match.
  if (start > text.size()) return std::nullopt;
  // Match data is created for each call from the pattern's own group count, so concurrent calls on
  // one Regex never share it.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!data) return std::nullopt;
  // An empty view may carry a null pointer, which PCRE2 refuses even with length 0.
  PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
  int rc = pcre2_match(as_code(code_), subject, text.size(), start, options, data.get(), nullptr);
  // Every negative code, no match as well as errors such as hitting match limits, becomes nullopt.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  RegexMatch m;
  m.begin.resize(groups_, std::string_view::npos);
  m.end.resize(groups_, std::string_view::npos);
  // rc counts the leading groups PCRE2 set; higher groups, and unset ones inside that range, keep
  // npos.
  for (std::size_t g = 0; g < groups_ && g < static_cast<std::size_t>(rc); ++g) {
    if (ovector[2 * g] == PCRE2_UNSET) continue;
    m.begin[g] = ovector[2 * g];
    m.end[g] = ovector[2 * g + 1];
  }
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t start) const { return run(text, start, 0); }

std::optional<RegexMatch> Regex::match_at(std::string_view text, std::size_t start) const {
  return run(text, start, PCRE2_ANCHORED);
}

std::vector<RegexMatch> Regex::search_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  // Using <= lets an empty match at the very end be found; after it pos passes the size and the
  // loop ends.
  while (pos <= text.size()) {
    auto m = search(text, pos);
    if (!m) break;
    std::size_t b = m->begin[0], e = m->end[0];
    out.push_back(std::move(*m));
    // With text "é" (bytes C3 A9) and an empty match at 0, pos goes to 1, then skips the
    // continuation byte to 2.
    if (e > b) {
      pos = e;
    } else {
      // An empty match: step over one whole character so a search never starts inside one.
      pos = e + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  return out;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Puts a backslash before each listed character, so "a.b-c" becomes a\.b\-c; PCRE2 reads a
    // backslash before any non-alphanumeric character as that character itself.
    if (std::string_view("\\^$.|?*+()[]{}/-#").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Rejects overflow before multiplying: value * 10 + d fits in int64 only when value is at most
// (max - d) / 10.
std::optional<std::int64_t> unicode_decimal_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    // Any malformed UTF-8 makes the whole text invalid rather than being skipped.
    auto cp = decode_utf8(digits, pos);
    if (!cp) return std::nullopt;
    auto d = digit_value(*cp);
    if (!d) return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - *d) / 10) return std::nullopt;
    value = value * 10 + *d;
  }
  return value;
}

}  // namespace hotami
