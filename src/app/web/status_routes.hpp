#pragma once
// Login, logout and the two endpoints of the job status board.
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* LOGIN_ERROR = "ユーザー名またはパスワードが違います";
inline constexpr const char* JOB_CLEARED_MESSAGE = "ユーザーが処理表示を閉じました";

// GET/POST "/login", GET "/logout", GET "/api/status", POST "/api/job/clear".
void register_status_routes(http::Router& router);

}  // namespace hotami::web
