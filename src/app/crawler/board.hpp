#pragma once
// Board families by URL, the stored form of thread URLs, and the post number and post
// date readers shared by every thread adapter. Pure functions; never throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/clock.hpp"

namespace hotami {

inline constexpr std::string_view BOARD_GENERIC = "generic";
inline constexpr std::string_view BOARD_5CH = "5ch";
inline constexpr std::string_view BOARD_5CHAN_JP = "5chan_jp";
inline constexpr std::string_view BOARD_LEGMEMORY = "legmemory";
inline constexpr std::string_view BOARD_PETA2 = "peta2";
inline constexpr std::string_view BOARD_FUTABA = "futaba";
// Pseudo threads, never fetched.
inline constexpr std::string_view BOARD_DIRECT = "direct";
inline constexpr std::string_view BOARD_RECOVERED = "recovered";

// One of "legmemory", "5chan_jp", "5ch", "futaba", "peta2", "generic".
std::string_view detect_board_type(std::string_view url);

// The form of a thread URL that is stored and fetched: 5chan threads end in "/all" once
// (trailing slashes removed, query and fragment dropped); others unchanged.
std::string normalize_thread_url(std::string_view url);

namespace detail {
// The first run of decimal digits (any script) as a number; nullopt without a digit.
std::optional<std::int64_t> extract_res_no(std::string_view text);
// The post time as written: "Y/M/D(..) h:m:s", "Y-M-D h:m:s" or "Y/M/D h:m", first valid wins.
std::optional<DateTime> parse_datetime(std::string_view text);
}  // namespace detail

}  // namespace hotami
