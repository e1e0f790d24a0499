#pragma once
// A compiled PCRE2 pattern (8-bit code units) that many threads may search at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotami {

// One occurrence of a pattern: offsets into the searched text. Group 0 is the whole match;
// a group that took no part in the match has npos for both ends.
struct RegexMatch {
  std::vector<std::size_t> begin;
  std::vector<std::size_t> end;

  bool has(std::size_t group) const { return group < begin.size() && begin[group] != std::string_view::npos; }
  std::string_view group(std::string_view text, std::size_t group) const {
    return has(group) ? text.substr(begin[group], end[group] - begin[group]) : std::string_view{};
  }
};

enum RegexFlags : std::uint32_t {
  REGEX_PLAIN = 0,
  REGEX_CASELESS = 1u << 0,
  // UTF-8 text with Unicode classes: \d, \s and \w match digits, spaces and word characters of any script.
  REGEX_UNICODE = 1u << 1,
};

class Regex {
 public:
  // Throws std::invalid_argument on a malformed pattern (a programming error).
  explicit Regex(std::string_view pattern, std::uint32_t flags = REGEX_PLAIN);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First occurrence at or after start. Invalid UTF-8 in the text never matches inside a
  // malformed sequence and is never an error. A search that hits PCRE2's limits counts as no match.
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;
  // Occurrence that begins exactly at start.
  std::optional<RegexMatch> match_at(std::string_view text, std::size_t start = 0) const;
  // Every non-overlapping occurrence from left to right.
  std::vector<RegexMatch> search_all(std::string_view text) const;
  bool contains(std::string_view text) const { return search(text).has_value(); }

 private:
  std::optional<RegexMatch> run(std::string_view text, std::size_t start, std::uint32_t options) const;

  void* code_ = nullptr;  // pcre2_code_8*
  std::size_t groups_ = 0;
};

// Escapes every character that is special in a pattern, for host names put into patterns.
std::string regex_escape(std::string_view text);

// Value of a run of Unicode decimal digits (any script, each digit with its own value),
// as UTF-8. nullopt when the text is empty, holds anything but digits, or exceeds int64.
std::optional<std::int64_t> unicode_decimal_value(std::string_view digits);

}  // namespace hotami
