/*
 * Serves the single-record viewer and the two byte routes for thumbnails and originals.
 * viewer_page loads the record and asks _image_navigation where it stands in the list the user
 * came from, using filters adjusted by viewer_list_filters. It then renders viewer.html with
 * status flags and with prev, next and back links that carry the same list query. thumbnail serves
 * the stored WebP thumbnail, or for a video one produced by ensure_video_thumbnail; original hands
 * the file to build_media_response. A missing record or file ends in HTTP 404.
 */
#include "app/web/viewer_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/deletion.hpp"
#include "app/delivery.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/storage.hpp"
#include "app/web/actions_routes.hpp"
#include "app/web/auth.hpp"
#include "app/web/images_routes.hpp"
#include "app/web/pages.hpp"
#include "app/web/plain_route.hpp"
#include "app/web/template_globals.hpp"
#include "app/web/template_helpers.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

// An absent id becomes JSON null rather than a missing key, so the templates always see all four
// keys.
nlohmann::json opt_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A record without file_path has no medium, and storage is not consulted for it.
bool has_media(const ImageRecord& image) {
  if (!image.file_path) return false;
  try {
    return media_exists(image.file_path);
  } catch (const std::exception&) {
    return false;  // a damaged archive: the viewer shows the record without its medium
  }
}

// The error_code overload turns a failing stat into false instead of an exception; nullopt and an
// empty path also count as missing.
bool is_existing_file(const std::optional<std::string>& path) {
  std::error_code ec;
  return path && !path->empty() && std::filesystem::is_regular_file(*path, ec);
}

// Links to the board only for web addresses; anything else is shown as text.
nlohmann::json web_link(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://") ? nlohmann::json(url) : nlohmann::json(nullptr);
}

// An absent neighbour gives an empty href, so the first record in the list has no prev_href.
std::string view_href(std::optional<std::int64_t> id, const std::string& query) {
  return id ? "/view/" + std::to_string(*id) + query : std::string();
}

http::Response viewer_page(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  auto filters = list_filters_from_query(request, SaveFilterParam::IGNORE);
  require_login(request);

  auto db = SessionLocal();
  auto image = db->get_image(image_id);
  if (!image) throw http::HttpError(404, IMAGE_NOT_FOUND);
  // The viewed record may lie outside the filtered list. Then position is 0, there are no
  // neighbours and in_list is false.
  auto nav = detail::_image_navigation(*db, image_id, viewer_list_filters(filters));

  auto image_context = image_json(*image);
  auto thread = db->get_thread(image->thread_id);
  image_context["thread"] = thread ? thread_json(*thread) : nlohmann::json(nullptr);

  const auto query = list_query(filters);
  auto context = filters_json(filters);
  // save_filter is removed from the context, matching viewer_list_filters, which never applies it.
  context.erase("save_filter");
  context.update({
      {"image", std::move(image_context)},
      {"nav", nav.to_json()},
      {"in_list", nav.position > 0},
      {"is_video", shows_as_video(*image)},
      {"has_media", has_media(*image)},
      {"is_favorite", image->status == ImageStatus::FAVORITE || image->status == ImageStatus::LEGENDARY},
      {"is_legendary", image->status == ImageStatus::LEGENDARY},
      {"is_rare", image->is_rare},
      {"can_delete", detail::_can_delete_image(*image)},
      {"is_deleted", image->status == ImageStatus::DELETED},
      {"prev_href", view_href(nav.prev_id, query)},
      {"next_href", view_href(nav.next_id, query)},
      {"back_href", "/" + query},
      {"res_href", web_link(image->res_url)},
      {"source_href", web_link(image->image_url)},
      {"page_title", "画像 #" + std::to_string(image->id)},
  });
  return render_page(request, "viewer.html", std::move(context));
}

http::Response thumbnail(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  require_login(request);

  auto db = SessionLocal();
  auto image = db->get_image(image_id);
  if (!image) throw http::HttpError(404);
  std::optional<std::string> path;
  if (is_existing_file(image->thumb_path))
    path = image->thumb_path;
  else if (is_video_content_type(image->content_type ? ContentType(*image->content_type) : std::nullopt))
    path = ensure_video_thumbnail(*image, db.get());
  // The path is checked again because generation may return nothing, or a path that is not on
  // disk.
  if (!is_existing_file(path)) throw http::HttpError(404);

  std::error_code ec;
  auto size = std::filesystem::file_size(*path, ec);
  if (ec) throw http::HttpError(404);
  http::Response response;
  response.set_header("Content-Type", "image/webp");
  response.set_header("Content-Disposition", "inline");
  response.set_header("X-Content-Type-Options", "nosniff");
  // Serves the whole file: offset 0 with the size measured just above.
  response.file = http::FileBody{*path, 0, size};
  return response;
}

http::Response original(http::Request& request) {
  auto image_id = http::path_int(request, "image_id");
  require_login(request);

  auto db = SessionLocal();
  auto image = db->get_image(image_id);
  if (!image || !image->file_path || !media_exists(image->file_path)) throw http::HttpError(404);
  try {
    // MediaNotFound raised during delivery still maps to 404, which covers a file that vanishes
    // between the existence check and the read.
    return build_media_response(request, *image->file_path, image->content_type);
  } catch (const MediaNotFound&) {
    throw http::HttpError(404);
  }
}

}  // namespace

nlohmann::json ImageNavigation::to_json() const {
  return {{"prev_id", opt_int(prev_id)}, {"next_id", opt_int(next_id)}, {"position", position}, {"total", total}};
}

ListFilters viewer_list_filters(const ListFilters& received) {
  auto filters = received;
  // With rare_only set, the status filter is cleared, so rare records of every status are walked.
  if (filters.rare_only) filters.status_filter.clear();
  filters.save_filter.clear();
  return filters;
}

namespace detail {

// Loads every id of the list and searches it linearly. For example, with ids [9, 7, 4] and image
// 7: i = 1, prev 9, next 4, position 2, total 3.
ImageNavigation _image_navigation(Session& db, std::int64_t image_id, const ListFilters& filters) {
  const auto& ids = *list_ids(db, filters);
  ImageNavigation nav;
  nav.total = static_cast<std::int64_t>(ids.size());
  auto it = std::find(ids.begin(), ids.end(), image_id);
  if (it == ids.end()) return nav;
  auto i = it - ids.begin();
  if (i > 0) nav.prev_id = ids[i - 1];
  // The last id in the list gets no next_id because i + 1 equals total.
  if (i + 1 < nav.total) nav.next_id = ids[i + 1];
  nav.position = i + 1;
  return nav;
}

}  // namespace detail

void register_viewer_routes(http::Router& router) {
  install_template_helpers();
  router.get("/view/{image_id}", plain_route<viewer_page>);
  router.get("/thumb/{image_id}", plain_route<thumbnail>);
  router.get("/original/{image_id}", plain_route<original>);
}

}  // namespace hotami::web
