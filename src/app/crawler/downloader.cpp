/*
 * Downloads the medium behind one ImageRecord and writes the outcome into the record's fields. On
 * success it sets hash, size, paths, content type and SAVED; otherwise it sets FAILED with a
 * reason text. download_and_save rejects NG domains up front, runs download_inner, and turns its
 * exceptions into reasons, except asio cancellation, which propagates. download_inner pauses and
 * resolves the URL to full size in crawl mode, fetches with a body limit, then checks status,
 * content type, size and data before storing the original and a thumbnail. Configuration is read
 * once, in the constructor.
 */
#include "app/crawler/downloader.hpp"

#include "app/config.hpp"
#include "app/crawler/fivechan_resolve.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/media.hpp"
#include "app/rare.hpp"
#include "app/site_hosts.hpp"
#include "app/storage.hpp"
#include "app/text_util.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace hotami {
namespace {

struct Outcome {
  std::string reason;
};

// Does not touch saved_at; every path that fails also stamps the time elsewhere.
void fail(ImageRecord& record, std::string reason) {
  record.save_status = SaveStatus::FAILED;
  record.error_message = std::move(reason);
}

}  // namespace

// The limit is stored in bytes: a configured 50 becomes 50 × 1024 × 1024 = 52428800.
ImageDownloader::ImageDownloader(PacingContext& pacing)
    : pacing_(pacing),
      timeout_(config_double("crawler.request_timeout")),
      user_agent_(config_string("crawler.user_agent")),
      max_size_(config_int("crawler.max_file_size_mb") * 1024 * 1024) {}

// With no URL, as in 5chan resolution, the only header is the User-Agent.
http::Params ImageDownloader::headers(std::optional<std::string_view> url) const {
  http::Params h{{"User-Agent", user_agent_}};
  if (url && is_peta2_image_url(*url)) h.emplace_back("Referer", std::string(PETA2_REFERER));
  return h;
}

// For legmemory, when the query-less form is a thumbnail, the original URL is returned instead.
// Every other URL goes through 5chan resolution, which hands back URLs without a 5chan file id
// unchanged and sends no request.
Task<std::string> ImageDownloader::resolve_download_url(http::HttpClient& client, const std::string& url) {
  if (is_legmemory_url(url)) {
    auto normalized = normalize_legmemory_media_url(url);
    if (is_legmemory_thumbnail_url(normalized)) co_return url;
    co_return normalized;
  }
  co_return co_await resolve_5chan_plane_url(client, pacing_, url, headers());
}

// An NG domain is marked failed without any pause or request.
Task<void> ImageDownloader::download_and_save(ImageRecord& record, DownloadMode mode) {
  if (is_ng_domain(record.image_url)) {
    record.saved_at = now_utc();
    fail(record, "NGドメイン");
    co_return;
  }
  std::optional<std::string> failure;
  try {
    co_await download_inner(record, mode);
  } catch (const boost::system::system_error& e) {
    // Cancellation of the calling task is not a download failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    // Error texts are cut to 500 bytes on a UTF-8 character boundary.
    failure = utf8_prefix(e.what(), 500);
  } catch (const http::ClientError& e) {
    failure = e.failure == http::ClientFailure::timeout ? std::string("タイムアウト") : utf8_prefix(e.what(), 500);
  } catch (const std::exception& e) {
    failure = utf8_prefix(e.what(), 500);
  }
  if (failure) fail(record, *failure);
  // Stamped on every outcome that returns normally, overwriting any earlier stamp.
  record.saved_at = now_utc();
}

Task<void> ImageDownloader::download_inner(ImageRecord& record, DownloadMode mode) {
  const bool direct = mode == DownloadMode::DIRECT;
  // DIRECT mode skips both the pause and URL resolution and fetches record.image_url as given.
  if (!direct) co_await human_pause(pacing_, "image");

  http::HttpClient client(http::ClientOptions{std::chrono::duration<double>(timeout_), 20});
  // Kept out of a conditional expression: GCC 12 mis-destroys temporaries of co_await there.
  std::string url = record.image_url;
  if (!direct) url = co_await resolve_download_url(client, record.image_url);

  // A smartthumb URL still present here means resolution found no full-size file.
  if (is_5chan_smartthumb_url(url)) {
    fail(record, "元画像URLを解決できませんでした");
    co_return;
  }
  if (is_legmemory_thumbnail_url(url)) {
    fail(record, "サムネイルURLのためスキップ");
    co_return;
  }

  http::FetchOptions options;
  options.headers = headers(url);
  // Stop receiving once the body is past the limit; the outcome is the same as for a body
  // refused after arrival, without holding it in memory.
  options.max_body = static_cast<std::size_t>(max_size_);
  const auto response = co_await client.get(url, options);
  record.http_status = response.status;

  // saved_at is set before maybe_mark_rare_on_404, which may claim the record; in that case no
  // failure is recorded.
  if (response.status == 404) {
    record.saved_at = now_utc();
    if (maybe_mark_rare_on_404(record)) co_return;
    fail(record, "404 Not Found");
    co_return;
  }
  if (response.status == 403) {
    fail(record, "403 Forbidden");
    co_return;
  }
  if (response.status != 200) {
    fail(record, "HTTP " + std::to_string(response.status));
    co_return;
  }

  std::string content_type = response.content_type();
  record.content_type = content_type;
  if (!validate_content_type(content_type)) {
    // Only in DIRECT mode, and only for a URL with a media extension, can the type be inferred
    // from the URL when the server's type is not accepted.
    auto inferred = direct && is_media_extension(url) ? infer_content_type_from_url(url) : std::nullopt;
    if (!inferred) {
      fail(record, "Content-Type不一致");
      co_return;
    }
    content_type = *inferred;
    record.content_type = content_type;
  }

  // The client flag covers bodies cut off at max_body; the size test covers a full body over the
  // limit.
  if (response.body_limit_exceeded || static_cast<std::int64_t>(response.body.size()) > max_size_) {
    fail(record, "サイズ上限超過");
    co_return;
  }

  const auto check = validate_media_data(response.body, content_type);
  if (!check.ok) {
    fail(record, check.reason.value_or("画像として読み込めない"));
    co_return;
  }

  const auto hash = compute_hash(response.body);
  record.file_hash = hash;
  record.file_size = static_cast<std::int64_t>(response.body.size());
  // The record keeps the resolved URL, so later lookups see the full-size address.
  if (url != record.image_url) record.image_url = url;

  const auto original = save_original(response.body, record.thread_id, record.res_no, hash);
  record.file_path = original.string();

  // A video thumbnail is made from the saved file and may be absent, which leaves thumb_path
  // empty.
  if (is_video_content_type(content_type)) {
    auto thumb = save_video_thumbnail_from_file(original, record.thread_id, record.res_no, hash);
    record.thumb_path = thumb ? std::optional<std::string>(thumb->string()) : std::nullopt;
  } else {
    record.thumb_path = save_thumbnail(response.body, record.thread_id, record.res_no, hash).string();
  }
  record.save_status = SaveStatus::SAVED;
}

}  // namespace hotami
