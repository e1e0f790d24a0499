/*
 * Matches requests first against static-file prefixes, then against registered routes, and fills
 * the request's query, path and form parameters before awaiting the chosen handler. add parses
 * each pattern once into literal and parameter segments; dispatch and allowed_methods compare a
 * request path with those segments by count and by literal text, with any non-empty segment
 * satisfying a parameter. Routes are tried in the order added, and the first whose path and method
 * fit wins. Form bodies are decoded here from URL-encoded or multipart content, with multipart
 * header values read through header_param.
 */
#include "platform/router.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/params.hpp"

namespace hotami::http {

// One registered route: its method, the pattern's segments in path order, and the handler; a
// request path must have exactly as many segments to match.
struct Router::Route {
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool is_param = false;
    // Meaningful only when is_param is set; true unless the pattern says :str.
    bool is_int = false;
  };
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
};

namespace {

// Drops one leading slash and splits on every slash, keeping empty segments: "/a//b/" gives a,
// empty, b, empty, and "/" gives one empty segment. Patterns and request paths share this split,
// so a trailing slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of `key=` among the ";"-separated parameters of a header value, unquoted.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  const auto n = value.size();
  while (pos < n) {
    // A parameter name ends at '=' or ';'. For form-data; name="title"; filename="a.png" the bare
    // first word is skipped and key name yields title. Names are lowercased before comparing, so
    // key must be lower case.
    auto name_end = value.find_first_of("=;", pos);
    auto name = lower(trim(value.substr(pos, name_end == std::string_view::npos ? std::string_view::npos : name_end - pos)));
    // Trailing text with neither '=' nor ';' ends the scan.
    if (name_end == std::string_view::npos) break;
    pos = name_end + 1;
    if (value[name_end] == ';') continue;  // a bare word such as "form-data"
    while (pos < n && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    std::string param;
    if (pos < n && value[pos] == '"') {
      // Browsers write a quote inside a field name as %22, so the next quote ends the value.
      for (++pos; pos < n && value[pos] != '"'; ++pos) param += value[pos];
      // Anything after the closing quote up to the next ';' is dropped.
      pos = value.find(';', pos);
      pos = pos == std::string_view::npos ? n : pos + 1;
    } else {
      auto semi = value.find(';', pos);
      param = std::string(trim(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos)));
      pos = semi == std::string_view::npos ? n : semi + 1;
    }
    if (name == key) return param;
  }
  return std::nullopt;
}

// Walks the body delimiter by delimiter: after each "--boundary" come the part's headers up to a
// blank line, then its content up to CRLF plus the next delimiter, which is not part of the
// content. Without a closing delimiter, parsing stops after the last complete part.
Params parse_multipart(std::string_view boundary, std::string_view body) {
  Params out;
  if (boundary.empty()) return out;
  const std::string delimiter = "--" + std::string(boundary);
  auto pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) break;
    auto headers = body.substr(pos, header_end - pos);
    auto content_start = header_end + 4;
    auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) break;
    auto content = body.substr(content_start, next - content_start);

    std::optional<std::string> name;
    bool is_file = false;
    std::size_t line_start = 0;
    // Reads the part's header lines; when several Content-Disposition lines appear, the last one
    // sets the name and file flag.
    while (line_start <= headers.size()) {
      auto line_end = headers.find("\r\n", line_start);
      auto line = headers.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "content-disposition") {
        auto value = line.substr(colon + 1);
        name = header_param(value, "name");
        is_file = header_param(value, "filename").has_value();
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    // Parts without a name, and parts carrying a file name, add no field.
    if (name && !is_file) out.emplace_back(*name, std::string(content));
    // Stepping past only the CRLF leaves pos on the next delimiter, which the loop head then
    // skips.
    pos = next + 2;
  }
  return out;
}

// Rejects empty and absolute paths and any with a . or .. component; the request path "/static/"
// leaves an empty rel and so ends in 404.
bool is_safe_relative(const std::filesystem::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  Route route;
  route.method = std::move(method);
  route.handler = std::move(handler);
  for (auto segment : split_path(pattern)) {
    Route::Segment s;
    // "{thread_id}" is an integer parameter, as is "{id:int}"; "{q:str}" is text, and any other
    // type after the colon is refused.
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      auto inner = segment.substr(1, segment.size() - 2);
      s.is_param = true;
      s.is_int = true;
      if (auto colon = inner.find(':'); colon != std::string_view::npos) {
        auto type = inner.substr(colon + 1);
        if (type == "str") s.is_int = false;
        else if (type != "int") throw std::invalid_argument("unknown parameter type in " + std::string(pattern));
        inner = inner.substr(0, colon);
      }
      if (inner.empty()) throw std::invalid_argument("empty parameter name in " + std::string(pattern));
      s.text = std::string(inner);
    } else {
      // Braces anywhere else, as in "/a{b}c", are refused rather than taken literally.
      if (segment.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("a parameter must fill a whole segment: " + std::string(pattern));
      s.text = std::string(segment);
    }
    route.segments.push_back(std::move(s));
  }
  routes_.push_back(std::move(route));
}

