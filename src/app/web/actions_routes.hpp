#pragma once
// Actions on one record: its curation status, favourite and legendary toggles, deletion
// with a restore window, restore, and a retry of a failed download. The form routes
// answer with a redirect to the home page; the JSON routes under "/api/" serve the viewer.
#include "app/models.hpp"
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* RESTORE_EXPIRED = "復活期限（15分）が過ぎています";
inline constexpr const char* FAVORITE_UNDELETABLE = "お気に入りは削除できません";
inline constexpr const char* RARE_UNDELETABLE = "レア画像は削除できません";
inline constexpr const char* RETRY_JOB_MESSAGE = "画像を再ダウンロード中...";

// POST "/images/{image_id}/status|restore|retry",
// POST "/api/images/{image_id}/favorite|legendary|delete".
void register_actions_routes(http::Router& router);

namespace detail {

// Neither a favourite, legendary nor rare.
bool _can_delete_image(const ImageRecord& image);

}  // namespace detail
}  // namespace hotami::web
