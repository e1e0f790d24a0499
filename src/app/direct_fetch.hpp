#pragma once
// Fetching one medium by its URL into the collection, as a favourite of the pseudo thread
// that gathers such imports.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/models.hpp"
#include "platform/event_loop.hpp"

namespace hotami {

class Session;

inline constexpr std::string_view DIRECT_THREAD_URL = "direct://single-import";
inline constexpr std::string_view DIRECT_THREAD_TITLE = "単体取得";
inline constexpr std::string_view DIRECT_BOARD_TYPE = "direct";

// Messages for the user, shown by the home page's banner.
namespace direct_fetch_messages {
inline constexpr std::string_view EMPTY = "URLを入力してください";
inline constexpr std::string_view BAD_SCHEME = "http:// または https:// で始まるURLを指定してください";
inline constexpr std::string_view NOT_ALLOWED = "許可されていないURLです（NGドメイン等）";
inline constexpr std::string_view NO_MEDIA_ENDING =
    "メディア拡張子のURLを指定してください（.jpg .png .gif .webp .bmp .mp4 .mov）";
inline constexpr std::string_view DELETED_BEFORE = "以前削除したURLのため再取得しません";
inline constexpr std::string_view ALREADY_SAVED = "既に保存済みです（お気に入り）";
inline constexpr std::string_view IN_PROGRESS = "取得処理中です";
inline constexpr std::string_view FAILED = "取得に失敗しました";
inline constexpr std::string_view SAVED = "お気に入りに保存しました";
}  // namespace direct_fetch_messages

struct DirectFetchResult {
  std::optional<ImageRecord> record;  // the record concerned, or nothing for a refusal
  std::string message;
};

// Validates and fetches one URL (trimmed) in direct mode: no pause, no resolution. A URL
// already known is not fetched again unless its record failed; a saved one becomes a
// favourite, a deleted one is refused. Commits by itself; suspends during the download.
// REQUIRES: called on the event loop with a session of the caller's own.
Task<DirectFetchResult> fetch_direct_media(Session& db, std::string url);

namespace detail {
// The pseudo thread of direct imports, created (disabled) and committed when missing.
Thread _get_direct_thread(Session& db);
// The first record of any thread whose image_url is exactly `url`.
std::optional<ImageRecord> _find_existing_by_url(Session& db, std::string_view url);
}  // namespace detail

}  // namespace hotami
