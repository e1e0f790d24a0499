/*
 * Declares the thread, processed-response, image and bookmark records with their defaults, plus
 * the status enumerations and their name and label conversions, which are defined in models.cpp.
 */
#pragma once
// The stored records and the two enumerations, as the database holds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/clock.hpp"

namespace hotami {

// The declaration order is the row index into the tables in models.cpp, so adding a status means
// adding its row at the same place.
enum class ImageStatus { UNCONFIRMED, CONFIRMED, FAVORITE, LEGENDARY, EXCLUDED, HIDDEN, DELETED, DANGEROUS };
enum class SaveStatus { SAVED, FAILED, PENDING };

// Every status in declaration order, for callers that iterate over all of them.
inline constexpr ImageStatus ALL_IMAGE_STATUSES[] = {ImageStatus::UNCONFIRMED, ImageStatus::CONFIRMED, ImageStatus::FAVORITE,
                                                     ImageStatus::LEGENDARY,   ImageStatus::EXCLUDED,  ImageStatus::HIDDEN,
                                                     ImageStatus::DELETED,     ImageStatus::DANGEROUS};
inline constexpr SaveStatus ALL_SAVE_STATUSES[] = {SaveStatus::SAVED, SaveStatus::FAILED, SaveStatus::PENDING};

// Returns the stored name; a label_of call returns the display text instead.
std::string_view name_of(ImageStatus s);   // "FAVORITE"
std::string_view label_of(ImageStatus s);  // "お気に入り"
std::string_view name_of(SaveStatus s);
std::string_view label_of(SaveStatus s);
std::optional<ImageStatus> image_status_from_name(std::string_view name);
std::optional<ImageStatus> image_status_from_label(std::string_view label);
std::optional<SaveStatus> save_status_from_name(std::string_view name);
std::optional<SaveStatus> save_status_from_label(std::string_view label);

struct Thread {
  std::int64_t id = 0;  // 0 until stored
  std::string url;
  std::optional<std::string> title;
  // A new thread uses "generic" until a board type is set.
  std::string board_type = "generic";
  // Starts at 0 for a thread with no responses seen yet.
  std::int64_t last_res_no = 0;
  bool full_scan_done = false;
  bool enabled = true;
  bool fast_mode = false;
  std::optional<DateTime> last_checked_at;
  // Each default-constructed record stamps the current UTC time when it is built, not when it is
  // stored.
  DateTime created_at = now_utc();
};

struct ProcessedResponse {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::int64_t res_no = 0;
  DateTime processed_at = now_utc();
};

struct ImageRecord {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::int64_t res_no = 0;
  std::string res_url;
  std::optional<std::string> post_body;
  std::optional<DateTime> post_datetime;
  std::string image_url;
  DateTime discovered_at = now_utc();
  std::optional<DateTime> saved_at;
  // Holds media reference text, a loose path or a "zip:" archive reference, which media_ref.cpp
  // parses.
  std::optional<std::string> file_path;
  std::optional<std::string> thumb_path;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> content_type;
  std::optional<std::string> file_hash;
  // New records start UNCONFIRMED and PENDING.
  ImageStatus status = ImageStatus::UNCONFIRMED;
  SaveStatus save_status = SaveStatus::PENDING;
  std::optional<std::string> error_message;
  // Compared with 404 by the rare-mark code.
  std::optional<std::int64_t> http_status;
  // Set by maybe_mark_rare_on_404 in rare.cpp.
  bool is_rare = false;
  std::optional<DateTime> source_checked_at;
  std::optional<DateTime> deleted_at;
};

struct Bookmark {
  std::int64_t id = 0;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> note;
  DateTime created_at = now_utc();
  std::optional<std::string> video_url;
  std::optional<std::string> video_file_path;
  std::optional<std::int64_t> video_file_size;
  std::optional<std::string> video_content_type;
  std::optional<DateTime> video_downloaded_at;
  std::optional<std::string> video_error;
};

}  // namespace hotami
