/*
 * Saves a media URL pasted by the user as a favourite, without a crawl. fetch_direct_media trims
 * and checks the URL, then reuses any record with the same image_url: a deleted one is refused, a
 * saved one is raised to favourite, a pending one is reported, and a failed one is reset and
 * downloaded again. A new URL becomes a PENDING record in the single thread found by
 * DIRECT_THREAD_URL. The record is committed before the download starts, so readers of committed
 * data see it during the wait. download_direct then commits the outcome and picks the message.
 */
#include "app/direct_fetch.hpp"

#include "app/crawler/downloader.hpp"
#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/media.hpp"
#include "app/text_util.hpp"

namespace hotami {
namespace {

namespace msg = direct_fetch_messages;

// The first refusal of the checks, in their order, or nothing for an acceptable URL.
std::optional<std::string_view> refusal_of(std::string_view url) {
  // The order decides the message: an empty string reports EMPTY, not BAD_SCHEME.
  if (url.empty()) return msg::EMPTY;
  if (!url.starts_with("http://") && !url.starts_with("https://")) return msg::BAD_SCHEME;
  if (!is_allowed_url(url)) return msg::NOT_ALLOWED;
  if (!is_media_extension(url)) return msg::NO_MEDIA_ENDING;
  return std::nullopt;
}

// A legendary record already counts as a favourite; pasting its URL again must not lower it.
void make_favourite(ImageRecord& record) {
  if (record.status != ImageStatus::LEGENDARY) record.status = ImageStatus::FAVORITE;
}

std::int64_t next_direct_res_no(Session& db, std::int64_t thread_id) {
  // A direct record gets the number after the highest res_no in its thread; a thread with no
  // images starts at 1.
  return db.scalar_int("SELECT COALESCE(MAX(res_no), 0) + 1 FROM images WHERE thread_id = ?", {thread_id});
}

// Downloads a committed PENDING record in direct mode and commits the outcome.
Task<DirectFetchResult> download_direct(Session& db, ImageRecord record) {
  PacingContext pacing;
  ImageDownloader downloader(pacing);
  co_await downloader.download_and_save(record, DownloadMode::DIRECT);
  // Only a successful save raises the record to favourite; otherwise its status is kept and the
  // record is stored with its error.
  if (record.save_status == SaveStatus::SAVED) make_favourite(record);
  db.update(record);
  commit_with_retry(db);

  if (record.save_status != SaveStatus::SAVED) {
    // The downloader's own error text is used when present; if it is absent or empty, the generic
    // FAILED message is used.
    auto message = record.error_message && !record.error_message->empty() ? *record.error_message
                                                                            : std::string(msg::FAILED);
    co_return DirectFetchResult{std::move(record), std::move(message)};
  }
  get_logger("app.direct_fetch")->info("Direct fetch saved favorite: {} (id={})", record.image_url, record.id);
  co_return DirectFetchResult{std::move(record), std::string(msg::SAVED)};
}

}  // namespace

namespace detail {

Thread _get_direct_thread(Session& db) {
  const SqlParams by_url{std::string(DIRECT_THREAD_URL)};
  if (auto found = db.threads("WHERE url = ? ORDER BY id LIMIT 1", by_url); !found.empty()) return found.front();
  Thread thread;
  thread.url = DIRECT_THREAD_URL;
  thread.title = std::string(DIRECT_THREAD_TITLE);
  thread.board_type = DIRECT_BOARD_TYPE;
  thread.enabled = false;
  db.add(thread);
  try {
    commit_with_retry(db);
  } catch (const IntegrityError&) {
    // Another writer made it first (thread URLs are unique): use that one.
    db.rollback();
    if (auto found = db.threads("WHERE url = ? ORDER BY id LIMIT 1", by_url); !found.empty()) return found.front();
    // If no thread is found even now, the original integrity error propagates.
    throw;
  }
  // The commit through add has set thread.id.
  return thread;
}

std::optional<ImageRecord> _find_existing_by_url(Session& db, std::string_view url) {
  auto found = db.images("WHERE image_url = ? ORDER BY id LIMIT 1", {std::string(url)});
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace detail

Task<DirectFetchResult> fetch_direct_media(Session& db, std::string url) {
  url = trim(url);
  if (auto refusal = refusal_of(url)) co_return DirectFetchResult{std::nullopt, std::string(*refusal)};

  if (auto existing = detail::_find_existing_by_url(db, url)) {
    // A URL that was deleted before is refused, even inside the restore window, rather than
    // downloaded again.
    if (existing->status == ImageStatus::DELETED) co_return DirectFetchResult{std::nullopt, std::string(msg::DELETED_BEFORE)};
    switch (existing->save_status) {
      case SaveStatus::SAVED:
        // A record that is already a favourite or legendary is left unwritten, so no commit
        // happens.
        if (existing->status != ImageStatus::FAVORITE && existing->status != ImageStatus::LEGENDARY) {
          make_favourite(*existing);
          db.update(*existing);
          commit_with_retry(db);
        }
        co_return DirectFetchResult{std::move(existing), std::string(msg::ALREADY_SAVED)};
      case SaveStatus::PENDING:
        // The record is returned unchanged, and no second download is started.
        co_return DirectFetchResult{std::move(existing), std::string(msg::IN_PROGRESS)};
      case SaveStatus::FAILED:
        // Retried in place, in whatever thread it belongs to.
        make_favourite(*existing);
        // The record is reset to PENDING and committed before the download, the same path a new
        // record takes through download_direct.
        existing->save_status = SaveStatus::PENDING;
        existing->error_message.reset();
        db.update(*existing);
        commit_with_retry(db);
        co_return co_await download_direct(db, std::move(*existing));
    }
  }

  const auto thread = detail::_get_direct_thread(db);
  ImageRecord record;
  record.thread_id = thread.id;
  // For example, a direct thread whose highest res_no is 4 gives 5 here.
  record.res_no = next_direct_res_no(db, thread.id);
  record.res_url = url;
  record.image_url = url;
  record.discovered_at = now_utc();
  record.status = ImageStatus::FAVORITE;
  record.save_status = SaveStatus::PENDING;
  db.add(record);
  commit_with_retry(db);
  co_return co_await download_direct(db, std::move(record));
}

}  // namespace hotami
