#pragma once
// The page templates of the web interface and the helper that renders one as an answer.
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/web/list_cache.hpp"
#include "platform/http_types.hpp"
#include "platform/templates.hpp"

namespace hotami::web {

// The directory of the interface's own files ("templates", "static"): BASE_DIR/app/web/<name>,
// or the one beside the executable when BASE_DIR has none (a data directory set apart
// with HOTAMI_BASE_DIR).
std::filesystem::path web_resource_dir(const std::string& name);

// The engine on web_resource_dir("templates") with the template globals installed.
// REQUIRES: called on the event loop (or before serving).
http::TemplateEngine& templates();

// Drops the engine so the next use reads the templates and globals afresh.
void reset_templates();

// Renders `name` as an HTML answer. Besides `context` every page receives "request"
// (method, path, query, url, query_params) and "current_user" (the logged-in name or null).
http::Response render_page(const http::Request& request, const std::string& name, nlohmann::json context,
                           int status = 200);
// The same page as text.
std::string render_page_text(const http::Request& request, const std::string& name, nlohmann::json context);

// The page for this address and reader as `render` made it, while nothing has been
// written since (see list_cache.hpp); `render` is called when there is none.
http::Response cached_page_response(const http::Request& request, const std::function<CachedPage()>& render);

}  // namespace hotami::web
