/*
 * Picks saved records that still have a local file and pass is_hotami_channel_url, then probes
 * each one that carries a 5chan media id, pausing before every probe. A probe resolves the
 * download URL through the downloader, sends HEAD with the downloader's headers and falls back to
 * a one-byte ranged GET only on 405. Each outcome is written onto a copy of the record read after
 * the probe and committed on its own, so earlier results survive a later database failure.
 */
#include "app/crawler/rare_scan.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/clock.hpp"
#include "app/config.hpp"
#include "app/crawler/downloader.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/rare.hpp"
#include "platform/http_client.hpp"

namespace hotami {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("app.crawler.rare_scan"); }

std::vector<ImageRecord> rare_candidates(Session& db, RareScanScope scope) {
  // The unmarked scope leaves out records already flagged rare; both scopes walk rows in ascending
  // id order.
  const char* tail = scope == RareScanScope::ONLY_UNMARKED ? "WHERE save_status = 'SAVED' AND is_rare = 0 ORDER BY id"
                                                           : "WHERE save_status = 'SAVED' ORDER BY id";
  std::vector<ImageRecord> candidates;
  for (auto& record : db.images(tail)) {
    // The filter runs in memory after the query, so the candidates can be fewer than the SAVED
    // rows returned.
    if (is_hotami_channel_url(record.image_url) && has_local_file(record)) candidates.push_back(std::move(record));
  }
  return candidates;
}

// The status of the source: HEAD, or a GET of the first byte when HEAD is refused.
Task<int> probe_source_status(http::HttpClient& client, const std::string& url, ImageDownloader& downloader) {
  http::FetchOptions options;
  options.headers = downloader.headers();
  auto head = co_await client.head(url, options);
  // Every status other than 405 ends the probe here, 200 and 404 alike.
  if (head.status != 405) co_return head.status;
  // The fallback asks for the first byte only and sets max_body to 1, reusing the downloader's
  // headers from above.
  options.headers.emplace_back("Range", "bytes=0-0");
  options.max_body = 1;
  auto get = co_await client.get(url, options);
  co_return get.status;
}

}  // namespace

nlohmann::json RareScanStats::to_json() const {
  return {
      {"checked", checked}, {"marked_rare", marked_rare}, {"still_available", still_available}, {"skipped", skipped}};
}

Task<bool> is_source_gone(http::HttpClient& client, ImageRecord& record, ImageDownloader& downloader) {
  if (!is_hotami_channel_url(record.image_url)) co_return false;
  std::optional<std::string> failure;
  int status = 0;
  try {
    const std::string url = co_await downloader.resolve_download_url(client, record.image_url);
    status = co_await probe_source_status(client, url, downloader);
  } catch (const boost::system::system_error& e) {
    // Cancellation of the scan is not a failed test.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    // Only cancellation escapes; every other failure is kept as text and handled after the try
    // block.
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failed probe counts as not gone, and http_status is left as it was, so an earlier stored
  // status is kept.
  if (failure) {
    logger()->debug("Source check failed for {}: {}", record.id, *failure);
    co_return false;
  }
  record.http_status = status;
  // Only 404 means gone; 410, 403 or 5xx all read as still available.
  co_return status == 404;
}

Task<RareScanStats> scan_rare_images(Session& db, PacingContext& pacing, RareScanScope scope) {
  RareScanStats stats;
  auto candidates = rare_candidates(db, scope);
  // Returning before the client is built means an empty candidate list makes no connection and
  // writes no log line.
  if (candidates.empty()) co_return stats;

  ImageDownloader downloader(pacing);
  http::HttpClient client(
      http::ClientOptions{std::chrono::duration<double>(config_double("crawler.request_timeout")), 20});
  for (auto& record : candidates) {
    // Records without a 5chan file id are counted as skipped and get no pause, no probe and no
    // write.
    if (!is_5chan_media_url(record.image_url)) {
      ++stats.skipped;
      continue;
    }
    ++stats.checked;
    // The pause comes before each probe, the first one included.
    co_await human_pause(pacing, "probe");
    const bool gone = co_await is_source_gone(client, record, downloader);
    if (gone) {
      ++stats.marked_rare;
    } else {
      ++stats.still_available;
    }
    // The test suspended: write the outcome onto the record as it is now, so a change
    // made meanwhile (a new status, say) is not undone by the copy read at the start.
    auto current = db.get_image(record.id);
    // A record deleted while the probe was suspended is still counted in the stats but nothing is
    // written for it.
    if (!current) continue;
    current->source_checked_at = now_utc();
    current->http_status = record.http_status;
    // Nothing here clears is_rare, so in the ALL scope a record marked earlier keeps the mark even
    // when its source now answers 200.
    if (gone) {
      current->is_rare = true;
      current->error_message = std::string(RARE_NOTE);
    }
    db.update(*current);
    // One commit per probed record.
    commit_with_retry(db);
  }
  logger()->info("Rare image scan: {}", stats.to_json().dump());
  co_return stats;
}

Task<RareScanStats> scan_rare_images(Session& db, RareScanScope scope) {
  PacingContext pacing;
  // The context lives in this coroutine's frame, so it outlives the inner scan as that function
  // requires.
  co_return co_await scan_rare_images(db, pacing, scope);
}

}  // namespace hotami
