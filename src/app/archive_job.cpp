/*
 * Picks saved, old enough, unprotected records whose media is still a loose regular file, and
 * moves each file into its thread's archive while repointing the record at the archive member.
 * collect_archivable_records filters rows with is_archivable_record, archive_records moves them
 * one at a time with a commit per record, and run_archive_job chains the two. archive_stats counts
 * separately: it sums the sizes of the thread archive files on disk and counts saved records whose
 * media exists, split into archived and loose.
 */
#include "app/archive_job.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/config.hpp"
#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/media_ref.hpp"

namespace hotami {
namespace {

auto logger() { return get_logger("app.archive_job"); }

// Falls back to 30 days when archive.auto_days is absent or null; any other value goes through
// config_int, which throws when it is not a number.
int configured_days() {
  const Json* v = config_find("archive.auto_days");
  if (!v || v->is_null()) return 30;
  return static_cast<int>(config_int("archive.auto_days"));
}

bool is_protected_status(ImageStatus s) {
  return std::find(std::begin(PROTECTED_STATUSES), std::end(PROTECTED_STATUSES), s) != std::end(PROTECTED_STATUSES);
}

}  // namespace

nlohmann::json ArchiveJobStats::to_json() const {
  return {{"candidates", candidates}, {"archived", archived}, {"skipped", skipped},
          {"bytes_moved", bytes_moved}, {"thread_count", thread_count}};
}

nlohmann::json ArchiveFigures::to_json() const {
  return {{"archived_count", archived_count}, {"loose_count", loose_count}, {"archive_zip_bytes", archive_zip_bytes}};
}

bool is_archivable_record(const ImageRecord& record, int min_age_days) {
  if (record.save_status != SaveStatus::SAVED) return false;
  if (record.is_rare || is_protected_status(record.status)) return false;
  if (!record.file_path || record.file_path->empty() || is_archive_ref(*record.file_path)) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*record.file_path, ec)) return false;
  // A record qualifies when it was discovered at or before now minus the given days; with 0 days
  // any record not dated in the future passes.
  return record.discovered_at <= now_utc() - std::chrono::days(min_age_days);
}

std::vector<ImageRecord> collect_archivable_records(Session& db, std::optional<int> min_age_days) {
  const int days = min_age_days.value_or(configured_days());
  std::vector<ImageRecord> out;
  // Ordered by thread and then id, so the appends into one thread's archive come one after
  // another.
  for (auto& r : db.images("WHERE save_status = 'SAVED' ORDER BY thread_id, id"))
    if (is_archivable_record(r, days)) out.push_back(std::move(r));
  return out;
}

ArchiveJobStats archive_records(Session& db, std::vector<ImageRecord>& records) {
  ArchiveJobStats stats;
  stats.candidates = static_cast<long long>(records.size());
  std::set<std::int64_t> threads;
  for (auto& record : records) {
    std::error_code ec;
    // Each record is checked again here because the file may have gone or been archived after
    // collection; such records are counted as skipped, not as failures.
    if (!record.file_path || record.file_path->empty() || is_archive_ref(*record.file_path) ||
        !std::filesystem::exists(*record.file_path, ec)) {
      ++stats.skipped;
      continue;
    }
    const std::filesystem::path loose = *record.file_path;
    try {
      const auto size = static_cast<std::int64_t>(std::filesystem::file_size(loose));
      // The member name joins the response number and the loose file's name: res_no 12 and "a.jpg"
      // give "res_12/a.jpg".
      const std::string member = "res_" + std::to_string(record.res_no) + "/" + loose.filename().string();
      // The archive reference returned by add_file_to_thread_archive becomes the record's new
      // file_path.
      record.file_path = add_file_to_thread_archive(record.thread_id, member, loose);
      db.update(record);
      commit_with_retry(db);
      std::filesystem::remove(loose);
      cleanup_empty_dirs(loose);
      ++stats.archived;
      stats.bytes_moved += size;
      threads.insert(record.thread_id);
    } catch (...) {
      log_exception(*logger(), "Archive failed for image " + std::to_string(record.id));
      // Rolling back drops the uncommitted change to this record so the next record's commit does
      // not carry it.
      db.rollback();
      ++stats.skipped;
    }
  }
  // Counts distinct threads that received at least one file in this run.
  stats.thread_count = static_cast<long long>(threads.size());
  logger()->info("Archive job: {}", stats.to_json().dump());
  return stats;
}

ArchiveJobStats run_archive_job(Session& db, std::optional<int> min_age_days) {
  auto records = collect_archivable_records(db, min_age_days);
  return archive_records(db, records);
}

ArchiveFigures archive_stats(Session& db) {
  ArchiveFigures figures;
  std::error_code ec;
  const auto dir = get_archives_dir();
  if (std::filesystem::is_directory(dir, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const auto name = entry.path().filename().string();
      // Only regular files named "thread_…zip" count; the length of at least 11 is the 7
      // characters of "thread_" plus the 4 of ".zip".
      if (entry.is_regular_file(ec) && name.rfind("thread_", 0) == 0 && name.size() >= 11 &&
          name.compare(name.size() - 4, 4, ".zip") == 0)
        figures.archive_zip_bytes += static_cast<std::int64_t>(entry.file_size(ec));
    }
  }
  for (const auto& row : db.query("SELECT file_path FROM images WHERE save_status = 'SAVED' AND file_path IS NOT NULL")) {
    const auto ref = row.text(0);
    if (ref.empty()) continue;
    bool exists = false;
    try {
      // A media_exists that throws is treated as missing; records whose media is missing are
      // counted as neither archived nor loose.
      exists = media_exists(ref);
    } catch (...) {
      exists = false;
    }
    if (!exists) continue;
    if (is_archive_ref(ref)) ++figures.archived_count;
    else ++figures.loose_count;
  }
  return figures;
}

}  // namespace hotami
