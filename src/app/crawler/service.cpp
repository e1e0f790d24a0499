/*
 * Runs one crawl pass: enabled threads are checked in id order, each post's media links are
 * recorded, downloaded and committed, and only then is the post marked processed. The service owns
 * one PacingContext shared by its fetcher and downloader; check_thread switches fast mode on it
 * for a legmemory thread whose fast_mode is set and restores it afterwards. A failing thread is
 * logged, its queued writes are dropped and the pass continues with the next. The check interval
 * is drawn uniformly between two configured bounds.
 */
#include "app/crawler/service.hpp"

#include <random>

#include "app/config.hpp"
#include "app/crawler/extract.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/text_util.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace {

auto logger() { return get_logger("app.crawler.service"); }

std::mt19937_64& rng() {
  // One generator per thread, seeded once from random_device, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Must be called inside a catch handler: it rethrows the active exception to read its message, and
// with none active the rethrow calls std::terminate.
std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

nlohmann::json CrawlResult::to_json() const {
  nlohmann::json errs = nlohmann::json::array();
  for (const auto& e : errors) errs.push_back({{"thread_id", e.thread_id}, {"error", e.error}});
  return {{"checked", checked}, {"new_images", new_images}, {"errors", errs}};
}

CrawlerService::CrawlerService(Session& db) : db_(db), fetcher_(pacing_), downloader_(pacing_) {}

bool CrawlerService::is_fast_legmemory(const Thread& thread) {
  return thread.board_type == "legmemory" && thread.fast_mode;
}

int CrawlerService::get_check_interval() {
  const auto lo = config_int("crawler.check_interval_min");
  const auto hi = config_int("crawler.check_interval_max");
  if (lo > hi) throw ConfigError("crawler.check_interval_min is larger than crawler.check_interval_max");
  // Both bounds are inclusive: min 300 and max 600 give any integer from 300 to 600; equal bounds
  // always give that value.
  return static_cast<int>(std::uniform_int_distribution<long long>(lo, hi)(rng()));
}

Task<CrawlResult> CrawlerService::check_all_threads() {
  const auto threads = db_.threads("WHERE enabled = 1 ORDER BY id");
  CrawlResult result;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const auto& thread = threads[i];
    std::optional<std::string> failure;
    try {
      result.new_images += co_await check_thread(thread);
      // checked counts only threads that finished; failed ones go to errors instead.
      ++result.checked;
    } catch (...) {
      failure = error_text();
      log_exception(*logger(), "Thread check failed: " + thread.url);
    }
    if (failure) {
      // Whatever the failed check left unwritten must not ride along with the next one.
      db_.rollback();
      result.errors.push_back({thread.id, *failure});
    }
    // Pauses between threads but not after the last, and not between two consecutive fast
    // legmemory threads: for A and B fast and C normal, A to B has no pause, B to C has one.
    if (i + 1 < threads.size() && !(is_fast_legmemory(thread) && is_fast_legmemory(threads[i + 1])))
      co_await human_pause(pacing_, "thread");
  }
  co_return result;
}

Task<long long> CrawlerService::check_thread(const Thread& thread) {
  // The scope lives until this coroutine ends, so the flag is restored after the inner check even
  // when it throws.
  auto scope = fast_mode_scope(pacing_, is_fast_legmemory(thread));
  co_return co_await check_thread_inner(thread);
}

