/*
 * Handles the home page's direct-fetch form. It runs fetch_direct_media under a job label and
 * turns the outcome into a redirect back to the home page, whose query keys come from
 * fetch_result_location. A saved record redirects with its id, and any other outcome, including an
 * exception, redirects with error text.
 */
#include "app/web/fetch_routes.hpp"

#include "app/db.hpp"
#include "app/direct_fetch.hpp"
#include "app/jobs.hpp"
#include "app/logging.hpp"
#include "app/text_util.hpp"
#include "app/web/auth.hpp"
#include "app/web/list_cache.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

Task<http::Response> fetch_url(http::Request& request) {
  // The form always posts the field; an empty one gets the banner's message, not a 422 page.
  auto url = request.form_param("url");
  // Only a missing field is rejected, with one validation entry naming the form field "url" and
  // the kind "missing".
  if (!url)
    throw http::ValidationError(
        nlohmann::json::array({http::validation_error_entry(http::ParamSource::FORM, "url", "Field required", "missing")}));
  require_login(request);

  std::optional<std::int64_t> saved_id;
  std::string text;
  try {
    JobScope job(DIRECT_FETCH_JOB);
    auto db = SessionLocal();
    auto result = co_await fetch_direct_media(*db, *url);
    // An id is kept only for a record whose save status is SAVED. Any other outcome goes to the
    // error form with the fetch's message.
    if (result.record && result.record->save_status == SaveStatus::SAVED) saved_id = result.record->id;
    text = std::move(result.message);
  } catch (const std::exception& e) {
    log_exception(*get_logger("app.web.fetch"), "Direct fetch failed");
    // Clears any id already set, so a failure always takes the fetch_error form.
    saved_id.reset();
    // The exception text is cut by utf8_prefix to 500, which keeps the redirect location bounded.
    text = utf8_prefix(e.what(), 500);
  }
  co_return http::Response::redirect(fetch_result_location(saved_id, text));
}

}  // namespace

std::string fetch_result_location(std::optional<std::int64_t> saved_id, std::string_view text) {
  // Example: id 42 with text "ok" gives "/?fetch_ok=42&fetch_msg=ok".
  if (saved_id) return "/?fetch_ok=" + std::to_string(*saved_id) + "&fetch_msg=" + http::url_encode(text);
  return "/?fetch_error=" + http::url_encode(text);
}

void register_fetch_routes(http::Router& router) { router.post("/fetch-url", fetch_url); }

}  // namespace hotami::web
