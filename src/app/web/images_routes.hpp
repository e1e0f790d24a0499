#pragma once
// The home page (the collection as cards, with filters, counts and storage figures) and
// the chunks of cards that its script loads while the user scrolls.
#include <nlohmann/json.hpp>

#include "app/web/image_list.hpp"
#include "platform/router.hpp"

namespace hotami::web {

// GET "/" and GET "/api/images/chunk".
void register_images_routes(http::Router& router);

enum class SaveFilterParam { READ, IGNORE };

// The list filters of the query string, media and sort (and save) cleaned. Throws
// ValidationError for a "rare" or "thread_id" that does not parse.
ListFilters list_filters_from_query(const http::Request& request, SaveFilterParam save = SaveFilterParam::READ);

// The six filters and their "list_query", as every list page's context carries them.
nlohmann::json filters_json(const ListFilters& filters);

// One card: the record's JSON with "thread" (or null) and "status_options" for its
// status choices ({"label", "selected"}).
nlohmann::json card_json(const ListedImage& item);

}  // namespace hotami::web
