/*
 * Sorts a URL into a board family by host and path markers, rewrites 5chan thread URLs into one
 * stored form, and reads post numbers and post times from page text. normalize_thread_url relies
 * on detect_board_type to decide whether to rewrite at all. The date reader tries three regex
 * patterns in a fixed order and keeps the first match whose fields form a real calendar date and
 * clock time. All digit reading goes through unicode_decimal_value, so digits of any script count.
 */
#include "app/crawler/board.hpp"

#include <array>

#include "app/crawler/site_rules.hpp"
#include "app/site_hosts.hpp"
#include "app/url_parts.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace {

// A substring test, not a suffix or exact-host comparison, so a marker anywhere in the host name
// matches.
bool host_has(const std::string& host, std::string_view fragment) { return host.find(fragment) != std::string::npos; }

// Board pages write their digits in any script (full-width ones above all).
constexpr std::uint32_t FETCHER_FLAGS = REGEX_UNICODE;

// has_seconds says whether the regex captures a sixth group; when false, the seconds field stays
// 0.
struct DatePattern {
  Regex regex;
  bool has_seconds;
};

// Built once on first call. Order matters: the weekday-in-parentheses form and the dashed form
// keep seconds, while the minute-only form comes last because it would also match the front of a
// slash date that carries seconds.
const std::array<DatePattern, 3>& date_patterns() {
  static const std::array<DatePattern, 3> patterns = {
      DatePattern{Regex(R"((\d{4})/(\d{2})/(\d{2})\([^)]*\)\s*(\d{2}):(\d{2}):(\d{2}))", FETCHER_FLAGS), true},
      DatePattern{Regex(R"((\d{4})-(\d{2})-(\d{2})\s+(\d{2}):(\d{2}):(\d{2}))", FETCHER_FLAGS), true},
      DatePattern{Regex(R"((\d{4})/(\d{2})/(\d{2})\s+(\d{2}):(\d{2}))", FETCHER_FLAGS), false},
  };
  return patterns;
}

// Rejects impossible values instead of letting make_datetime normalise them. For example, day 31
// of month 4 fails date.ok(), and hour 24 fails the clock check; either case gives nullopt.
std::optional<DateTime> valid_datetime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // The explicit year < 1 test is needed because chrono accepts year 0 as valid.
  if (year < 1 || month < 1 || day < 1 || !date.ok()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return make_datetime(year, month, day, hour, minute, second);
}

}  // namespace

// The first match wins, so a host that carries markers of several families gets the earliest one.
// legmemory needs both its host and its script in the URL. peta2 is judged on the whole URL, and
// anything unmatched is generic.
std::string_view detect_board_type(std::string_view url) {
  const std::string host = url_netloc(url);
  if (host_has(host, LEGMEMORY_HOST) && url.find(LEGMEMORY_SCRIPT) != std::string_view::npos) return BOARD_LEGMEMORY;
  if (host_has(host, FIVECHAN_DOMAIN)) return BOARD_5CHAN_JP;
  for (std::string_view marker : FIVECH_HOST_MARKERS)
    if (host_has(host, marker)) return BOARD_5CH;
  for (std::string_view marker : FUTABA_HOST_MARKERS)
    if (host_has(host, marker)) return BOARD_FUTABA;
  if (is_peta2_board_url(url)) return BOARD_PETA2;
  return BOARD_GENERIC;
}

std::string normalize_thread_url(std::string_view url) {
  // Every non-5chan URL is returned byte for byte.
  if (detect_board_type(url) != BOARD_5CHAN_JP) return std::string(url);
  // The 5chan adapter reads the thread from its path alone, so a query or fragment would only
  // let one thread be registered twice.
  std::string_view path_part = url.substr(0, url.find_first_of("?#"));
  while (path_part.ends_with('/')) path_part.remove_suffix(1);
  // Trailing slashes were already stripped, so ".../123/ALL/" ends here as ".../123/ALL", while
  // ".../123?x=1" ends as ".../123".
  std::string out(path_part);
  // Compares the last four characters, or the whole string if it is shorter. ".../123/ALL" keeps
  // its suffix, and ".../123" becomes ".../123/all".
  std::string tail = out.size() >= 4 ? out.substr(out.size() - 4) : out;
  // ASCII-only lowercasing: adding 32 maps 'A'..'Z' to 'a'..'z' and leaves every other byte alone.
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (tail != "/all") out += "/all";
  return out;
}

namespace detail {

// Takes only the first digit run, so ">>12 and 34" gives 12. If that run cannot be converted, the
// result is nullopt even when later runs could be.
std::optional<std::int64_t> extract_res_no(std::string_view text) {
  static const Regex digits(R"(\d+)", FETCHER_FLAGS);
  auto m = digits.search(text);
  if (!m) return std::nullopt;
  return unicode_decimal_value(m->group(text, 0));
}

// Only the first match of each pattern is tried. If its digits fail to convert or its date is
// invalid, the search moves on to the next pattern rather than to a later match of the same one.
std::optional<DateTime> parse_datetime(std::string_view text) {
  for (const auto& pattern : date_patterns()) {
    auto m = pattern.regex.search(text);
    if (!m) continue;
    int fields[6] = {0, 0, 0, 0, 0, 0};
    bool read = true;
    // The minute-only pattern reads five groups, which leaves fields[5], the seconds, at 0.
    const std::size_t count = pattern.has_seconds ? 6 : 5;
    for (std::size_t i = 0; i < count && read; ++i) {
      auto v = unicode_decimal_value(m->group(text, i + 1));
      read = v.has_value();
      if (read) fields[i] = static_cast<int>(*v);  // at most four digits
    }
    if (!read) continue;
    if (auto dt = valid_datetime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5])) return dt;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace hotami
