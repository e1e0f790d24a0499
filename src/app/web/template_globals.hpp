#pragma once
// What every page template can use besides its own context: board labels, thread
// titles, and the display fields that routes attach to records.
//
// Mustache calls no functions with arguments, so the template helpers reach pages in
// two ways:
//  - text functions of one argument, used as a section around the argument
//    ({{#thread_board_label}}{{{board_type}}}{{/thread_board_label}}), registered with
//    add_template_function (format_bytes, say);
//  - display fields that thread_json/image_json add to a record's JSON: built-in ones
//    here ("display_title", "board_label", "status_label", ...) and those other areas
//    register with add_thread_fields/add_image_fields ("file_exists", "can_restore",
//    "restore_seconds_left", "size_text", ...). list_query depends on a page's filters,
//    so a page puts its result into its own context.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models.hpp"
#include "platform/templates.hpp"

namespace hotami::web {

extern const std::map<std::string, std::string, std::less<>> THREAD_BOARD_LABELS;

// The label of a board type, or the board type itself when it has none ("futaba").
std::string thread_board_label(std::string_view board_type);

// "単体取得（URL直接）" for the direct-fetch thread, else the title, else "(タイトル未取得)".
std::string thread_display_title(const Thread& thread);

using ThreadFields = std::function<void(const Thread&, nlohmann::json&)>;
using ImageFields = std::function<void(const ImageRecord&, nlohmann::json&)>;

// Registers fields for every thread_json / image_json from now on.
// REQUIRES: called while the application is put together, before serving.
void add_thread_fields(ThreadFields fields);
void add_image_fields(ImageFields fields);

// A record's columns (date-times as ISO text, null when unset) plus its display fields.
nlohmann::json thread_json(const Thread& thread);
nlohmann::json image_json(const ImageRecord& image);

// Registers a text function for every template (see above).
void add_template_function(const std::string& name, http::TemplateFunction function);

// Puts the globals (title, text functions) into an engine.
void install_template_globals(http::TemplateEngine& engine);

// Forgets registered fields and functions (tests).
void test_reset_template_globals();

}  // namespace hotami::web
