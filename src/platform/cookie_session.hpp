#pragma once
// Session data carried by a signed cookie.
//
// Cookie value: base64url(JSON data) "." decimal Unix time of signing "." base64url(
// HMAC-SHA256(key, data "." time)). A cookie that fails to verify, is malformed or is
// older than the maximum age reads as an empty session, never as an error.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hotami::http {

inline constexpr std::string_view SESSION_COOKIE_NAME = "session";
inline constexpr std::chrono::seconds SESSION_MAX_AGE{604800};  // seven days

class CookieSession {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` defaults to the system clock; tests pass an injectable one.
  explicit CookieSession(std::string secret_key, Clock now = {});

  // The session data (a JSON object) from a request's Cookie header; an empty
  // object when the cookie is absent or not valid.
  nlohmann::json load(std::string_view cookie_header) const;
  // Whether the Cookie header carries a session cookie that verifies.
  bool has_valid_cookie(std::string_view cookie_header) const;

  // The cookie value for `data` signed now.
  std::string sign(const nlohmann::json& data) const;

  // The Set-Cookie header value for an answer: a fresh cookie while the session holds
  // data, an expired one when a valid cookie came in and the session is now empty,
  // else nothing.
  std::optional<std::string> set_cookie_header(const nlohmann::json& data, bool request_had_session) const;

 private:
  std::optional<nlohmann::json> verify(std::string_view value) const;
  std::string signature(std::string_view payload) const;

  std::string key_;
  Clock now_;
};

// The value of cookie `name` in a Cookie request header, if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// Equality that takes the same time whatever the contents (for secrets).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace hotami::http
