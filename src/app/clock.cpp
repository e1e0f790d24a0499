/*
 * Supplies the current UTC time, which tests can replace with their own clock, and converts
 * DateTime to and from the stored and ISO text forms. The override lives in a function-local
 * static guarded by a mutex shared by now_utc and test_set_clock. Both formatters go through
 * format_with, and parse_db_datetime validates its fields before building the value with
 * make_datetime.
 */
#include "app/clock.hpp"

#include <cstdio>
#include <mutex>

namespace hotami {
namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<DateTime()>& clock_override() {
  static std::function<DateTime()> f;
  return f;
}

std::string format_with(DateTime t, char sep, bool always_fraction) {
  using namespace std::chrono;
  // floor rounds toward earlier days, so even a time before 1970 splits into a day and a
  // non-negative time of day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[48];
  const auto micro = static_cast<long>(hms.subseconds().count());
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), sep, long(hms.hours().count()), long(hms.minutes().count()),
                        long(hms.seconds().count()));
  // The stored form always carries six fraction digits ("… 12:00:00.000000"); the ISO form adds
  // them only when non-zero, so 5 µs past noon gives "T12:00:00.000005".
  if (always_fraction || micro != 0) std::snprintf(buf + n, sizeof buf - n, ".%06ld", micro);
  return buf;
}

}  // namespace

DateTime now_utc() {
  {
    std::lock_guard lock(clock_mutex());
    // The override runs while the lock is held, so it must not call now_utc or test_set_clock
    // itself.
    if (clock_override()) return clock_override()();
  }
  // Truncated to whole microseconds to match the DateTime resolution.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void test_set_clock(std::function<DateTime()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
}

std::string format_db_datetime(DateTime t) { return format_with(t, ' ', true); }

std::string format_iso_datetime(DateTime t) { return format_with(t, 'T', false); }

DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int micro) {
  using namespace std::chrono;
  sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
  return DateTime(d) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micro);
}

std::optional<DateTime> parse_db_datetime(std::string_view text) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  char sep = ' ';
  std::string str(text);
  int consumed = 0;
  // %n records how many characters the date used; a bare date with nothing after it yields
  // midnight.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3) return std::nullopt;
  std::size_t pos = consumed;
  long micro = 0;
  if (pos < str.size()) {
    sep = str[pos];
    if (sep != ' ' && sep != 'T') return std::nullopt;
    int c2 = 0;
    if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &c2) != 3) return std::nullopt;
    pos += 1 + c2;
    if (pos < str.size() && str[pos] == '.') {
      ++pos;
      std::string frac;
      while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) frac += str[pos++];
      if (frac.empty()) return std::nullopt;
      // The fraction is cut to six digits and padded with zeros: ".5" gives 500000 µs and
      // ".1234567" gives 123456 µs.
      frac = frac.substr(0, 6);
      while (frac.size() < 6) frac += '0';
      micro = std::stol(frac);
    }
    // Any text left after the time or fraction makes the whole value malformed.
    if (pos != str.size()) return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)), std::chrono::day(unsigned(d))};
  // ok() rejects impossible dates such as February 30, and the range checks reject times such as
  // 24:00:00.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return make_datetime(y, mo, d, h, mi, s, int(micro));
}

}  // namespace hotami
