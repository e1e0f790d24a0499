/*
 * Renders the interface's templates through one engine kept in a function-local slot. templates()
 * rebuilds that engine, with the globals installed, whenever the template directory it resolves
 * differs from the engine's own. render_page_text adds the request and the current user to the
 * context before rendering. cached_page_response keys the list cache by the request target and the
 * reader.
 */
#include "app/web/pages.hpp"

#include <memory>

#include "app/paths.hpp"
#include "app/web/auth.hpp"
#include "app/web/template_globals.hpp"

namespace hotami::web {
namespace {

std::unique_ptr<http::TemplateEngine>& engine_slot() {
  static std::unique_ptr<http::TemplateEngine> engine;
  return engine;
}

nlohmann::json request_context(const http::Request& request) {
  nlohmann::json params = nlohmann::json::object();
  // Only the first value of a repeated query parameter reaches the templates, because later ones
  // find the key already set.
  for (const auto& [key, value] : request.query_params)
    if (!params.contains(key)) params[key] = value;
  return {{"method", request.method},
          {"path", request.path},
          {"query", request.query},
          {"url", request.target},
          {"query_params", std::move(params)}};
}

}  // namespace

std::filesystem::path web_resource_dir(const std::string& name) {
  auto dir = paths().base_dir / "app" / "web" / name;
  std::error_code ec;
  // The error_code keeps is_directory from throwing; when neither directory exists, the BASE_DIR
  // path is still returned.
  if (std::filesystem::is_directory(dir, ec)) return dir;
  auto beside = executable_dir() / "app" / "web" / name;
  return std::filesystem::is_directory(beside, ec) ? beside : dir;
}

http::TemplateEngine& templates() {
  auto& slot = engine_slot();
  auto dir = web_resource_dir("templates");
  if (!slot || slot->dir() != dir) {
    slot = std::make_unique<http::TemplateEngine>(dir);
    install_template_globals(*slot);
  }
  return *slot;
}

void reset_templates() { engine_slot().reset(); }

std::string render_page_text(const http::Request& request, const std::string& name, nlohmann::json context) {
  if (!context.is_object()) context = nlohmann::json::object();
  context["request"] = request_context(request);
  auto user = get_current_user(request);
  context["current_user"] = user ? nlohmann::json(*user) : nlohmann::json(nullptr);
  return templates().render(name, context);
}

http::Response render_page(const http::Request& request, const std::string& name, nlohmann::json context, int status) {
  return http::Response::html(render_page_text(request, name, std::move(context)), status);
}

http::Response cached_page_response(const http::Request& request, const std::function<CachedPage()>& render) {
  // The unit separator keeps the address and the user name apart, so two readers of one address
  // get separate entries; with no user, the key ends in the separator.
  auto key = request.target + '\x1f' + get_current_user(request).value_or("");
  return http::Response::html(cached_page(key, render)->body);
}

}  // namespace hotami::web
