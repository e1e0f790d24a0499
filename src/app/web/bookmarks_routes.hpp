#pragma once
// The bookmarks page: adding a page, deleting a bookmark, downloading and playing its video.
#include "platform/router.hpp"

namespace hotami::web {

inline constexpr const char* BOOKMARK_BAD_URL = "有効なURLを入力してください";
inline constexpr const char* BOOKMARK_FETCH_JOB = "ブックマークを取得中...";
inline constexpr const char* BOOKMARK_VIDEO_JOB = "動画をダウンロード中...";

// GET "/bookmarks", POST "/bookmarks/add", POST "/bookmarks/{bookmark_id}/delete",
// POST "/bookmarks/{bookmark_id}/download-video", GET "/bookmarks/{bookmark_id}/video".
void register_bookmarks_routes(http::Router& router);

}  // namespace hotami::web
