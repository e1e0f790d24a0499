/*
 * Lays out media under the storage base as thread and post directories, writes originals and WEBP
 * thumbnails through a write-then-rename helper, takes video frames with ffmpeg and renames stored
 * files to the storage extension. Each directory helper calls the one above it, so any save
 * creates the base, thread and post directories as needed. ensure_video_thumbnail chains the
 * pieces: it materialises the medium, extracts a frame, saves it as a thumbnail and then updates
 * the record. The migration first collects the whole tree, then renames, then repoints records in
 * a single commit.
 */
#include "app/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/config.hpp"
#include "app/db.hpp"
#include "app/logging.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/text_util.hpp"
#include "platform/image_thumbnail.hpp"
#include "platform/process.hpp"

namespace hotami {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("app.storage"); }

// Empty until the test hook sets it; an empty function selects default_ffmpeg_locator.
std::function<std::optional<fs::path>()>& ffmpeg_locator() {
  static std::function<std::optional<fs::path>()> locator;
  return locator;
}

bool regular_file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const fs::path& p) { return regular_file_exists(p) && ::access(p.c_str(), X_OK) == 0; }

std::optional<fs::path> default_ffmpeg_locator() {
  // An empty HOTAMI_FFMPEG counts as unset.
  if (const char* env = std::getenv("HOTAMI_FFMPEG"); env && *env) return fs::path(env);
  return std::nullopt;
}

std::optional<fs::path> locate_ffmpeg() {
  try {
    const auto& locator = ffmpeg_locator();
    const auto found = locator ? locator() : default_ffmpeg_locator();
    // A found path that is not an executable regular file is ignored like nullopt, so the PATH
    // search still runs.
    if (found && is_executable_file(*found)) return found;
  } catch (...) {
    // Any failure of the locator falls through to the search path.
  }
  return find_executable("ffmpeg");
}

// "1.0", "0.5", "2.25": shortest round-trip form with at least one decimal.
std::string seconds_text(double seconds) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds);
  std::string s(buf, res.ptr);
  // to_chars gives the shortest form, so 1.0 becomes "1" and gets ".0" appended, while 0.5 stays
  // "0.5"; exponent forms and "inf"/"nan" contain e or n and are left unchanged.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Written beside and renamed into place, so a reader never sees half a file.
void write_file_replacing(const fs::path& path, std::string_view data) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces any existing file of that name.
  const fs::path part = fs::path(path.string() + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot create", part, std::make_error_code(std::errc::io_error));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    // Checked after close, so errors raised while flushing at close are caught, not only those
    // from write.
    if (!out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw fs::filesystem_error("cannot write", part, std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(part, path);
}

std::string lower_extension(const fs::path& p) { return to_lower_ascii(p.extension().string()); }

std::string with_extension(const std::string& path, const std::string& ext) {
  return fs::path(path).replace_extension(ext).string();
}

}  // namespace

void test_set_ffmpeg_locator(std::function<std::optional<fs::path>()> locator) {
  ffmpeg_locator() = std::move(locator);
}

fs::path ensure_storage_dirs() {
  // A relative base_dir is resolved against the current working directory on each call.
  const fs::path base = fs::absolute(fs::path(config_string("storage.base_dir")));
  fs::create_directories(base);
  return base;
}

fs::path get_thread_dir(std::int64_t thread_id) {
  // For example, thread 12 and res 34 give <base>/thread_12/res_34.
  const fs::path dir = ensure_storage_dirs() / ("thread_" + std::to_string(thread_id));
  fs::create_directories(dir);
  return dir;
}

fs::path get_post_dir(std::int64_t thread_id, std::int64_t res_no) {
  const fs::path dir = get_thread_dir(thread_id) / ("res_" + std::to_string(res_no));
  fs::create_directories(dir);
  return dir;
}

fs::path save_original(std::string_view data, std::int64_t thread_id, std::int64_t res_no, std::string_view content_hash) {
  const fs::path path = get_post_dir(thread_id, res_no) / build_filename(thread_id, res_no, content_hash, FileKind::ORIGINAL);
  write_file_replacing(path, data);
  return path;
}

fs::path save_thumbnail(std::string_view image_data, std::int64_t thread_id, std::int64_t res_no,
                        std::string_view content_hash) {
  const int max_side = static_cast<int>(config_int("storage.thumbnail_max_size"));
  const fs::path dir = get_post_dir(thread_id, res_no);
  // Encoding happens before anything is written, so a picture that cannot be decoded throws with
  // the post directory created but no file left behind.
  const std::string webp = make_webp_thumbnail(image_data, max_side);
  const fs::path path = dir / build_filename(thread_id, res_no, content_hash, FileKind::THUMB);
  write_file_replacing(path, webp);
  return path;
}

std::optional<std::string> extract_video_frame_bytes(const fs::path& video, double seek_seconds, double timeout_seconds) {
  const auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg || !regular_file_exists(video)) return std::nullopt;
  // For example, 120.0 seconds becomes 120000 ms; fractions of a millisecond are truncated.
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0));
  // The second try at 0.0 covers clips shorter than the requested seek. When the seek is already
  // 0.0, ffmpeg simply runs twice.
  for (const double seek : {seek_seconds, 0.0}) {
    const std::vector<std::string> argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-ss",
                                           seconds_text(seek), "-i", video.string(), "-vframes", "1",
                                           "-f", "image2pipe", "-vcodec", "png", "pipe:1"};
    try {
      ProcessResult r = run_process(argv, timeout);
      // Output of 100 bytes or fewer counts as failure, and the next seek is tried. A thrown run
      // is logged, and the loop also moves on.
      if (r.exit_code == 0 && r.out.size() > 100) return std::move(r.out);
    } catch (const std::exception& e) {
      logger()->warn("Video frame extract failed ({}): {}", video.string(), e.what());
    }
  }
  return std::nullopt;
}

