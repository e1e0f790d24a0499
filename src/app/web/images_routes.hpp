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

// The cards of a list, numbered from `first` on ("card_no"). A card holds what the card
// template shows: the record's id, statuses and flags, "size_text", "discovered_text",
// "error_message", the restore window, "thread" (id, "display_title", "board_label",
// "list_href"; null when the thread row is gone) and "status_options" for its status
// choices ({"label", "selected"}).
nlohmann::json cards_json(const std::vector<ListedImage>& items, std::int64_t first);

}  // namespace hotami::web
