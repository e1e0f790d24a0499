/*
 * Unit tests for the crawler's board helpers. detect_board_type picks a board kind from a URL, and
 * normalize_thread_url puts a single /all on FIVECHAN_DOMAIN thread URLs. detail::extract_res_no
 * and detail::parse_datetime pull the post number and the posting time out of post text. Each test
 * walks a table of cases and streams the input into the failure message, so one bad row is named
 * without hiding the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/crawler/board.hpp"
#include "app/site_hosts.hpp"

namespace hotami {
namespace {

using detail::extract_res_no;
using detail::parse_datetime;

// Built from the host constants, so the cases follow whatever hosts site_hosts.hpp defines.
const std::string CHAN(FIVECHAN_DOMAIN);
const std::string LEG(LEGMEMORY_HOST);

// Uppercases only the bytes 'a' to 'z' by subtracting 32; every other byte passes through
// unchanged. It shows that the FIVECHAN_DOMAIN match ignores letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

TEST(BoardType, DetectedFromTheHostInRuleOrder) {
  struct Case {
    std::string url;
    std::string_view type;
  };
  // BOARD_LEGMEMORY needs both the LEG host and the lower-case file name joyfulyy.cgi. The bare
  // directory, the upper-case name and the host seen only in a query all fall back to
  // BOARD_GENERIC. Markers count in the host, not the path, and PETA2_IMG_HOST does not count as a
  // PETA2 board.
  const Case cases[] = {
      {"https://" + LEG + "/bbs/talk/joyfulyy.cgi", BOARD_LEGMEMORY},
      {"https://" + LEG + "/bbs/talk/", BOARD_GENERIC},
      {"https://" + LEG + "/bbs/talk/JOYFULYY.CGI", BOARD_GENERIC},
      {"https://example.com/joyfulyy.cgi?" + LEG, BOARD_GENERIC},
      {"https://" + CHAN + "/t/123", BOARD_5CHAN_JP},
      {"https://www." + upper(CHAN) + "/t/123", BOARD_5CHAN_JP},
      {"https://mi." + std::string(FIVECH_HOST_MARKERS[0]) + "/test/read.cgi/x/1/", BOARD_5CH},
      {"https://" + std::string(FIVECH_HOST_MARKERS[1]) + "/test/read.cgi/x/1/", BOARD_5CH},
      {"https://example.com/" + std::string(FIVECH_HOST_MARKERS[0]) + "/x", BOARD_GENERIC},
      {"https://img." + std::string(FUTABA_HOST_MARKERS[1]) + "/b/res/1.htm", BOARD_FUTABA},
      {"https://" + std::string(FUTABA_HOST_MARKERS[0]) + ".example/b/res/1.htm", BOARD_FUTABA},
      {"https://b1." + std::string(PETA2_DOMAIN) + "/123.html", BOARD_PETA2},
      {"https://" + std::string(PETA2_IMG_HOST) + "/123.html", BOARD_GENERIC},
      {"https://example.com/thread/1", BOARD_GENERIC},
      {"not a url at all", BOARD_GENERIC},
      {"", BOARD_GENERIC},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_board_type(c.url), c.type) << c.url;
}

TEST(BoardType, FivechanThreadUrlsEndInAllOnce) {
  const std::string t = "https://" + CHAN + "/thread/123";
  struct Case {
    std::string url, expected;
  };
  // Trailing slashes, the query and the fragment are dropped, then one /all is added. An existing
  // /all keeps its letter case and is not doubled. URLs on other hosts come back unchanged, with
  // their slash or query.
  const Case cases[] = {
      {t, t + "/all"},
      {t + "///", t + "/all"},
      {t + "/all", t + "/all"},
      {t + "/all/", t + "/all"},
      {t + "/ALL//", t + "/ALL"},
      {t + "/?page=2#r10", t + "/all"},
      {t + "/all#r5", t + "/all"},
      {"https://example.com/thread/1/", "https://example.com/thread/1/"},
      {"https://example.com/thread/1?x=1", "https://example.com/thread/1?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_thread_url(c.url), c.expected) << c.url;
}

TEST(PostText, NumbersAreTheFirstDigitRunOfAnyScript) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> number;
  };
  // The first digit run wins in any script, and later numbers are ignored, so the Arabic-Indic
  // case gives 30, not 99. Leading zeros drop (0042 gives 42), and stray bytes before the digits
  // do not stop the search. A run too large to store gives nullopt, not a wrapped value.
  const Case cases[] = {
      {"123 \xEF\xBC\x9A名無しさん", 123},                  // number, space, full-width colon, name
      {"\xEF\xBC\x91\xEF\xBC\x92：名無し", 12},             // full-width one and two
      {"No.\xD9\xA3\xD9\xA0 test 99", 30},                   // Arabic-Indic digits
      {"名無し 2024/01/02", 2024},
      {"0042", 42},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe 7", 7},
      {"99999999999999999999999", std::nullopt},  // beyond any post number that can be stored
  };
  for (const auto& c : cases) EXPECT_EQ(extract_res_no(c.text), c.number) << c.text;
}

TEST(PostText, DatesFromTheFirstValidPattern) {
  struct Case {
    std::string text;
    std::optional<DateTime> expected;
  };
  // Accepted: an optional weekday in parentheses (even empty), / or - separators, any whitespace
  // between date and time, optional seconds (default 0), ignored fractions and full-width year
  // digits. A date that is not a real calendar date, hour 24, year 0000, unpadded fields or a
  // missing gap all fail. An invalid first match is skipped for a later valid one, but a valid
  // first match beats anything after it.
  const Case cases[] = {
      {"1 ：名無し：2024/01/02(火) 03:04:05.67 ID:abc", make_datetime(2024, 1, 2, 3, 4, 5)},
      {"2024/01/02(火)03:04:05", make_datetime(2024, 1, 2, 3, 4, 5)},
      {"2024/01/02() 03:04:05", make_datetime(2024, 1, 2, 3, 4, 5)},
      {"posted 2024-01-02 03:04:05", make_datetime(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02\t\t03:04:05", make_datetime(2024, 1, 2, 3, 4, 5)},
      {"2024/01/02 03:04", make_datetime(2024, 1, 2, 3, 4, 0)},
      {"2024/01/02\xE3\x80\x80" "03:04", make_datetime(2024, 1, 2, 3, 4, 0)},  // ideographic space
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94/01/02 03:04", make_datetime(2024, 1, 2, 3, 4, 0)},
      {"2024/13/02(月) 03:04:05 then 2024/01/02 03:04", make_datetime(2024, 1, 2, 3, 4, 0)},
      {"2024/02/29(木) 23:59:59", make_datetime(2024, 2, 29, 23, 59, 59)},
      {"2023/02/29(水) 23:59:59", std::nullopt},
      {"2024/01/02(火) 24:00:00", std::nullopt},
      {"0000/01/02 03:04", std::nullopt},
      {"2024/1/2 3:04", std::nullopt},
      {"2024/01/02 03:04 but 2024-13-01 00:00:00", make_datetime(2024, 1, 2, 3, 4, 0)},
      {"2024/01/0203:04", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace hotami
