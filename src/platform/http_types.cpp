/*
 * Lookup and building helpers for the route-facing request and response types, plus URL helpers.
 * Header lookups compare names ASCII case-insensitively and take the first match, while parameter
 * lookups take the first exact-name match. The Response factories fill status, body and
 * Content-Type in one step. The URL helpers percent-decode and percent-encode text, and split
 * form-urlencoded text into ordered name/value pairs with duplicates kept.
 */
#include "platform/http_types.hpp"

#include <cctype>

namespace hotami::http {
namespace {

// Sizes are compared first, so the byte loop only runs on equal lengths. Bytes are cast to
// unsigned char before tolower so that high bytes never reach it as negative values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The match is exact and case-sensitive. With a repeated name such as "?a=1&a=2" the first value,
// "1", is returned.
std::optional<std::string> find_param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}
std::optional<std::string> Request::query_param(std::string_view name) const { return find_param(query_params, name); }
std::optional<std::string> Request::form_param(std::string_view name) const { return find_param(form_params, name); }
std::optional<std::string> Request::path_param(std::string_view name) const { return find_param(path_params, name); }

// Replaces the value of the first entry whose name matches case-insensitively and keeps that
// entry's original spelling of the name. A new entry is appended only when none matches, so a
// header set twice stays one entry.
void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", "text/html; charset=utf-8");
  return r;
}

Response Response::json(const nlohmann::json& value, int status) {
  Response r;
  r.status = status;
  // Compact output with non-ASCII left unescaped; invalid UTF-8 inside strings becomes U+FFFD
  // instead of making dump throw.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.set_header("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", std::move(content_type));
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.set_header("Location", std::move(location));
  return r;
}

HttpError::HttpError(int status) : std::runtime_error(reason_phrase(status)), status(status), detail(reason_phrase(status)) {}
// what() carries a string detail as its plain text and any other JSON value in serialised form.
HttpError::HttpError(int status, nlohmann::json d)
    : std::runtime_error(d.is_string() ? d.get<std::string>() : d.dump()), status(status), detail(std::move(d)) {}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // HttpError(status) uses this text as both its message and its detail, so an unlisted status
    // reads "Unknown".
    default: return "Unknown";
  }
}

std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // The high digit times 16 plus the low one: "%2F" gives 2*16+15 = 47, the byte "/". The
      // index then skips both digits.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Every byte outside the kept set, including each byte of a multi-byte UTF-8 character,
      // becomes "%" and two uppercase hex digits; a space (32 = 0x20) becomes "%20".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Params parse_urlencoded(std::string_view text) {
  Params out;
  std::size_t start = 0;
  // The <= lets an empty text or a trailing "&" make one more pass with an empty piece, which is
  // skipped, as are the empty pieces in "a=1&&b=2".
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    auto piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      // A piece without "=" gives a name with an empty value. "a=b=c" splits at the first "=" into
      // "a" and "b=c". Both halves are decoded after splitting, so an encoded "%3D" never splits a
      // pair.
      if (eq == std::string_view::npos) out.emplace_back(url_decode(piece), "");
      else out.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace hotami::http