std::optional<fs::path> save_video_thumbnail_from_file(const fs::path& video, std::int64_t thread_id,
                                                       std::int64_t res_no, std::string_view content_hash) {
  const auto frame = extract_video_frame_bytes(video);
  if (!frame) return std::nullopt;
  return save_thumbnail(*frame, thread_id, res_no, content_hash);
}

std::optional<std::string> ensure_video_thumbnail(ImageRecord& record, Session* db) {
  // An existing thumbnail that is a regular file is returned as is, and the session is not
  // touched.
  if (record.thumb_path && !record.thumb_path->empty() && regular_file_exists(*record.thumb_path)) return record.thumb_path;
  if (!record.file_path || record.file_path->empty() || !record.file_hash || record.file_hash->empty())
    return std::nullopt;
  std::optional<fs::path> thumb;
  try {
    // Only media read errors and filesystem errors become nullopt; other exceptions from the
    // thumbnail step, such as ImageError from encoding, reach the caller.
    const auto media = materialize_media(*record.file_path);
    thumb = save_video_thumbnail_from_file(media->path(), record.thread_id, record.res_no, *record.file_hash);
  } catch (const MediaIoError&) {
    return std::nullopt;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  if (!thumb) return std::nullopt;
  record.thumb_path = thumb->string();
  if (db) {
    // Without a session, the new path lives only on the in-memory record, and the caller must
    // persist it.
    db->update(record);
    db->commit();
  }
  return record.thumb_path;
}

void delete_image_files(const std::optional<std::string>& file_ref, const std::optional<std::string>& thumb_path) {
  delete_media_file(file_ref);
  if (thumb_path && !thumb_path->empty()) {
    // A thumbnail that is already gone is fine; any other unlink error throws after the medium has
    // already been deleted.
    if (::unlink(thumb_path->c_str()) != 0 && errno != ENOENT)
      throw fs::filesystem_error("cannot delete", *thumb_path, std::error_code(errno, std::generic_category()));
  }
}

int migrate_to_obfuscated_extensions(Session& db) {
  const std::string ext = get_storage_extension();
  const fs::path base = ensure_storage_dirs();

  // All entries are collected before any rename, so the iterator never walks a tree that is
  // changing under it.
  std::vector<std::pair<fs::path, std::size_t>> entries;  // path, depth
  // An unreadable directory is passed over rather than failing the whole migration.
  std::error_code ec;
  // An iteration error stops the walk, and the entries gathered so far are still processed.
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    entries.emplace_back(it->path(), static_cast<std::size_t>(it.depth()));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  std::unordered_map<std::string, std::string> renamed;  // old path -> new path
  int count = 0;
  for (const auto& [path, depth] : entries) {
    // symlink_status keeps symlinks from being followed or renamed.
    if (!fs::is_regular_file(fs::symlink_status(path))) continue;
    const std::string old_ext = lower_extension(path);
    if (old_ext == ext) continue;
    if (std::find(REAL_EXTENSIONS.begin(), REAL_EXTENSIONS.end(), old_ext) == REAL_EXTENSIONS.end()) continue;
    const fs::path target = fs::path(path).replace_extension(ext);
    // When the twin already exists, the old file is removed instead and not counted, yet it is
    // still recorded, so records naming it get repointed.
    if (fs::exists(target)) {
      fs::remove(path);
    } else {
      fs::rename(path, target);
      ++count;
    }
    renamed[path.string()] = target.string();
  }

  if (!renamed.empty()) {
    // Tries the stored string, then its normalised form, then the same path with the storage
    // extension if such a file exists; the last catches records written in a form the iterator
    // never produced.
    auto repoint = [&](std::optional<std::string>& field) {
      if (!field || field->empty()) return false;
      if (auto it = renamed.find(*field); it != renamed.end()) {
        field = it->second;
        return true;
      }
      if (auto it = renamed.find(fs::path(*field).lexically_normal().string()); it != renamed.end()) {
        field = it->second;
        return true;
      }
      const std::string candidate = with_extension(*field, ext);
      if (candidate != *field && fs::exists(candidate)) {
        field = candidate;
        return true;
      }
      return false;
    };
    for (auto& record : db.images()) {
      // Both fields are computed before the OR, so a change to the file path cannot skip
      // repointing the thumbnail.
      const bool file_changed = repoint(record.file_path);
      const bool thumb_changed = repoint(record.thumb_path);
      if (file_changed || thumb_changed) db.update(record);
    }
    // A single commit, made only when something was renamed or removed.
    db.commit();
  }
  if (count > 0) logger()->info("Renamed {} files to {}", count, ext);
  // The count excludes originals that were deleted because their twin already existed.
  return count;
}

}  // namespace hotami
