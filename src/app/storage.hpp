#pragma once
// The tree of loose media under storage.base_dir (thread_<id>/res_<no>/<stored name>), their
// WEBP thumbnails, video frames taken with ffmpeg, and renaming to the storage extension.
// Everything here is synchronous and runs on the caller's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/models.hpp"

namespace hotami {

class Session;

// The endings the extension migration renames.
inline constexpr std::array<std::string_view, 8> REAL_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif",
                                                                   ".webp", ".bmp", ".mp4", ".mov"};

std::filesystem::path ensure_storage_dirs();  // storage.base_dir, created with its parents
std::filesystem::path get_thread_dir(std::int64_t thread_id);
std::filesystem::path get_post_dir(std::int64_t thread_id, std::int64_t res_no);

// Writes the bytes as the medium's "original" file (replacing one of that name). Throws.
std::filesystem::path save_original(std::string_view data, std::int64_t thread_id, std::int64_t res_no,
                                    std::string_view content_hash);
// Decodes, reduces to storage.thumbnail_max_size and writes the WEBP "thumb" file. Throws
// ImageError for pictures that cannot be decoded and filesystem errors for the disk.
std::filesystem::path save_thumbnail(std::string_view image_data, std::int64_t thread_id, std::int64_t res_no,
                                     std::string_view content_hash);

// One PNG frame of a video taken by ffmpeg: first at `seek_seconds`, then at 0.0. nullopt
// when ffmpeg is missing, fails, runs out of time or gives 100 bytes or fewer.
std::optional<std::string> extract_video_frame_bytes(const std::filesystem::path& video, double seek_seconds = 1.0,
                                                     double timeout_seconds = 120.0);
std::optional<std::filesystem::path> save_video_thumbnail_from_file(const std::filesystem::path& video,
                                                                    std::int64_t thread_id, std::int64_t res_no,
                                                                    std::string_view content_hash);
// The record's thumbnail, made from its (possibly archived) video when missing; the new path
// is stored on the record and, when `db` is given, committed at once. nullopt when no
// thumbnail can be had.
std::optional<std::string> ensure_video_thumbnail(ImageRecord& record, Session* db = nullptr);

// Removes the medium (loose file or archive member) and the thumbnail; gone files are fine.
void delete_image_files(const std::optional<std::string>& file_ref, const std::optional<std::string>& thumb_path);

// Renames files under the base that still carry a real media extension to the storage
// extension and points the records at the new names (one commit). Returns the count renamed.
int migrate_to_obfuscated_extensions(Session& db);

// Test hook: where ffmpeg is looked for first (the locator); an empty function restores
// the default (HOTAMI_FFMPEG, then PATH). A locator returning nullopt falls back to PATH.
void test_set_ffmpeg_locator(std::function<std::optional<std::filesystem::path>()> locator);

}  // namespace hotami
