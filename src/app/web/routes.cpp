// Every route of the web interface in one place, so a reader finds them all.
#include "app/paths.hpp"
#include "app/web/actions_routes.hpp"
#include "app/web/album_routes.hpp"
#include "app/web/app.hpp"
#include "app/web/bookmarks_routes.hpp"
#include "app/web/fetch_routes.hpp"
#include "app/web/images_routes.hpp"
#include "app/web/pages.hpp"
#include "app/web/settings_routes.hpp"
#include "app/web/status_routes.hpp"
#include "app/web/threads_routes.hpp"
#include "app/web/viewer_routes.hpp"

namespace hotami::web {

void register_all_routes(http::Router& router) {
  register_status_routes(router);
  // The page areas add their register_*_routes(router) calls here.
  register_bookmarks_routes(router);
  register_fetch_routes(router);
  register_album_routes(router);
  register_threads_routes(router);
  register_images_routes(router);
  register_viewer_routes(router);
  register_actions_routes(router);
  register_settings_routes(router);
  router.static_files("/static/", web_resource_dir("static"));
}

}  // namespace hotami::web