void Router::static_files(std::string prefix, std::filesystem::path dir) {
  // The trailing slash makes "/static" match only paths below "/static/", not "/staticfoo".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  static_dirs_.emplace_back(std::move(prefix), std::move(dir));
}

// Uses the same segment test as dispatch; each method appears once, and a matching static prefix
// adds GET and HEAD.
std::vector<std::string> Router::allowed_methods(std::string_view path) const {
  std::vector<std::string> out;
  auto parts = split_path(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < parts.size() && match; ++i)
      match = route.segments[i].is_param ? !parts[i].empty() : route.segments[i].text == parts[i];
    if (match && std::find(out.begin(), out.end(), route.method) == out.end()) out.push_back(route.method);
  }
  for (const auto& [prefix, dir] : static_dirs_)
    if (path.starts_with(prefix))
      for (const char* m : {"GET", "HEAD"})
        if (std::find(out.begin(), out.end(), m) == out.end()) out.emplace_back(m);
  return out;
}

Task<Response> Router::dispatch(Request& request) const {
  // Parameters the caller already filled in are kept; parsing happens only when they are empty.
  if (request.query_params.empty() && !request.query.empty()) request.query_params = parse_urlencoded(request.query);
  const bool is_get = request.method == "GET" || request.method == "HEAD";

  // Static prefixes are checked before routes, so a route under a static prefix is never reached,
  // and any method but GET or HEAD there gets 405.
  for (const auto& [prefix, dir] : static_dirs_) {
    if (!request.path.starts_with(prefix)) continue;
    if (!is_get) throw HttpError(405);
    std::filesystem::path rel(request.path.substr(prefix.size()));
    std::error_code ec;
    auto file = dir / rel;
    if (!is_safe_relative(rel) || !std::filesystem::is_regular_file(file, ec)) throw HttpError(404);
    auto size = std::filesystem::file_size(file, ec);
    if (ec) throw HttpError(404);
    Response response;
    response.set_header("Content-Type", media_type_for(file));
    response.file = FileBody{file, 0, size};
    co_return response;
  }

  auto parts = split_path(request.path);
  const Route* found = nullptr;
  bool path_known = false;
  // path_known records that some route fits the path even if its method differs, which turns 404
  // into 405. A HEAD request takes the first route for the path whose method is HEAD or GET.
  for (const auto& route : routes_) {
    if (route.segments.size() != parts.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < parts.size() && match; ++i)
      match = route.segments[i].is_param ? !parts[i].empty() : route.segments[i].text == parts[i];
    if (!match) continue;
    path_known = true;
    if (route.method == request.method || (request.method == "HEAD" && route.method == "GET")) {
      found = &route;
      break;
    }
  }
  if (!found) throw HttpError(path_known ? 405 : 404);

  request.path_params.clear();
  nlohmann::json errors = nlohmann::json::array();
  // Every path parameter is recorded, and all integer failures are collected so one
  // ValidationError lists them; "/threads/x/toggle" gives one entry naming thread_id with the
  // value x.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& segment = found->segments[i];
    if (!segment.is_param) continue;
    request.path_params.emplace_back(segment.text, std::string(parts[i]));
    if (segment.is_int && !parse_whole_number(parts[i]))
      errors.push_back(validation_error_entry(ParamSource::PATH, segment.text,
                                              "Input should be a valid integer, unable to parse string as an integer",
                                              "int_parsing", std::string(parts[i])));
  }
  if (!errors.empty()) throw ValidationError(std::move(errors));

  // Form fields are parsed only after routing and validation succeed, and only when the caller has
  // not supplied them.
  if (request.form_params.empty() && !request.body.empty())
    request.form_params = parse_form_body(request.header("Content-Type"), request.body);
  co_return co_await found->handler(request);
}

std::string media_type_for(const std::filesystem::path& file) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
  };
  // The extension, dot included, is lowercased, so "PHOTO.JPG" maps to image/jpeg; no match gives
  // application/octet-stream.
  auto ext = lower(file.extension().string());
  for (const auto& [e, type] : TYPES)
    if (ext == e) return type;
  return "application/octet-stream";
}

Params parse_form_body(std::string_view content_type, std::string_view body) {
  auto semi = content_type.find(';');
  // Only the media type before the first ';' decides the format, compared case-insensitively.
  auto type = lower(trim(content_type.substr(0, semi)));
  if (type == "application/x-www-form-urlencoded") return parse_urlencoded(body);
  if (type == "multipart/form-data") {
    auto boundary = header_param(content_type, "boundary");
    // A missing boundary becomes empty, which parse_multipart answers with no fields.
    return parse_multipart(boundary ? *boundary : "", body);
  }
  return {};
}

}  // namespace hotami::http
