/*
 * Builds the web application from routes, signed-cookie sessions, error answers and start and stop
 * hooks. Registrations sit in one function-local store that the WebApp constructor, startup and
 * shutdown read, so routes registered after a WebApp is built never reach its router. handle loads
 * the session, dispatches, turns any exception into a response through error_response and the
 * detail handlers, then writes the cookie back.
 */
#include "app/web/app.hpp"

#include <vector>

#include "app/clock.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/logging.hpp"
#include "app/web/auth.hpp"
#include "app/web/pages.hpp"
#include "platform/params.hpp"
#include "server_entry.hpp"

namespace hotami::web {
namespace {

struct Registrations {
  std::vector<RouteRegistrar> routes;
  std::vector<Hook> start;
  std::vector<Hook> stop;
};

Registrations& registrations() {
  // Built on first call, which avoids any dependence on the order in which other files' statics
  // are initialized.
  static Registrations r;
  return r;
}

spdlog::logger& log() {
  static auto logger = get_logger("app.web.app");
  return *logger;
}

http::CookieSession make_sessions() {
  // The session signer takes its time from now_utc, converted to system_clock's duration, so it
  // follows the application's clock.
  return http::CookieSession(config_string("auth.secret_key"), [] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now_utc().time_since_epoch()));
  });
}

// The error page, or a plain text answer when even the page cannot be rendered.
http::Response error_page(const http::Request& request, int status, const std::string& detail) {
  try {
    return render_page(request, "error.html", {{"status_code", status}, {"detail", detail}}, status);
  } catch (const std::exception& e) {
    log().error("error page failed: {}", e.what());
    // The plain fallback is the status and the detail joined by a space, e.g. "500 " followed by
    // the detail text.
    return http::Response::text(std::to_string(status) + " " + detail, status);
  }
}

}  // namespace

void add_route_registrar(RouteRegistrar registrar) { registrations().routes.push_back(std::move(registrar)); }
void add_start_hook(Hook hook) { registrations().start.push_back(std::move(hook)); }
void add_stop_hook(Hook hook) { registrations().stop.push_back(std::move(hook)); }
void test_reset_registrations() { registrations() = Registrations{}; }

namespace detail {

bool wants_html(const http::Request& request) {
  // API paths always get JSON, whatever Accept says.
  if (request.path.starts_with("/api/")) return false;
  auto accept = request.header("Accept");
  // A missing Accept header counts as a browser asking for HTML.
  return accept.empty() || accept.find("text/html") != std::string::npos || accept.find("*/*") != std::string::npos;
}

std::string error_detail(const nlohmann::json& detail) {
  return detail.is_string() ? detail.get<std::string>() : std::string(GENERIC_DETAIL);
}

http::Response auth_handler(const http::Request&) { return http::Response::redirect("/login"); }

http::Response http_exception_handler(const http::Request& request, const http::HttpError& error) {
  // The current job is ended with the abort message before the error answer is built.
  finish_job(JOB_ABORTED_MESSAGE);
  // HTML clients see only a text detail, or the generic one; JSON clients get the detail as it is,
  // object or string.
  http::Response response = wants_html(request) ? error_page(request, error.status, error_detail(error.detail))
                                                : http::Response::json({{"detail", error.detail}}, error.status);
  return response;
}

http::Response database_error_handler(const http::Request& request, const std::exception& error) {
  finish_job(JOB_DB_BUSY_MESSAGE);
  log().warn("Database busy on {}: {}", request.path, error.what());
  if (wants_html(request)) return error_page(request, 503, DB_BUSY_DETAIL);
  return http::Response::json({{"detail", DB_BUSY_DETAIL}}, 503);
}

http::Response unhandled_exception_handler(const http::Request& request) {
  finish_job(JOB_ABORTED_MESSAGE);
  log_exception(log(), "Unhandled error on " + request.path);
  if (wants_html(request)) return error_page(request, 500, INTERNAL_ERROR_DETAIL);
  return http::Response::json({{"detail", "Internal Server Error"}}, 500);
}

http::Response validation_error_handler(const nlohmann::json& errors) {
  return http::Response::json({{"detail", errors}}, 422);
}

}  // namespace detail

// Routes from register_all_routes are mounted first, then each registrar's, in registration order.
WebApp::WebApp() : sessions_(make_sessions()) {
  register_all_routes(router_);
  for (const auto& registrar : registrations().routes) registrar(router_);
  // Template functions registered by the routes above reach the pages from now on.
  reset_templates();
}

http::Response WebApp::error_response(const http::Request& request, std::exception_ptr failure) const {
  try {
    // Rethrowing lets the catch clauses pick a handler by exception type, tried top to bottom,
    // first match wins; the catch-all also gives unhandled_exception_handler the catch block it
    // needs.
    std::rethrow_exception(failure);
  } catch (const NotAuthenticated&) {
    return detail::auth_handler(request);
  } catch (const http::ValidationError& e) {
    return detail::validation_error_handler(e.errors);
  } catch (const http::HttpError& e) {
    auto response = detail::http_exception_handler(request, e);
    // A 405 answer lists the methods the router has for this path, joined by ", ", e.g. "GET,
    // POST".
    if (e.status == 405) {
      std::string allow;
      for (const auto& m : router_.allowed_methods(request.path)) allow += (allow.empty() ? "" : ", ") + m;
      response.set_header("Allow", allow);
    }
    return response;
  } catch (const OperationalError& e) {
    return detail::database_error_handler(request, e);
  } catch (...) {
    return detail::unhandled_exception_handler(request);
  }
}

Task<http::Response> WebApp::handle(http::Request& request) const {
  const auto cookie = request.header("Cookie");
  request.session = sessions_.load(cookie);
  // Whether a valid cookie came in decides, with the session contents, whether a Set-Cookie header
  // goes out.
  const bool had_session = sessions_.has_valid_cookie(cookie);

  http::Response response;
  std::exception_ptr failure;
  try {
    response = co_await router_.dispatch(request);
  } catch (...) {
    // The exception is only kept here; error_response rethrows it so each handler runs inside its
    // own catch block.
    failure = std::current_exception();
  }
  if (failure) response = error_response(request, failure);

  // The cookie is written after error handling as well, so a session changed before a failure is
  // still sent.
  if (auto set_cookie = sessions_.set_cookie_header(request.session, had_session))
    response.headers.emplace_back("Set-Cookie", *set_cookie);
  co_return response;
}

void WebApp::startup() {
  ensure_config();
  init_db();
  // Start hooks run after configuration and database setup, in registration order; a throwing hook
  // stops startup before the start log line.
  for (const auto& hook : registrations().start) hook();
  get_logger("app.main")->info("サーバー起動: http://{}:{}", config_string("server.host"), config_int("server.port"));
}

void WebApp::shutdown() {
  auto& hooks = registrations().stop;
  // Catching inside the loop keeps one failing hook from skipping the hooks registered before it.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      log_exception(log(), "Stop hook failed");
    }
  }
}

}  // namespace hotami::web
