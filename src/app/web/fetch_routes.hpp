#pragma once
// The direct fetch of one media URL from the home page's form; the outcome goes back to
// the home page as query keys of a redirect, which its banner shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* DIRECT_FETCH_JOB = "URLから取得中...";

// POST "/fetch-url".
void register_fetch_routes(http::Router& router);

// Where the home page shows the outcome: "/?fetch_ok=<id>&fetch_msg=<text>" for a saved
// record, else "/?fetch_error=<text>", the texts percent-encoded byte by byte.
std::string fetch_result_location(std::optional<std::int64_t> saved_id, std::string_view text);

}  // namespace hotami::web
