#pragma once
// Mustache templates rendered from JSON contexts, HTML-escaping by default. Templates are
// parsed once into a tree and rendered straight from the JSON values (no copy per page).
//
// Templates are files below one directory, named by their path relative to it
// ("login.html", "partials/image_cards.html"). A partial tag names a file the same way,
// with ".html" added when the name has no extension: {{> partials/header}}.
//
// Context values: objects and lists as in JSON; null and false are false for sections;
// an empty list is false; numbers and texts (even empty ones) are true; numbers print in
// decimal, true/false/null print nothing. A line that holds a rendered section tag and
// prints only blanks is dropped. Delimiter changes are not supported. Mustache cannot call functions with
// arguments, so routes put display fields into the context. Two kinds of globals reach
// every template: values (set_global) and text functions (set_function), used as a
// section whose rendered body is the argument: {{#format_bytes}}{{{size}}}{{/format_bytes}}.
// A function's result is HTML-escaped.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace hotami::http {

struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using TemplateFunction = std::function<std::string(const std::string& argument)>;

class TemplateEngine {
 public:
  explicit TemplateEngine(std::filesystem::path dir);
  ~TemplateEngine();

  const std::filesystem::path& dir() const { return dir_; }

  // Renders `name` with `context` (an object) over the globals; the context wins on
  // a clash. Throws TemplateError for a missing template or partial or bad syntax.
  std::string render(const std::string& name, const nlohmann::json& context) const;

  void set_global(const std::string& name, nlohmann::json value);
  void set_function(const std::string& name, TemplateFunction function);

  // Parsed templates are kept after their first use; this forgets them.
  void clear_cache() const;

  struct Node;  // a parsed piece of a template

 private:
  struct Compiled;
  class Renderer;
  std::shared_ptr<const Compiled> compiled(const std::string& name) const;
  std::shared_ptr<const Compiled> partial(const std::string& name) const;
  std::string read_template(const std::string& name) const;

  std::filesystem::path dir_;
  nlohmann::json globals_ = nlohmann::json::object();
  std::map<std::string, TemplateFunction> functions_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const Compiled>> cache_;
};

}  // namespace hotami::http
