#pragma once
// The watched threads: registration, on/off, fast mode, rescan and deletion, and the
// board overview with one card per thread.
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* INVALID_THREAD_URL = "有効なURLを入力してください";
inline constexpr const char* RESCAN_JOB_MESSAGE = "スレッド再スキャン中...";

// GET "/boards", GET "/threads", POST "/threads/add",
// POST "/threads/{thread_id}/rescan|toggle|fast|delete".
void register_threads_routes(http::Router& router);

}  // namespace hotami::web
