#pragma once
// Bookmarked pages: their title and first video link, detected when bookmarked, and the
// download of that video into the data directory.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/models.hpp"
#include "platform/event_loop.hpp"

namespace hotami {

namespace html {
class Document;
}

// Endings that mark a link as a video link (tested lower-cased, before any "?").
inline constexpr std::array<std::string_view, 2> VIDEO_EXTENSIONS = {".mp4", ".mov"};

inline constexpr std::string_view BOOKMARK_NO_VIDEO_URL = "動画URLが見つかりません";
inline constexpr std::string_view BOOKMARK_TIMEOUT = "タイムアウト";

// BOOKMARK_DIR: DATA_DIR/bookmarks, made when the first video is saved.
std::filesystem::path bookmark_dir();

struct BookmarkPageInfo {
  std::optional<std::string> title;      // nothing when the page has no title element
  std::optional<std::string> video_url;  // absolute, or nothing
};

// Fetches the page (User-Agent, time-out, redirects followed) and detects its title and
// video link, resolved against `page_url` as given. Throws on a failed fetch or a status
// outside 2xx; markup never fails.
Task<BookmarkPageInfo> fetch_bookmark_info(std::string page_url);

// Downloads bookmark.video_url (Referer: the bookmark's page) into bookmark_dir() as
// "<id>_<hash><ext>" and records the outcome in the bookmark's video fields. The size
// limit holds while the body arrives. Failures only set video_error (an earlier download
// stays recorded); never throws for them and never commits.
Task<void> download_bookmark_video(Bookmark& bookmark);

namespace detail {
// The first video link of a page: a video element's src or its first source's src, then
// any src attribute, then any a href, ending in a VIDEO_EXTENSIONS entry; resolved against
// base_url with its letters as written.
std::optional<std::string> _find_video_url(const html::Document& page, std::string_view base_url);
}  // namespace detail

}  // namespace hotami
