#pragma once
// The viewer of one medium, walking the list the user came from, and the two routes
// that deliver a record's bytes: its thumbnail and its original (with byte ranges).
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/db.hpp"
#include "app/web/image_list.hpp"
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* IMAGE_NOT_FOUND = "画像が見つかりません";

struct ImageNavigation {
  std::optional<std::int64_t> prev_id{};  // one place nearer the top
  std::optional<std::int64_t> next_id{};
  std::int64_t position = 0;  // 1-based; 0 when the record is not in the list
  std::int64_t total = 0;
  nlohmann::json to_json() const;
};

// GET "/view/{image_id}", GET "/thumb/{image_id}", GET "/original/{image_id}".
void register_viewer_routes(http::Router& router);

// The list the viewer walks for the filters it received: the rare flag drops the status,
// and the pending filter never applies.
ListFilters viewer_list_filters(const ListFilters& received);

namespace detail {

// Where the record stands in the list: one query of the list's ids, searched in memory.
ImageNavigation _image_navigation(Session& db, std::int64_t image_id, const ListFilters& filters);

}  // namespace detail
}  // namespace hotami::web
