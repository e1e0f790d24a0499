/*
 * Checks, repairs and cuts UTF-8 text with one shared decoder that measures each sequence,
 * alongside ASCII-only case folding and white-space trimming. valid_sequence_length is the single
 * test behind is_valid_utf8, sanitize_utf8 and utf8_prefix, so all three agree on which bytes are
 * malformed. to_lower_ascii in turn carries the case-insensitive matches.
 */
#include "app/text_util.hpp"

#include <algorithm>
#include <cstdint>

namespace hotami {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is malformed.
std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
  // A lead byte under 0x80 is ASCII; continuation bytes (10xxxxxx) and bytes from 0xF8 up reach
  // the final else and give 0.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t min;
  std::uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed, which also keeps the reads in the
  // loop below inside the text.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gives 0; surrogates and
  // values past 0x10FFFF are refused the same way.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto n = valid_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto n = valid_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a bad lead byte before valid text, e.g. E2 41, gives one
      // replacement followed by "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Only A–Z move up by 32 to a–z; every byte of a multi-byte UTF-8 sequence is 0x80 or above and
  // passes unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); });
  return out;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && to_lower_ascii(text.substr(0, prefix.size())) == to_lower_ascii(prefix);
}

bool contains_icase(std::string_view text, std::string_view needle) {
  return to_lower_ascii(text).find(to_lower_ascii(needle)) != std::string::npos;
}

std::string utf8_prefix(std::string_view text, std::size_t max_code_points) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_code_points) {
    const auto n = valid_sequence_length(text, i);
    // A malformed byte counts as one code point and is kept as written, matching the single
    // replacement sanitize_utf8 would make for it.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace hotami