Task<long long> CrawlerService::check_thread_inner(const Thread& thread) {
  const std::int64_t since_res = thread.last_res_no;
  const std::int64_t thread_id = thread.id;
  // Until a legmemory thread's first full scan is done, every fetched post is considered
  // regardless of res_no, relying on processed_responses to skip posts seen before.
  const bool full_backfill = thread.board_type == "legmemory" && !thread.full_scan_done;

  const ThreadData data = co_await fetcher_.fetch_thread(thread.url, since_res, full_backfill);

  // Read again after the fetch suspended, so the title update does not overwrite changes made
  // meanwhile; a thread deleted meanwhile yields 0.
  auto current = db_.get_thread(thread_id);
  if (!current) co_return 0;
  // The title is only filled in when the stored one is missing or empty.
  if (data.title && !data.title->empty() && (!current->title || current->title->empty())) {
    current->title = *data.title;
    db_.update(*current);
    commit_with_retry(db_);
  }

  long long created = 0;
  std::int64_t max_res = since_res;
  for (const auto& post : data.posts) {
    // In normal mode, posts at or below the stored last_res_no are skipped.
    if (!full_backfill && post.res_no <= since_res) continue;
    // A post already marked processed is skipped, so reruns and backfills never handle a post
    // twice.
    if (db_.scalar_int("SELECT COUNT(*) FROM processed_responses WHERE thread_id = ? AND res_no = ?",
                       {thread_id, post.res_no}) > 0)
      continue;
    for (const auto& url : extract_image_urls(post.body, thread.url)) {
      if (url_already_saved(thread_id, url, thread.url)) continue;
      ImageRecord record;
      record.thread_id = thread_id;
      record.res_no = post.res_no;
      record.res_url = post.res_url;
      if (!post.body.empty()) record.post_body = utf8_prefix(post.body, POST_BODY_MAX_CHARS);
      record.post_datetime = post.datetime;
      record.image_url = url;
      record.discovered_at = now_utc();
      record.status = ImageStatus::UNCONFIRMED;
      record.save_status = SaveStatus::PENDING;
      // The record is committed as PENDING first, which gives it its id before the download; the
      // update after the download then targets that id.
      db_.add(record);
      commit_with_retry(db_);
      co_await downloader_.download_and_save(record);
      db_.update(record);
      commit_with_retry(db_);
      ++created;
    }
    ProcessedResponse processed;
    processed.thread_id = thread_id;
    processed.res_no = post.res_no;
    db_.add(processed);
    // max_res starts at the stored value, so last_res_no never moves backwards even when a
    // backfill reads older posts.
    max_res = std::max(max_res, post.res_no);
    // The processed mark is committed after all of the post's media, so a failure midway leaves
    // the post unmarked for the next pass while url_already_saved stops duplicates.
    commit_with_retry(db_);
  }

  // Read fresh again so progress is written onto the thread as it is now; nothing is written if it
  // was deleted.
  if (auto latest = db_.get_thread(thread_id)) {
    latest->last_res_no = max_res;
    latest->last_checked_at = now_utc();
    if (full_backfill) latest->full_scan_done = true;
    db_.update(*latest);
    commit_with_retry(db_);
  }
  co_return created;
}

bool CrawlerService::url_already_saved(std::int64_t thread_id, const std::string& img_url, const std::string& thread_url) {
  // The check matches both the raw link and its normalised original-media form.
  const std::string recorded = to_original_media_url(normalize_url(img_url, thread_url));
  if (db_.scalar_int("SELECT COUNT(*) FROM images WHERE thread_id = ? AND (image_url = ? OR image_url = ?)",
                     {thread_id, img_url, recorded}) > 0)
    return true;
  // For 5chan links any stored URL of this thread that contains the same file id matches, so a
  // thumbnail and a full link of one file count as one.
  if (auto m = FIVECHAN_FILE_ID_PATTERN().search(recorded)) {
    const std::string id(m->group(recorded, 1));
    return db_.scalar_int("SELECT COUNT(*) FROM images WHERE thread_id = ? AND image_url LIKE ?",
                          {thread_id, "%" + id + "%"}) > 0;
  }
  // The key is followed by "." in the pattern, so "12_34" does not match a stored "12_345.jpg".
  if (auto key = legmemory_file_key(recorded)) {
    return db_.scalar_int("SELECT COUNT(*) FROM images WHERE thread_id = ? AND image_url LIKE ?",
                          {thread_id, "%" + *key + ".%"}) > 0;
  }
  return false;
}

}  // namespace hotami
