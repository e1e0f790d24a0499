/*
 * Keeps a process-wide registry of extra thread fields, image fields and template functions that
 * other areas add. thread_json and image_json first build a record's columns, then run each
 * registered field function in registration order, so a later one can overwrite an earlier or
 * built-in key. install_template_globals copies the registry's functions into an engine at the
 * time it is called, so functions added afterwards reach only engines built later.
 * test_reset_template_globals replaces the whole registry.
 */
#include "app/web/template_globals.hpp"

#include <vector>

namespace hotami::web {
namespace {

struct Registry {
  std::vector<ThreadFields> thread_fields;
  std::vector<ImageFields> image_fields;
  std::map<std::string, http::TemplateFunction> functions;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Unset optionals become JSON null; date-times become ISO text through format_iso_datetime.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json opt(const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json opt(const std::optional<DateTime>& v) {
  return v ? nlohmann::json(format_iso_datetime(*v)) : nlohmann::json(nullptr);
}

}  // namespace

// The transparent comparator lets thread_board_label look up a string_view without building a
// std::string first.
const std::map<std::string, std::string, std::less<>> THREAD_BOARD_LABELS = {
    {"5chan_jp", "5chan"}, {"5ch", "5ch"},        {"legmemory", "legmemory"}, {"peta2", "peta2"},
    {"direct", "単体取得"}, {"generic", "その他"}, {"recovered", "復元"},
};

std::string thread_board_label(std::string_view board_type) {
  auto it = THREAD_BOARD_LABELS.find(board_type);
  return it != THREAD_BOARD_LABELS.end() ? it->second : std::string(board_type);
}

std::string thread_display_title(const Thread& thread) {
  // The direct board type gets its fixed label before the title is consulted, and an empty title
  // is treated like a missing one.
  if (thread.board_type == "direct") return "単体取得（URL直接）";
  if (thread.title && !thread.title->empty()) return *thread.title;
  return "(タイトル未取得)";
}

void add_thread_fields(ThreadFields fields) { registry().thread_fields.push_back(std::move(fields)); }
void add_image_fields(ImageFields fields) { registry().image_fields.push_back(std::move(fields)); }

nlohmann::json thread_json(const Thread& t) {
  nlohmann::json j = {
      {"id", t.id},
      {"url", t.url},
      {"title", opt(t.title)},
      {"board_type", t.board_type},
      {"last_res_no", t.last_res_no},
      {"full_scan_done", t.full_scan_done},
      {"enabled", t.enabled},
      {"fast_mode", t.fast_mode},
      {"last_checked_at", opt(t.last_checked_at)},
      {"created_at", format_iso_datetime(t.created_at)},
      {"display_title", thread_display_title(t)},
      {"board_label", thread_board_label(t.board_type)},
      {"is_legmemory", t.board_type == "legmemory"},
  };
  // Each registered field function runs after the built-in keys, so it may add keys or replace
  // them.
  for (const auto& fields : registry().thread_fields) fields(t, j);
  return j;
}

nlohmann::json image_json(const ImageRecord& r) {
  nlohmann::json j = {
      {"id", r.id},
      {"thread_id", r.thread_id},
      {"res_no", r.res_no},
      {"res_url", r.res_url},
      {"post_body", opt(r.post_body)},
      {"post_datetime", opt(r.post_datetime)},
      {"image_url", r.image_url},
      {"discovered_at", format_iso_datetime(r.discovered_at)},
      {"saved_at", opt(r.saved_at)},
      {"file_path", opt(r.file_path)},
      {"thumb_path", opt(r.thumb_path)},
      {"file_size", opt(r.file_size)},
      {"content_type", opt(r.content_type)},
      {"file_hash", opt(r.file_hash)},
      {"status", name_of(r.status)},
      {"status_label", label_of(r.status)},
      {"save_status", name_of(r.save_status)},
      {"save_status_label", label_of(r.save_status)},
      {"error_message", opt(r.error_message)},
      {"http_status", opt(r.http_status)},
      {"is_rare", r.is_rare},
      {"source_checked_at", opt(r.source_checked_at)},
      {"deleted_at", opt(r.deleted_at)},
  };
  for (const auto& fields : registry().image_fields) fields(r, j);
  return j;
}

void add_template_function(const std::string& name, http::TemplateFunction function) {
  registry().functions[name] = std::move(function);
}

void install_template_globals(http::TemplateEngine& engine) {
  engine.set_global("app_title", "ほたみ画像収集クローラー");
  engine.set_function("thread_board_label", [](const std::string& board_type) { return thread_board_label(board_type); });
  // Registered functions are set after the built-in thread_board_label, in the map's name order.
  for (const auto& [name, function] : registry().functions) engine.set_function(name, function);
}

// Assigning a fresh Registry drops all registered fields and functions at once.
void test_reset_template_globals() { registry() = Registry{}; }

}  // namespace hotami::web
