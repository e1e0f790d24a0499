/*
 * Brings the image table back in line with the storage tree. full_storage_repair runs, in order,
 * the extension migration, repointing of path fields, a rebuild that links or creates records from
 * stored files named by FILENAME_PATTERN, and generation of missing video thumbnails, then gathers
 * counts. The redownload coroutines fetch failed or suspect records again, committing PENDING
 * before each download and the outcome after it. Records are changed in memory and queued with
 * update or add before each commit.
 */
#include "app/repair.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/clock.hpp"
#include "app/crawler/board.hpp"
#include "app/crawler/downloader.hpp"
#include "app/crawler/site_rules.hpp"
#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/rare.hpp"
#include "app/site_hosts.hpp"
#include "app/storage.hpp"
#include "app/text_util.hpp"
#include "platform/regex.hpp"

namespace hotami {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("app.repair"); }

// Damaged archives and unreadable files count as a missing medium here.
bool medium_exists(const std::optional<std::string>& ref) {
  if (!ref) return false;
  try {
    return media_exists(*ref);
  } catch (const std::exception&) {
    return false;
  }
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // Errors give false. Directories also count as existing.
  return fs::exists(path, ec);
}

bool is_real_extension(std::string_view ext) {
  return std::find(REAL_EXTENSIONS.begin(), REAL_EXTENSIONS.end(), ext) != REAL_EXTENSIONS.end();
}

bool name_has_extension(const std::string& name, const std::string& ext) {
#ifdef _WIN32
  // Windows compares the name in lower case, so ext must be lower case. The name must be strictly
  // longer than ext.
  return name.size() > ext.size() && to_lower_ascii(name.substr(name.size() - ext.size())) == ext;
#else
  return name.size() > ext.size() && name.ends_with(ext);
#endif
}

