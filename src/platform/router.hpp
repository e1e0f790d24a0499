#pragma once
// The router: a function from request to response, testable without sockets.
//
// Routes are a method and a path pattern such as "/threads/{thread_id}/toggle". A
// parameter in braces matches one path segment and must be a whole number; write
// "{name:str}" for a text segment. Unknown paths raise HttpError 404, a known path
// with another method HttpError 405, a malformed path parameter ValidationError (422)
// before the handler runs. HEAD is routed like GET (the server drops the body).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami::http {

using Handler = std::function<Task<Response>(Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::invalid_argument for a malformed pattern.
  void add(std::string method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler) { add("POST", pattern, std::move(handler)); }

  // Serves the files below `dir` under `prefix` ("/static/"), without login, with a
  // media type from the file extension. Paths that leave `dir` are not found.
  void static_files(std::string prefix, std::filesystem::path dir);

  // Fills the request's path, query and form parameters and runs the matching handler.
  // Throws HttpError (404, 405), ValidationError, or whatever the handler throws.
  Task<Response> dispatch(Request& request) const;

  // The methods that some route accepts for `path` (empty when no route matches).
  std::vector<std::string> allowed_methods(std::string_view path) const;

 private:
  struct Route;
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::filesystem::path>> static_dirs_;
};

// Media type for a file name by its extension ("app.css" -> "text/css; charset=utf-8").
std::string media_type_for(const std::filesystem::path& file);

// Parses an application/x-www-form-urlencoded or multipart/form-data body into its
// text fields (multipart parts that carry a file name are left out). Other content
// types give no fields.
Params parse_form_body(std::string_view content_type, std::string_view body);

}  // namespace hotami::http
