/*
 * Fetches a bookmarked page for its title and first video link, and downloads that video into the
 * bookmark directory, recording the result in the Bookmark's video fields. fetch_bookmark_info
 * fetches the page and hands the parsed document to _find_video_url. download_bookmark_video
 * returns early on a missing link, runs download_inner, and turns its exceptions into video_error
 * text. download_inner checks status, size and media type, writes the file through
 * write_replacing, and fills the video fields only after the write succeeded.
 */
#include "app/bookmarks.hpp"

#include <chrono>
#include <fstream>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/config.hpp"
#include "app/media.hpp"
#include "app/paths.hpp"
#include "app/text_util.hpp"
#include "app/url_parts.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"

namespace hotami {
namespace {

http::ClientOptions client_options() {
  // The request time-out is crawler.request_timeout, read in seconds each time a client is made.
  return http::ClientOptions{std::chrono::duration<double>(config_double("crawler.request_timeout")), 20};
}

bool is_video_link(std::string_view value) {
  // The query is cut off before lower-casing, so "Clip.MP4?x=1" matches ".mp4".
  auto lower = to_lower_ascii(value.substr(0, value.find('?')));
  for (auto ending : VIDEO_EXTENSIONS)
    if (lower.ends_with(ending)) return true;
  return false;
}

// Writes beside the target first, so a failed write never leaves half a video under the
// name a bookmark points at.
void write_replacing(const std::filesystem::path& target, std::string_view bytes) {
  auto partial = target;
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checking the stream after close also catches errors raised while flushing; the partial file
    // is removed before throwing.
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(partial, ec);
      throw std::runtime_error("cannot write " + partial.string());
    }
  }
  // rename replaces an existing file at the target, so a fresh download overwrites an earlier one
  // of the same name.
  std::filesystem::rename(partial, target);
}

Task<void> download_inner(Bookmark& bookmark) {
  const auto limit = max_file_size_bytes();
  http::HttpClient client(client_options());
  http::FetchOptions options;
  options.headers = {{"User-Agent", config_string("crawler.user_agent")}, {"Referer", bookmark.url}};
  // The body cap is set on the request so the transfer stops at the limit; the check below also
  // covers a body that still came back larger.
  options.max_body = static_cast<std::size_t>(limit);
  const auto response = co_await client.get(*bookmark.video_url, options);

  // Only 200 is accepted; any other status, even another 2xx such as 206, is recorded as "HTTP
  // <code>".
  if (response.status != 200) {
    bookmark.video_error = "HTTP " + std::to_string(response.status);
    co_return;
  }
  if (response.body_limit_exceeded || static_cast<std::int64_t>(response.body.size()) > limit) {
    bookmark.video_error = std::string(REASON_TOO_LARGE);
    co_return;
  }
  const auto content_type = response.content_type();
  // A response with no content type is validated as if it were video/mp4.
  const auto check = validate_media_data(response.body, content_type.empty() ? "video/mp4" : content_type);
  if (!check.ok) {
    bookmark.video_error = check.reason.value_or(std::string(REASON_NOT_VIDEO));
    co_return;
  }

  // The name is the bookmark id, the content hash and the guessed extension, e.g. id 7 with hash h
  // and ".mp4" gives "7_h.mp4"; the same bytes for the same bookmark give the same name.
  const auto name = std::to_string(bookmark.id) + "_" + compute_hash(response.body) +
                    guess_extension(content_type, *bookmark.video_url);
  const auto dir = bookmark_dir();
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  write_replacing(path, response.body);

  bookmark.video_file_path = path.string();
  bookmark.video_file_size = static_cast<std::int64_t>(response.body.size());
  bookmark.video_content_type = content_type;
  bookmark.video_downloaded_at = now_utc();
  // Clearing the error on success removes any message left by an earlier failed attempt.
  bookmark.video_error.reset();
}

}  // namespace

std::filesystem::path bookmark_dir() { return paths().data_dir / "bookmarks"; }

namespace detail {

std::optional<std::string> _find_video_url(const html::Document& page, std::string_view base_url) {
  // The lambda returns the first match in search order; a video element with neither src nor a
  // source src falls through to the wider searches below.
  auto found = [&]() -> std::optional<std::string> {
    for (const auto& video : page.find_all("video")) {
      if (auto src = video.attr_or_empty("src"); !src.empty()) return src;
      if (auto source = video.select_first("source")) {
        if (auto src = source->attr_or_empty("src"); !src.empty()) return src;
      }
    }
    // This pass also sees video and source elements again, but accepts a src only when it ends in
    // a video extension.
    for (const auto& element : page.select("[src]")) {
      if (auto src = element.attr_or_empty("src"); is_video_link(src)) return src;
    }
    for (const auto& link : page.select("a[href]")) {
      if (auto href = link.attr_or_empty("href"); is_video_link(href)) return href;
    }
    return std::nullopt;
  }();
  if (!found) return std::nullopt;
  return resolve_url_reference(base_url, *found);
}

}  // namespace detail

Task<BookmarkPageInfo> fetch_bookmark_info(std::string page_url) {
  http::HttpClient client(client_options());
  http::FetchOptions options;
  options.headers = {{"User-Agent", config_string("crawler.user_agent")}};
  const auto response = co_await client.get(page_url, options);
  response.raise_for_status();
  const html::Document page(response.text());
  co_return BookmarkPageInfo{page.title(), detail::_find_video_url(page, page_url)};
}

Task<void> download_bookmark_video(Bookmark& bookmark) {
  // With no video link nothing is fetched; only the error text is set.
  if (!bookmark.video_url || bookmark.video_url->empty()) {
    bookmark.video_error = std::string(BOOKMARK_NO_VIDEO_URL);
    co_return;
  }
  std::optional<std::string> failure;
  try {
    co_await download_inner(bookmark);
  } catch (const boost::system::system_error& e) {
    // Cancellation of the calling task passes through.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = utf8_prefix(e.what(), 500);
  } catch (const http::ClientError& e) {
    // A client time-out maps to the fixed timeout text; other errors keep their message, cut to
    // 500 by utf8_prefix.
    failure = e.failure == http::ClientFailure::timeout ? std::string(BOOKMARK_TIMEOUT) : utf8_prefix(e.what(), 500);
  } catch (const std::exception& e) {
    failure = utf8_prefix(e.what(), 500);
  }
  // On success video_error stays as download_inner left it: cleared, or set to an HTTP, size or
  // type reason.
  if (failure) bookmark.video_error = std::move(*failure);
}

}  // namespace hotami
