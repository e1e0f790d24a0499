#pragma once
// The one-user login: credentials from the configuration, the user name kept in the
// signed-cookie session.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace hotami::web {

inline constexpr std::string_view SESSION_KEY = "session_user";

// Raised by require_login; answered with a 303 redirect to "/login" on every route.
struct NotAuthenticated : std::exception {
  const char* what() const noexcept override { return "not authenticated"; }
};

// Exact, case-sensitive comparison with auth.username and auth.password, in time
// independent of the submitted values.
bool authenticate(std::string_view username, std::string_view password);

// The logged-in user name, or nothing.
std::optional<std::string> get_current_user(const http::Request& request);

// The logged-in user name; throws NotAuthenticated when there is none (absent or empty).
std::string require_login(const http::Request& request);

}  // namespace hotami::web