// Every entry below base whose name carries the storage extension, regular files only,
// in name order so that a walk (and which of two equal names wins) is repeatable.
std::vector<fs::path> stored_files_below(const fs::path& base, const std::string& ext) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the walk, but the files found so far are kept and a warning is logged.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!name_has_extension(path.filename().string(), ext)) continue;
    std::error_code status_ec;
    // symlink_status keeps symlinks out, even those pointing at regular files.
    if (fs::symlink_status(path, status_ec).type() == fs::file_type::regular) files.push_back(path);
  }
  if (ec) logger()->warn("Walk of {} stopped early: {}", base.string(), ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::int64_t> whole_number(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects empty input, trailing characters and values beyond int64. "0012" gives 12.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Points a field that names a real media ending at its storage-extension twin: when the
// twin exists, or when neither exists (so a later rename or rebuild finds it). A file that
// still exists under its old name keeps its field.
bool repoint_to_storage_name(std::optional<std::string>& field, const std::string& ext) {
  if (!field || field->empty() || is_archive_ref(*field)) return false;
  const fs::path stored(*field);
  const std::string old_ext = to_lower_ascii(stored.extension().string());
  // Fields already using the storage extension, and those whose lower-cased extension is not a
  // real media extension, stay as they are.
  if (old_ext == ext || !is_real_extension(old_ext)) return false;
  const fs::path twin = fs::path(stored).replace_extension(ext);
  // Twin exists: repoint. Neither exists: repoint. Only the old file exists: keep the field.
  if (file_exists(twin) || !file_exists(stored)) {
    field = twin.string();
    return true;
  }
  return false;
}

}  // namespace

nlohmann::json RebuildStats::to_json() const {
  // The JSON keys repeat the field names, so renaming a field means changing its key here too.
  return {{"scanned", scanned}, {"created", created}, {"updated", updated}, {"linked", linked}};
}

nlohmann::json RedownloadStats::to_json() const {
  return {{"candidates", candidates},
          {"upgraded", upgraded},
          {"failed", failed},
          {"skipped", skipped},
          {"still_missing_file", still_missing_file},
          {"marked_rare", marked_rare}};
}

nlohmann::json VideoThumbStats::to_json() const {
  return {{"candidates", candidates}, {"created", created}, {"failed", failed}};
}

nlohmann::json RepairResult::to_json() const {
  return {{"renamed_files", renamed_files},         {"paths_fixed", paths_fixed}, {"rebuild", rebuild.to_json()},
          {"video_thumbs", video_thumbs.to_json()}, {"db_total", db_total},       {"db_saved", db_saved},
          {"files_on_disk", files_on_disk}};
}

// Builds one compiled pattern per storage extension, on first request. Groups are an 8-digit date,
// thread id, response number, lower-case hex hash, and original or thumb, followed by the escaped
// extension.
const Regex& FILENAME_PATTERN() {
  static std::mutex mutex;
  // Every pattern built stays alive: a reference handed out earlier must stay valid.
  static std::map<std::string, std::unique_ptr<Regex>> built;
  const std::string ext = get_storage_extension();
  std::lock_guard lock(mutex);
  // operator[] creates an empty slot for a new extension. Inserting into a std::map never moves
  // existing entries, so references handed out earlier stay valid.
  auto& slot = built[ext];
  if (!slot) {
    slot = std::make_unique<Regex>(R"(([0-9]{8})_thread([0-9]+)_res([0-9]+)_([0-9a-f]+)_(original|thumb))" +
                                   regex_escape(ext));
  }
  return *slot;
}

std::optional<StoredName> parse_stored_name(std::string_view file_name) {
  // Matching starts at position 0 of the file name.
  auto match = FILENAME_PATTERN().match_at(file_name, 0);
  if (!match) return std::nullopt;
  // Group 1, the date, is not used. Groups 2 to 5 give the thread, response, hash and kind.
  auto thread_id = whole_number(match->group(file_name, 2));
  auto res_no = whole_number(match->group(file_name, 3));
  // Digit runs too long for int64 make the name unparsable.
  if (!thread_id || !res_no) return std::nullopt;
  return StoredName{*thread_id, *res_no, std::string(match->group(file_name, 4)),
                    match->group(file_name, 5) == "original"};
}

int repair_db_paths(Session& db) {
  const std::string ext = get_storage_extension();
  int changed = 0;
  for (auto& record : db.images("ORDER BY id")) {
    int fields = 0;
    // Each repointed field adds 1, so one record can count 2.
    fields += repoint_to_storage_name(record.file_path, ext);
    fields += repoint_to_storage_name(record.thumb_path, ext);
    if (fields == 0) continue;
    changed += fields;
    // Only when the repointed medium exists is the record set SAVED, with its size filled in if
    // missing or 0. Otherwise only the path changes.
    if (medium_exists(record.file_path)) {
      record.save_status = SaveStatus::SAVED;
      if (!record.file_size || *record.file_size == 0)
        record.file_size = static_cast<std::int64_t>(get_media_size(*record.file_path));
    }
    db.update(record);
  }
  if (changed > 0) {
    // One plain commit for all records, with no retry on a locked store.
    db.commit();
    logger()->info("Repaired {} DB path entries", changed);
  }
  return changed;
}

RebuildStats rebuild_index_from_disk(Session& db) {
  const fs::path base = ensure_storage_dirs();
  const std::string ext = get_storage_extension();
  RebuildStats stats;

  struct Found {
    StoredName name;
    std::optional<fs::path> original;
    std::optional<fs::path> thumb;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Found> found;
  for (const auto& path : stored_files_below(base, ext)) {
    ++stats.scanned;
    auto name = parse_stored_name(path.filename().string());
    // Thread id 0 is never given to a thread; an empty file is no medium.
    if (!name || name->thread_id == 0) continue;
    std::error_code ec;
    if (fs::file_size(path, ec) == 0 || ec) continue;
    // Files sharing thread, response and hash form one medium, e.g. "12/345/ab12".
    const std::string key =
        std::to_string(name->thread_id) + "/" + std::to_string(name->res_no) + "/" + name->content_hash;
    auto [entry, inserted] = found.try_emplace(key, Found{*name, std::nullopt, std::nullopt});
    // order keeps first-seen keys in sorted path order, so records are created in a repeatable
    // order.
    if (inserted) order.push_back(key);
    (name->original ? entry->second.original : entry->second.thumb) = path;
  }

  // Records as loaded, changed in memory; lookups check a candidate's current fields.
  std::vector<ImageRecord> records = db.images("ORDER BY id");
  // A deque keeps created records at fixed addresses as it grows, so the pointers in the maps stay
  // valid. records itself is never resized.
  std::deque<ImageRecord> created;
  std::unordered_multimap<std::string, ImageRecord*> by_hash, by_path;
  auto index = [&](ImageRecord& r) {
    const std::string post = std::to_string(r.thread_id) + "/" + std::to_string(r.res_no) + "/";
    // Re-indexing after an update adds new entries but leaves the stale ones, which is why each
    // lookup checks the record's current fields.
    if (r.file_hash) by_hash.emplace(post + *r.file_hash, &r);
    if (r.file_path) by_path.emplace(post + *r.file_path, &r);
  };
  for (auto& r : records) index(r);
  auto lookup = [](auto& map, const std::string& key, auto&& still_matches) -> ImageRecord* {
    ImageRecord* best = nullptr;
    auto [first, last] = map.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // Of the entries that still match, the one with the lowest id wins.
      if (still_matches(*it->second) && (!best || it->second->id < best->id)) best = it->second;
    }
    return best;
  };

  std::map<std::int64_t, std::string> thread_urls;
  std::deque<Thread> pseudo_threads;
  for (const auto& key : order) {
    const Found& f = found.at(key);
    if (!f.original) continue;  // a thumbnail alone makes no record
    const auto& n = f.name;
    auto url = thread_urls.find(n.thread_id);
    if (url == thread_urls.end()) {
      // Existing threads lend their URL. Missing ones get a disabled placeholder thread under
      // RECOVERED_THREAD_HOST, which is added to the session.
      if (auto thread = db.get_thread(n.thread_id)) {
        url = thread_urls.emplace(n.thread_id, thread->url).first;
      } else {
        Thread& t = pseudo_threads.emplace_back();
        t.id = n.thread_id;
        t.url = "https://" + std::string(RECOVERED_THREAD_HOST) + "/thread_" + std::to_string(n.thread_id);
        t.title = "復元スレッド " + std::to_string(n.thread_id);
        t.board_type = std::string(BOARD_RECOVERED);
        t.enabled = false;
        db.add(t);
        url = thread_urls.emplace(n.thread_id, t.url).first;
      }
    }

    const std::string file_path = f.original->string();
    const std::optional<std::string> thumb_path =
        f.thumb ? std::optional<std::string>(f.thumb->string()) : std::nullopt;
    // This size call has no error code, so it throws if the file vanished since the walk.
    const auto size = static_cast<std::int64_t>(fs::file_size(*f.original));
    const std::string post = std::to_string(n.thread_id) + "/" + std::to_string(n.res_no) + "/";
    auto same_post = [&](const ImageRecord& r) { return r.thread_id == n.thread_id && r.res_no == n.res_no; };

    // Tries a hash match first, then a path match.
    ImageRecord* record = lookup(by_hash, post + n.content_hash,
                                 [&](const ImageRecord& r) { return same_post(r) && r.file_hash == n.content_hash; });
    if (!record)
      record = lookup(by_path, post + file_path,
                      [&](const ImageRecord& r) { return same_post(r) && r.file_path == file_path; });

    if (record) {
      ImageRecord before = *record;
      record->file_path = file_path;
      record->thumb_path = thumb_path;
      record->file_hash = n.content_hash;
      record->file_size = size;
      record->save_status = SaveStatus::SAVED;
      if (record->image_url.empty()) record->image_url = "local://" + n.content_hash;
      // Only a real change counts as updated and is queued. linked counts every medium with an
      // original, matched or created.
      if (record->file_path != before.file_path || record->thumb_path != before.thumb_path ||
          record->file_hash != before.file_hash || record->file_size != before.file_size ||
          record->save_status != before.save_status || record->image_url != before.image_url) {
        ++stats.updated;
        db.update(*record);
        index(*record);
      }
    } else {
      ImageRecord& r = created.emplace_back();
      const DateTime now = now_utc();
      r.thread_id = n.thread_id;
      r.res_no = n.res_no;
      // Example: thread URL U and response 345 give "U/345".
      r.res_url = url->second + "/" + std::to_string(n.res_no);
      r.image_url = "local://" + n.content_hash;
      r.file_path = file_path;
      r.thumb_path = thumb_path;
      r.file_hash = n.content_hash;
      r.file_size = size;
      r.save_status = SaveStatus::SAVED;
      r.status = ImageStatus::UNCONFIRMED;
      r.discovered_at = now;
      r.saved_at = now;
      db.add(r);
      index(r);
      ++stats.created;
    }
    ++stats.linked;
  }

  // Commits even when nothing changed, queuing any placeholder threads and new records together.
  db.commit();
  logger()->info("Rebuild from disk: {}", stats.to_json().dump());
  return stats;
}

VideoThumbStats generate_missing_video_thumbnails(Session& db) {
  VideoThumbStats stats;
  for (auto& record : db.images("WHERE save_status = 'SAVED' ORDER BY id")) {
    if (!is_video_content_type(record.content_type)) continue;
    // A thumbnail path whose file exists means nothing to do.
    if (record.thumb_path && !record.thumb_path->empty() && file_exists(*record.thumb_path)) continue;
    // The hash is needed to name the thumbnail, so records without one are skipped.
    if (!record.file_path || !record.file_hash || !medium_exists(record.file_path)) continue;
    ++stats.candidates;
    std::optional<fs::path> thumb;
    try {
      // An archived video is copied to a temporary file, which is deleted when medium leaves the
      // try block.
      auto medium = materialize_media(*record.file_path);
      thumb = save_video_thumbnail_from_file(medium->path(), record.thread_id, record.res_no, *record.file_hash);
    } catch (const std::exception& e) {
      logger()->warn("Video thumbnail failed for image {}: {}", record.id, e.what());
      ++stats.failed;
      continue;
    }
    if (!thumb) {
      ++stats.failed;
      continue;
    }
    record.thumb_path = thumb->string();
    db.update(record);
    // Commits per record, so thumbnails already made stay recorded if a later one fails.
    commit_with_retry(db);
    ++stats.created;
  }
  logger()->info("Video thumbnail generation: {}", stats.to_json().dump());
  return stats;
}

RepairResult full_storage_repair(Session& db) {
  RepairResult result;
  // Renaming runs first so repair_db_paths can find the renamed twins, and the rebuild then
  // matches records by the repaired paths.
  result.renamed_files = migrate_to_obfuscated_extensions(db);
  result.paths_fixed = repair_db_paths(db);
  result.rebuild = rebuild_index_from_disk(db);
  result.video_thumbs = generate_missing_video_thumbnails(db);
  result.db_total = db.scalar_int("SELECT COUNT(*) FROM images");
  result.db_saved = db.scalar_int("SELECT COUNT(*) FROM images WHERE save_status = 'SAVED'");
  // Counts every stored-extension file again, including thumbnails and names that do not parse.
  result.files_on_disk =
      static_cast<long long>(stored_files_below(ensure_storage_dirs(), get_storage_extension()).size());
  return result;
}

namespace detail {

// FAILED always qualifies and PENDING never does. A SAVED record qualifies for a smartthumb URL, a
// missing medium, or a FIVECHAN_DOMAIN file whose size is above 0 but below SMALL_MEDIUM_BYTES.
bool _needs_redownload(const ImageRecord& record) {
  if (record.save_status == SaveStatus::FAILED) return true;
  if (record.save_status != SaveStatus::SAVED) return false;
  if (is_5chan_smartthumb_url(record.image_url)) return true;
  if (record.file_path && !medium_exists(record.file_path)) return true;
  return record.file_size && *record.file_size > 0 && *record.file_size < SMALL_MEDIUM_BYTES &&
         record.image_url.find(FIVECHAN_DOMAIN) != std::string::npos;
}

}  // namespace detail

Task<RedownloadStats> redownload_broken_records(Session& db, PacingContext& pacing) {
  ImageDownloader downloader(pacing);
  RedownloadStats stats;
  // A snapshot of all records. Each candidate is read again before use.
  const auto listed = db.images("ORDER BY id");
  for (const auto& entry : listed) {
    if (entry.status == ImageStatus::DELETED || !detail::_needs_redownload(entry)) continue;
    // Earlier downloads suspended: take the record as it is now, so that a deletion or a
    // change of status made meanwhile is seen and not overwritten.
    auto current = db.get_image(entry.id);
    if (!current || current->status == ImageStatus::DELETED || !detail::_needs_redownload(*current)) continue;
    ImageRecord record = std::move(*current);

    ++stats.candidates;
    const bool was_rare = record.is_rare;
    // Committed PENDING before the download, so a process that dies during it leaves the record
    // PENDING for recover_interrupted_downloads.
    record.save_status = SaveStatus::PENDING;
    record.error_message.reset();
    db.update(record);
    commit_with_retry(db);

    // The downloader changes record in place: status, size, path, http_status and possibly the
    // rare mark.
    co_await downloader.download_and_save(record);

    // Counted only when this run marked it: a record that was rare before is no news.
    if (record.is_rare) {
      if (!was_rare) ++stats.marked_rare;
    } else if (record.http_status == 404 && maybe_mark_rare_on_404(record)) {
      ++stats.marked_rare;
      db.update(record);
      commit_with_retry(db);
    }

    // Outcome classes: not SAVED is failed; SAVED without a readable medium is still missing; a
    // "/file/plane/" URL, a size at or above SMALL_MEDIUM_BYTES, or a LEGMEMORY_HOST URL is
    // upgraded; anything else is skipped.
    if (record.save_status != SaveStatus::SAVED) {
      ++stats.failed;
    } else if (!medium_exists(record.file_path)) {
      ++stats.still_missing_file;
    } else if (record.image_url.find("/file/plane/") != std::string::npos ||
               record.file_size.value_or(0) >= SMALL_MEDIUM_BYTES ||
               record.image_url.find(LEGMEMORY_HOST) != std::string::npos) {
      ++stats.upgraded;
    } else {
      ++stats.skipped;
    }
    // Written and committed once more whatever the outcome, keeping the downloader's changes.
    db.update(record);
    commit_with_retry(db);
  }
  logger()->info("Redownload broken records: {}", stats.to_json().dump());
  co_return stats;
}

Task<RedownloadStats> redownload_broken_records(Session& db) {
  // Each call gets a fresh PacingContext, so pacing is not shared with other runs.
  PacingContext pacing;
  co_return co_await redownload_broken_records(db, pacing);
}

// Smartthumb records are among those _needs_redownload selects, so this runs the full
// broken-record pass with fresh pacing.
Task<RedownloadStats> upgrade_smartthumb_records(Session& db) { co_return co_await redownload_broken_records(db); }

}  // namespace hotami
