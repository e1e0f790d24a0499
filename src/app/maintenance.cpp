/*
 * Runs the scheduled maintenance work under the app.scheduler logger; each job opens its own
 * session, catches every exception, logs it and rolls back when a session was opened. Retention
 * soft-deletes images discovered before a per-status cutoff, commits, then purges expired
 * deletions. The purge job does only that last step, and the archive job runs run_archive_job
 * unless automatic archiving is turned off.
 */
#include "app/maintenance.hpp"

#include "app/archive_job.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/deletion.hpp"
#include "app/logging.hpp"

namespace hotami {
namespace {

auto logger() { return get_logger("app.scheduler"); }

// A missing or null setting gives the fallback; any other value goes through config_int.
long long setting_days(const char* path, long long fallback) {
  const Json* v = config_find(path);
  if (!v || v->is_null()) return fallback;
  return config_int(path);
}

}  // namespace

void run_retention_job() {
  std::unique_ptr<Session> db;
  try {
    db = SessionLocal();
    const auto now = now_utc();
    // With the defaults, a run finds UNCONFIRMED images discovered more than 30 days before now
    // and CONFIRMED ones more than 90 days before.
    const auto unconfirmed_cutoff = now - std::chrono::days(setting_days("retention.unconfirmed_days", 30));
    const auto confirmed_cutoff = now - std::chrono::days(setting_days("retention.confirmed_days", 90));
    auto records = db->images("WHERE status = 'UNCONFIRMED' AND discovered_at < ? ORDER BY id",
                              {format_db_datetime(unconfirmed_cutoff)});
    auto confirmed = db->images("WHERE status = 'CONFIRMED' AND discovered_at < ? ORDER BY id",
                                {format_db_datetime(confirmed_cutoff)});
    // Unconfirmed records come first, then confirmed ones, each list in id order.
    records.insert(records.end(), confirmed.begin(), confirmed.end());
    int deleted = 0;
    for (auto& record : records) {
      // Protected records are skipped and not counted, so `deleted` may be smaller than the number
      // of matches.
      if (is_protected_from_deletion(record)) continue;
      soft_delete_record(record);
      db->update(record);
      ++deleted;
    }
    // Committing before the purge keeps the soft-deletions if purge_expired_deletions throws; the
    // handler's rollback then only reaches work after this commit.
    db->commit();
    const int purged = purge_expired_deletions(*db);
    if (deleted > 0) logger()->info("Retention job soft-deleted {} images", deleted);
    if (purged > 0) logger()->info("Purged {} expired deletion files", purged);
  } catch (...) {
    log_exception(*logger(), "Retention job failed");
    if (db) db->rollback();
  }
}

void run_purge_deleted_job() {
  std::unique_ptr<Session> db;
  try {
    db = SessionLocal();
    const int purged = purge_expired_deletions(*db);
    if (purged > 0) logger()->info("Purge job removed {} expired deletion files", purged);
  } catch (...) {
    log_exception(*logger(), "Purge job failed");
    if (db) db->rollback();
  }
}

void run_archive_job_scheduled() {
  try {
    const Json* enabled = config_find("archive.auto_enabled");
    // Only an explicit non-null false skips the run; a missing or null setting counts as enabled.
    if (enabled && !enabled->is_null() && !config_bool("archive.auto_enabled")) return;
    auto db = SessionLocal();
    const auto stats = run_archive_job(*db);
    // Logged only when something was archived, so idle runs leave no line.
    if (stats.archived != 0) logger()->info("Scheduled archive: {}", stats.to_json().dump());
  } catch (...) {
    log_exception(*logger(), "Scheduled archive failed");
  }
}

}  // namespace hotami
