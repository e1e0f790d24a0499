#pragma once
// The album (favourites, rare items or everything saved, loaded by the page's script) and
// the opener of external links.
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/router.hpp"

namespace hotami {
class Session;
}

namespace hotami::web {

// The most records one album list selects.
inline constexpr int ALBUM_LIMIT = 500;

// GET "/album", GET "/nuki", GET "/api/nuki/images", GET "/go".
void register_album_routes(http::Router& router);

namespace detail {
// [{"id", "is_video"}, ...] of the saved, not deleted records of the filter ("favorite",
// "rare", anything else for all), newest first, leaving out those whose original and
// thumbnail are both gone.
nlohmann::json _album_items(Session& db, std::string_view filter);
}  // namespace detail

}  // namespace hotami::web
