#pragma once
// Time as the system stores and shows it: naive UTC with microseconds.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hotami {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// Current UTC time; tests may replace the clock.
DateTime now_utc();
void test_set_clock(std::function<DateTime()> clock);  // empty function restores the real clock

// "YYYY-MM-DD HH:MM:SS.ffffff", the stored form.
std::string format_db_datetime(DateTime t);
// Reads the stored form (fraction optional, "T" accepted as separator); nullopt when malformed.
std::optional<DateTime> parse_db_datetime(std::string_view text);

// ISO 8601 "YYYY-MM-DDTHH:MM:SS[.ffffff]" with the fraction left out when zero.
std::string format_iso_datetime(DateTime t);

DateTime make_datetime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int micro = 0);

}  // namespace hotami
