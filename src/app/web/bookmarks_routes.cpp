/*
 * Serves the bookmarks page and its actions: the list renders every bookmark newest first, and
 * adding one fetches the page's info under a job label before storing it. Removing a bookmark
 * deletes its video file and then its row, downloading writes the record back after the video
 * download, and playing streams the stored file. Handlers that take form or path parameters read
 * them before require_login. The two coroutine handlers are registered directly, while the
 * synchronous ones go through plain_route.
 */
#include "app/web/bookmarks_routes.hpp"

#include <filesystem>
#include <system_error>

#include "app/bookmarks.hpp"
#include "app/db.hpp"
#include "app/delivery.hpp"
#include "app/jobs.hpp"
#include "app/logging.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/text_util.hpp"
#include "app/web/auth.hpp"
#include "app/web/pages.hpp"
#include "app/web/plain_route.hpp"
#include "app/web/template_helpers.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

// An absent value becomes JSON null, so the template always finds the key even when the field is
// unset.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// display_title falls back to the URL when the title is absent or empty, so a bookmark titled ""
// shows its URL. go_href carries the URL percent-encoded as the query of "/go".
nlohmann::json bookmark_json(const Bookmark& b) {
  return {
      {"id", b.id},
      {"url", b.url},
      {"go_href", "/go?url=" + http::url_encode(b.url)},
      {"title", opt(b.title)},
      {"display_title", b.title && !b.title->empty() ? *b.title : b.url},
      {"note", opt(b.note)},
      {"created_text", short_datetime_text(b.created_at)},
      {"video_url", opt(b.video_url)},
      {"has_video", b.video_file_path.has_value()},
      {"video_size_text", format_bytes(b.video_file_size)},
      {"video_content_type", opt(b.video_content_type)},
      {"video_downloaded_text", short_datetime_text(b.video_downloaded_at)},
      {"video_error", opt(b.video_error)},
  };
}

// Used both for the plain list and for the add form's error, where `message` carries the text to
// show. A null message shows none.
http::Response bookmarks_page(const http::Request& request, nlohmann::json message) {
  auto db = SessionLocal();
  nlohmann::json list = nlohmann::json::array();
  // Ties on created_at are broken by id, so two bookmarks added in the same instant keep a stable
  // order.
  for (const auto& b : db->bookmarks("ORDER BY created_at DESC, id DESC")) list.push_back(bookmark_json(b));
  // Taken before the list is moved into the context.
  const bool empty = list.empty();
  return render_page(request, "bookmarks.html",
                     {{"bookmarks", std::move(list)},
                      {"no_bookmarks", empty},
                      {"message", std::move(message)},
                      {"page_title", "ブックマーク"}});
}

http::Response list_page(http::Request& request) {
  require_login(request);
  return bookmarks_page(request, nullptr);
}

Task<http::Response> add(http::Request& request) {
  auto url = trim(http::form_required(request, "url"));
  auto note = http::form_text(request, "note");
  require_login(request);
  if (!url.starts_with("http")) co_return bookmarks_page(request, BOOKMARK_BAD_URL);

  BookmarkPageInfo info;
  {
    // The job label is held only for the page fetch; the block ends before the database write.
    JobScope job(BOOKMARK_FETCH_JOB);
    try {
      info = co_await fetch_bookmark_info(url);
    } catch (const std::exception&) {
      // A failed fetch is only logged. The bookmark is still saved, with the title and video URL
      // of a default-constructed info.
      log_exception(*get_logger("app.web.bookmarks"), "Bookmark info fetch failed: " + url);
    }
  }

  Bookmark bookmark;
  bookmark.url = url;
  bookmark.title = info.title;
  // An empty note is stored as null rather than as "".
  bookmark.note = note.empty() ? std::nullopt : std::optional<std::string>(note);
  bookmark.video_url = info.video_url;
  auto db = SessionLocal();
  db->add(bookmark);
  db->commit();
  co_return http::Response::redirect("/bookmarks");
}

http::Response remove(http::Request& request) {
  auto bookmark_id = http::path_int(request, "bookmark_id");
  require_login(request);
  auto db = SessionLocal();
  // An unknown id changes nothing and still redirects to the list.
  if (auto bookmark = db->get_bookmark(bookmark_id)) {
    if (bookmark->video_file_path) {
      std::error_code ec;  // a file already gone, or one that cannot be removed, is left be
      std::filesystem::remove(*bookmark->video_file_path, ec);
    }
    // The row is removed whether or not the file removal above succeeded.
    db->remove_bookmark(bookmark_id);
    db->commit();
  }
  return http::Response::redirect("/bookmarks");
}

Task<http::Response> download_video(http::Request& request) {
  auto bookmark_id = http::path_int(request, "bookmark_id");
  require_login(request);
  auto db = SessionLocal();
  auto bookmark = db->get_bookmark(bookmark_id);
  // An unknown id redirects without starting a job.
  if (!bookmark) co_return http::Response::redirect("/bookmarks");
  {
    JobScope job(BOOKMARK_VIDEO_JOB);
    // The bookmark record, as the download leaves it, is written back and committed inside the
    // same job scope.
    co_await download_bookmark_video(*bookmark);
    db->update(*bookmark);
    commit_with_retry(*db);
  }
  co_return http::Response::redirect("/bookmarks");
}

http::Response play(http::Request& request) {
  auto bookmark_id = http::path_int(request, "bookmark_id");
  require_login(request);
  auto db = SessionLocal();
  auto bookmark = db->get_bookmark(bookmark_id);
  // A missing bookmark, one without a video path, or one with an empty path all answer 404 before
  // any file is touched.
  if (!bookmark || !bookmark->video_file_path || bookmark->video_file_path->empty()) throw http::HttpError(404);
  try {
    return build_media_response(request, *bookmark->video_file_path, bookmark->video_content_type);
  } catch (const MediaNotFound&) {
    // A file that the media layer cannot find also answers 404.
    throw http::HttpError(404);
  }
}

}  // namespace

void register_bookmarks_routes(http::Router& router) {
  router.get("/bookmarks", plain_route<list_page>);
  router.post("/bookmarks/add", add);
  router.post("/bookmarks/{bookmark_id}/delete", plain_route<remove>);
  router.post("/bookmarks/{bookmark_id}/download-video", download_video);
  router.get("/bookmarks/{bookmark_id}/video", plain_route<play>);
}

}  // namespace hotami::web
