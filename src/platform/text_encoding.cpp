/*
 * Turns fetched bytes into UTF-8 text. charset_of_content_type pulls the charset name out of a
 * Content-Type value. decode_to_utf8 picks a path from that name: empty or UTF-8 names go through
 * sanitize_utf8, and other names go through an iconv converter into UTF-8, with Shift_JIS aliases
 * first mapped to CP932. A name iconv cannot open also falls back to sanitize_utf8.
 */
#include "platform/text_encoding.hpp"

#include <iconv.h>

#include <cerrno>

#include "app/text_util.hpp"

namespace hotami {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Callers pass the name already lower-cased and trimmed.
bool is_utf8_name(std::string_view name) { return name == "utf-8" || name == "utf8"; }

// Names that browsers treat as Shift_JIS are decoded as its CP932 superset.
std::string iconv_name(std::string_view charset) {
  if (charset == "shift_jis" || charset == "shift-jis" || charset == "sjis" || charset == "x-sjis" ||
      charset == "ms_kanji" || charset == "windows-31j" || charset == "cp932" || charset == "csshiftjis") {
    return "CP932";
  }
  return std::string(charset);
}

// Owns one iconv_t. iconv_open reports failure as (iconv_t)-1, which ok() tests before the
// converter is used or closed.
class Iconv {
 public:
  explicit Iconv(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string iconv_decode(iconv_t cd, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    // Converts as much as fits in the buffer. Whatever was produced is appended before the result
    // is examined, so nothing is lost on an error.
    std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    // E2BIG means only the buffer filled up; loop again with an empty buffer.
    if (errno == E2BIG) continue;
    // An undecodable byte (EILSEQ) or a sequence cut off at the end (EINVAL): one
    // replacement character, then carry on after the offending byte.
    out.append(REPLACEMENT);
    // "a\xFFb", with \xFF undecodable, yields "a", one U+FFFD, "b". Skipping a single byte
    // guarantees progress.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  return out;
}

}  // namespace

// Finds "charset" as a parameter name, not inside another word. 'text/html; Charset="Shift_JIS"'
// gives "shift_jis". An unterminated quote takes the rest of the value.
std::string charset_of_content_type(std::string_view content_type) {
  std::string lower = to_lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    std::size_t p = pos + 7;
    // Only a parameter name counts: preceded by ";" or white space.
    bool at_param = pos > 0 && (lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t');
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    if (!at_param || p >= lower.size() || lower[p] != '=') {
      // p is always past the match, so the search moves forward and ends.
      pos = p;
      continue;
    }
    ++p;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    std::string value;
    if (p < lower.size() && lower[p] == '"') {
      std::size_t end = lower.find('"', p + 1);
      value = lower.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    } else {
      std::size_t end = lower.find(';', p);
      value = lower.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
    return trim(value);
  }
  return "";
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name = to_lower_ascii(trim(charset));
  if (name.empty() || is_utf8_name(name)) return sanitize_utf8(bytes);
  Iconv cd(iconv_name(name));
  if (!cd.ok()) return sanitize_utf8(bytes);
  return iconv_decode(cd.get(), bytes);
}

std::string decode_shift_jis(std::string_view bytes) { return decode_to_utf8(bytes, "shift_jis"); }

}  // namespace hotami
