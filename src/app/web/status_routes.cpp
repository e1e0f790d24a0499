/*
 * Login, logout and the job status endpoints. A login stores the user name in the request session
 * under SESSION_KEY once authenticate accepts it, and logout replaces the whole session with an
 * empty object. The status endpoint adds a fresh count of pending downloads to the job status.
 */
#include "app/web/status_routes.hpp"

#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/web/auth.hpp"
#include "app/web/pages.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

Task<http::Response> login_page(http::Request& request) {
  // An empty user name counts as logged out, so only a non-empty name skips the form.
  if (get_current_user(request).value_or("") != "") co_return http::Response::redirect("/");
  co_return render_page(request, "login.html", {{"error", nullptr}});
}

Task<http::Response> login_submit(http::Request& request) {
  auto username = http::form_required(request, "username");
  auto password = http::form_required(request, "password");
  // A failed login renders the form again with the error text and writes nothing to the session.
  if (!authenticate(username, password)) co_return render_page(request, "login.html", {{"error", LOGIN_ERROR}});
  request.session[std::string(SESSION_KEY)] = username;
  co_return http::Response::redirect("/");
}

Task<http::Response> logout(http::Request& request) {
  request.session = nlohmann::json::object();
  co_return http::Response::redirect("/login");
}

Task<http::Response> api_status(http::Request& request) {
  require_login(request);
  auto status = get_status().to_json();
  auto db = SessionLocal();
  // Counted from the images table on every call, matching the PENDING save status by its name.
  status["pending_downloads"] =
      db->scalar_int("SELECT COUNT(*) FROM images WHERE save_status = ?", {std::string(name_of(SaveStatus::PENDING))});
  co_return http::Response::json(status);
}

Task<http::Response> api_job_clear(http::Request& request) {
  require_login(request);
  force_finish_job(JOB_CLEARED_MESSAGE);
  co_return http::Response::json({{"ok", true}});
}

}  // namespace

void register_status_routes(http::Router& router) {
  router.get("/login", login_page);
  router.post("/login", login_submit);
  router.get("/logout", logout);
  router.get("/api/status", api_status);
  router.post("/api/job/clear", api_job_clear);
}

}  // namespace hotami::web
