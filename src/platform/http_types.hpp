#pragma once
// Requests and responses as the routes see them, independent of the HTTP library.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hotami::http {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: "/images?status=...".
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query string without "?"
  Params headers;      // names as received
  std::string body;
  Params path_params;   // filled by the router: {"thread_id", "12"}
  Params query_params;  // decoded
  Params form_params;   // decoded (application/x-www-form-urlencoded or multipart text fields)
  // The signed-cookie session's data (a JSON object); routes change it in place.
  nlohmann::json session = nlohmann::json::object();

  // Case-insensitive header lookup; "" when absent.
  std::string header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> form_param(std::string_view name) const;
  std::optional<std::string> path_param(std::string_view name) const;
};

// A byte range of a file, sent without loading it whole.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Params headers;  // Content-Type and the like; Content-Length is set by the server
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of body

  void set_header(std::string name, std::string value);
  std::string header(std::string_view name) const;

  static Response html(std::string body, int status = 200);
  static Response json(const nlohmann::json& value, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response redirect(std::string location, int status = 303);
};

// An HTTP error a route raises: a status and a detail (any JSON value; a text usually).
// Without a detail the standard reason phrase of the status is used.
struct HttpError : std::runtime_error {
  explicit HttpError(int status);
  HttpError(int status, nlohmann::json detail);
  int status;
  nlohmann::json detail;
};

// The standard reason phrase of a status ("Not Found").
std::string reason_phrase(int status);

std::string url_decode(std::string_view text, bool plus_as_space = true);
std::string url_encode(std::string_view text);  // component encoding (RFC 3986 unreserved kept)
Params parse_urlencoded(std::string_view text);

}  // namespace hotami::http
