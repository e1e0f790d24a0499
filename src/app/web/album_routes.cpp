/*
 * Serves the album page, its JSON list of records, the old album address and a redirecting opener
 * for external links. _album_items builds a SQL tail from the filter and keeps only records whose
 * original or thumbnail still exists. exists turns an empty path or a failing check into false.
 */
#include "app/web/album_routes.hpp"

#include "app/db.hpp"
#include "app/external_link.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/web/auth.hpp"
#include "app/web/pages.hpp"
#include "app/web/plain_route.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

bool exists(const std::optional<std::string>& ref) {
  if (!ref || ref->empty()) return false;
  try {
    return media_exists(ref);
  } catch (const std::exception&) {
    return false;  // a damaged archive holds nothing the album can show
  }
}

http::Response album_page(http::Request& request) {
  require_login(request);
  return render_page(request, "nuki.html", nlohmann::json::object());
}

http::Response old_album_address(http::Request&) { return http::Response::redirect("/album", 301); }

http::Response album_images(http::Request& request) {
  // Without a filter parameter the album lists favourites.
  auto filter = http::query_text(request, "filter", "favorite");
  require_login(request);
  auto db = SessionLocal();
  return http::Response::json(detail::_album_items(*db, filter));
}

http::Response go(http::Request& request) {
  auto url = http::query_text(request, "url");
  // An empty url value passes; only an absent parameter raises the validation error, answered as
  // 422.
  if (!request.query_param("url"))
    throw http::ValidationError(
        nlohmann::json::array({http::validation_error_entry(http::ParamSource::QUERY, "url", "Field required", "missing")}));
  require_login(request);
  // An unsafe URL is quietly not opened; the answer is the same redirect either way.
  if (is_safe_external_url(url)) open_in_private_window(url);
  auto referer = request.header("Referer");
  // Returns to the page that sent the request, or home when there is no Referer.
  return http::Response::redirect(referer.empty() ? "/" : referer);
}

}  // namespace

namespace detail {

nlohmann::json _album_items(Session& db, std::string_view filter) {
  // Only fixed text joins the query: filter only picks a clause, and any value other than
  // "favorite" or "rare" adds none.
  std::string tail = "WHERE save_status = 'SAVED' AND status <> 'DELETED'";
  if (filter == "favorite")
    tail += " AND status IN ('FAVORITE', 'LEGENDARY')";
  else if (filter == "rare")
    tail += " AND is_rare = 1";
  // The LIMIT applies before the file checks, so fewer than ALBUM_LIMIT items may come back.
  tail += " ORDER BY discovered_at DESC LIMIT " + std::to_string(ALBUM_LIMIT);

  nlohmann::json items = nlohmann::json::array();
  for (const auto& image : db.images(tail)) {
    // Both checks every time: either file is enough to show the item.
    const bool original = exists(image.file_path);
    const bool thumb = exists(image.thumb_path);
    if (!original && !thumb) continue;
    const ContentType type = image.content_type ? ContentType(*image.content_type) : std::nullopt;
    items.push_back({{"id", image.id}, {"is_video", is_video_content_type(type)}});
  }
  return items;
}

}  // namespace detail

void register_album_routes(http::Router& router) {
  router.get("/album", plain_route<album_page>);
  router.get("/nuki", plain_route<old_album_address>);
  router.get("/api/nuki/images", plain_route<album_images>);
  router.get("/go", plain_route<go>);
}

}  // namespace hotami::web
