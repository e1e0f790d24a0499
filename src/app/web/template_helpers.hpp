#pragma once
// The template globals that need the storage layer: sizes, file presence and the
// restore window. Mustache calls no functions with arguments, so they reach the pages as
//  - display fields of every image JSON (image_json):
//      "size_text"             format_bytes of file_size ("1.5 MB", "0 B" when unknown)
//      "file_exists"           the media reference points at an existing file or member
//      "can_restore_image"     a deleted record still within its restore window
//      "restore_seconds_left"  whole seconds left in that window, 0 when none
//      "is_video"              content_type contains "video"
//      "discovered_text"       discovered_at as "YYYY-MM-DD HH:MM"
//  - display fields of every thread JSON (thread_json):
//      "list_href"             the image list limited to the thread
//      "created_text", "last_checked_text"  as "YYYY-MM-DD HH:MM" (null when unset)
//  - the text function "format_bytes" for any other count of bytes:
//      {{#format_bytes}}{{stats.total_size}}{{/format_bytes}}
// list_query depends on a page's filters; each page puts "list_query" into its context.
#include <string>

#include <nlohmann/json.hpp>

#include "app/models.hpp"

namespace hotami::web {

// Registers the fields and the function once per process.
// REQUIRES: called while the application is put together, before serving.
void install_template_helpers();

// "YYYY-MM-DD HH:MM" (UTC, as stored) for lists and cards.
std::string short_datetime_text(DateTime time);
nlohmann::json short_datetime_text(const std::optional<DateTime>& time);  // null when unset

// "is_video": the record's type mentions video.
bool shows_as_video(const ImageRecord& image);

// The image list limited to one thread.
std::string thread_list_href(std::int64_t thread_id);

// The display fields above for one record (what image_json adds once installed).
void add_image_display_fields(const ImageRecord& image, nlohmann::json& out);
void add_thread_display_fields(const Thread& thread, nlohmann::json& out);

}  // namespace hotami::web
