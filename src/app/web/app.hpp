#pragma once
// The web application put together: routes, signed-cookie sessions, the error answers,
// and the start and stop hooks around serving.
#include <exception>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/cookie_session.hpp"
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* APP_TITLE = "ほたみ画像収集クローラー";

using RouteRegistrar = std::function<void(http::Router&)>;
using Hook = std::function<void()>;

// Registration, done before a WebApp is made. Start hooks run in order after the
// database is ready (the scheduler's start, say); stop hooks run in reverse order.
void add_route_registrar(RouteRegistrar registrar);
void add_start_hook(Hook hook);
void add_stop_hook(Hook hook);
void test_reset_registrations();

class WebApp {
 public:
  // Reads auth.secret_key and mounts every route.
  WebApp();

  // The whole application as a function: session cookie in, route, error answers,
  // session cookie out. Never throws.
  Task<http::Response> handle(http::Request& request) const;

  // Start hook: config.yaml, database, registered start hooks, the start log line.
  // Throws when any of them fails; the server must then not serve.
  void startup();
  // Stop hook: the registered stop hooks (each failure is logged, the rest still run).
  void shutdown();

  const http::Router& router() const { return router_; }

 private:
  http::Response error_response(const http::Request& request, std::exception_ptr failure) const;

  http::Router router_;
  http::CookieSession sessions_;
};

// Every route of the web interface, with the static files.
void register_all_routes(http::Router& router);

namespace detail {

inline constexpr const char* JOB_ABORTED_MESSAGE = "エラーにより処理を中断しました";
inline constexpr const char* JOB_DB_BUSY_MESSAGE = "データベースが一時的にビジーです";
inline constexpr const char* DB_BUSY_DETAIL =
    "データベースが処理中のため一時的に利用できません。少し待ってから再度お試しください。";
inline constexpr const char* INTERNAL_ERROR_DETAIL = "サーバー内部でエラーが発生しました。時間をおいて再度お試しください。";
inline constexpr const char* GENERIC_DETAIL = "リクエストを処理できませんでした";

// HTML for "/api/"-less paths whose Accept is empty or names text/html or */*.
bool wants_html(const http::Request& request);
// The detail when it is a text, else the generic Japanese text.
std::string error_detail(const nlohmann::json& detail);

http::Response auth_handler(const http::Request& request);
http::Response http_exception_handler(const http::Request& request, const http::HttpError& error);
http::Response database_error_handler(const http::Request& request, const std::exception& error);
http::Response unhandled_exception_handler(const http::Request& request);  // REQUIRES: inside a catch block
http::Response validation_error_handler(const nlohmann::json& errors);

}  // namespace detail
}  // namespace hotami::web
