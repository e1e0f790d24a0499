/*
 * HTTP handlers that change one image record. Each reads its parameters, requires a login, loads
 * the record through a fresh session (404 when absent), changes it and writes it back with store.
 * The form routes redirect to "/", while the "/api/" routes answer with JSON from toggle_answer or
 * the deletion result. Deletion goes through is_protected_from_deletion and soft_delete_record,
 * and restore through restore_record. retry resets a failed download, commits, downloads again and
 * commits the outcome.
 */
#include "app/web/actions_routes.hpp"

#include <chrono>

#include "app/crawler/downloader.hpp"
#include "app/db.hpp"
#include "app/deletion.hpp"
#include "app/jobs.hpp"
#include "app/web/auth.hpp"
#include "app/web/images_routes.hpp"
#include "app/web/list_cache.hpp"
#include "app/web/plain_route.hpp"
#include "app/web/viewer_routes.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

// A missing record becomes a 404 answer raised as an exception, so callers work only with a
// present record.
ImageRecord load_or_404(Session& db, std::int64_t image_id) {
  auto image = db.get_image(image_id);
  if (!image) throw http::HttpError(404);
  return *image;
}

// with_retry picks commit_with_retry over a plain commit; the JSON routes and retry ask for it,
// while set_status and restore do not.
void store(Session& db, const ImageRecord& image, bool with_retry) {
  db.update(image);
  if (with_retry)
    commit_with_retry(db);
  else
    db.commit();
}

nlohmann::json toggle_answer(const ImageRecord& image) {
  return {{"ok", true},
          {"is_favorite", image.status == ImageStatus::FAVORITE || image.status == ImageStatus::LEGENDARY},
          {"is_legendary", image.status == ImageStatus::LEGENDARY},
          {"can_delete", detail::_can_delete_image(image)}};
}

http::Response set_status(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  auto label = http::form_required(request, "status");
  require_login(request);

  auto db = SessionLocal();
  auto image = load_or_404(*db, image_id);
  auto status = image_status_from_label(label);
  // An unknown label changes nothing and just redirects home.
  if (!status) return http::Response::redirect("/");
  if (*status == ImageStatus::DELETED) {
    // A protected record asked to become DELETED is left as it is, with the same redirect as a
    // success.
    if (is_protected_from_deletion(image)) return http::Response::redirect("/");
    soft_delete_record(image);
  } else {
    image.status = *status;
  }
  store(*db, image, false);
  return http::Response::redirect("/");
}

http::Response restore(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  require_login(request);

  auto db = SessionLocal();
  auto image = load_or_404(*db, image_id);
  if (!restore_record(image)) throw http::HttpError(400, RESTORE_EXPIRED);
  store(*db, image, false);
  return http::Response::redirect("/");
}

Task<http::Response> retry(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  require_login(request);

  auto db = SessionLocal();
  auto image = db->get_image(image_id);
  // A missing record, or one whose download has not failed, is not retried; the answer is the same
  // redirect as on success.
  if (!image || image->save_status != SaveStatus::FAILED) co_return http::Response::redirect("/");
  image->save_status = SaveStatus::PENDING;
  image->error_message.reset();
  // PENDING is committed before the download starts, so that state is stored while the download
  // runs.
  store(*db, *image, true);

  {
    // The job scope, pacing and downloader live only in this block and end before the redirect is
    // returned.
    JobScope job(RETRY_JOB_MESSAGE);
    PacingContext pacing;
    ImageDownloader downloader(pacing);
    co_await downloader.download_and_save(*image);
    // Stores whatever save state and error download_and_save left on the record.
    store(*db, *image, true);
  }
  co_return http::Response::redirect("/");
}

http::Response toggle_favorite(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  require_login(request);

  auto db = SessionLocal();
  auto image = load_or_404(*db, image_id);
  // A legendary record loses both ranks at once.
  const bool favourite = image.status == ImageStatus::FAVORITE || image.status == ImageStatus::LEGENDARY;
  // The toggle always lands on UNCONFIRMED or FAVORITE: LEGENDARY goes to UNCONFIRMED, UNCONFIRMED
  // goes to FAVORITE.
  image.status = favourite ? ImageStatus::UNCONFIRMED : ImageStatus::FAVORITE;
  store(*db, image, true);
  return http::Response::json(toggle_answer(image));
}

http::Response toggle_legendary(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  require_login(request);

  auto db = SessionLocal();
  auto image = load_or_404(*db, image_id);
  // LEGENDARY drops to FAVORITE; any other status, UNCONFIRMED included, becomes LEGENDARY in one
  // step.
  image.status = image.status == ImageStatus::LEGENDARY ? ImageStatus::FAVORITE : ImageStatus::LEGENDARY;
  store(*db, image, true);
  return http::Response::json(toggle_answer(image));
}

http::Response api_delete(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  // The query's list filters say which list the viewer is browsing, so the next record is chosen
  // within that list.
  auto filters = list_filters_from_query(request, SaveFilterParam::IGNORE);
  require_login(request);

  auto db = SessionLocal();
  auto image = load_or_404(*db, image_id);
  if (is_protected_from_deletion(image)) {
    const bool favourite = image.status == ImageStatus::FAVORITE || image.status == ImageStatus::LEGENDARY;
    throw http::HttpError(400, favourite ? FAVORITE_UNDELETABLE : RARE_UNDELETABLE);
  }
  // Where the viewer goes next is decided on the list as it stands before the deletion.
  auto nav = detail::_image_navigation(*db, image_id, viewer_list_filters(filters));
  // Prefers the following record, else the preceding one; when both are empty next_id is sent as
  // null.
  auto next_id = nav.next_id ? nav.next_id : nav.prev_id;

  soft_delete_record(image);
  store(*db, image, true);
  // The restore window is sent as whole seconds, with any fraction truncated.
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(RESTORE_WINDOW).count();
  return http::Response::json({{"ok", true},
                               {"next_id", next_id ? nlohmann::json(*next_id) : nlohmann::json(nullptr)},
                               {"restore_seconds", window}});
}

}  // namespace

namespace detail {

bool _can_delete_image(const ImageRecord& image) { return !is_protected_from_deletion(image); }

}  // namespace detail

void register_actions_routes(http::Router& router) {
  // retry returns a Task and is registered directly; every other handler is wrapped by
  // plain_route.
  router.post("/images/{image_id}/status", plain_route<set_status>);
  router.post("/images/{image_id}/restore", plain_route<restore>);
  router.post("/images/{image_id}/retry", retry);
  router.post("/api/images/{image_id}/favorite", plain_route<toggle_favorite>);
  router.post("/api/images/{image_id}/legendary", plain_route<toggle_legendary>);
  router.post("/api/images/{image_id}/delete", plain_route<api_delete>);
}

}  // namespace hotami::web
