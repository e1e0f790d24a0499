/*
 * Supplies the page templates with display fields that need the storage layer, plus a text
 * function for formatting byte counts. install_template_helpers passes add_image_display_fields
 * and add_thread_display_fields to the template globals, so every image and thread JSON built
 * afterwards gains these fields, and it registers "format_bytes" for template text. std::call_once
 * makes repeated installs from several route registrations harmless. Date texts come from cutting
 * format_db_datetime's output to its first 16 characters.
 */
#include "app/web/template_helpers.hpp"

#include <mutex>

#include "app/deletion.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/text_util.hpp"
#include "app/web/image_list.hpp"
#include "app/web/template_globals.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

// Wraps media_exists so that a check which throws becomes false instead of failing the page that
// is building the JSON.
bool file_exists(const std::optional<std::string>& ref) {
  try {
    return media_exists(ref);
  } catch (const std::exception&) {
    return false;  // a damaged archive holds nothing that can be shown
  }
}

}  // namespace

// Keeping 16 characters drops the seconds and anything after them from the stored text.
std::string short_datetime_text(DateTime time) { return format_db_datetime(time).substr(0, 16); }

nlohmann::json short_datetime_text(const std::optional<DateTime>& time) {
  return time ? nlohmann::json(short_datetime_text(*time)) : nlohmann::json(nullptr);
}

bool shows_as_video(const ImageRecord& image) {
  return image.content_type && image.content_type->find("video") != std::string::npos;
}

void add_image_display_fields(const ImageRecord& image, nlohmann::json& out) {
  out["size_text"] = format_bytes(image.file_size);
  out["file_exists"] = file_exists(image.file_path);
  out["can_restore_image"] = can_restore_record(image);
  out["restore_seconds_left"] = restore_remaining_seconds(image);
  out["discovered_text"] = short_datetime_text(image.discovered_at);
  out["is_video"] = shows_as_video(image);
}

std::string thread_list_href(std::int64_t thread_id) {
  ListFilters filters;
  filters.thread_id = thread_id;
  return "/" + list_query(filters);
}

void add_thread_display_fields(const Thread& thread, nlohmann::json& out) {
  out["list_href"] = thread_list_href(thread.id);
  out["created_text"] = short_datetime_text(thread.created_at);
  out["last_checked_text"] = short_datetime_text(thread.last_checked_at);
}

void install_template_helpers() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_image_fields(add_image_display_fields);
    add_thread_fields(add_thread_display_fields);
    add_template_function("format_bytes", [](const std::string& argument) {
      // The template text is trimmed and must parse as a whole number. Anything else reaches
      // format_bytes as no value, just as an unknown file_size does.
      auto size = http::parse_whole_number(trim(argument));
      return format_bytes(size ? std::optional<std::int64_t>(*size) : std::nullopt);
    });
  });
}

}  // namespace hotami::web
