/*
 * Checks the single configured login and reads the logged-in user name from the request's session
 * object.
 */
#include "app/web/auth.hpp"

#include "app/config.hpp"
#include "platform/cookie_session.hpp"

namespace hotami::web {

bool authenticate(std::string_view username, std::string_view password) {
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = http::constant_time_equal(username, config_string("auth.username"));
  const bool password_ok = http::constant_time_equal(password, config_string("auth.password"));
  return user_ok && password_ok;
}

std::optional<std::string> get_current_user(const http::Request& request) {
  const auto& session = request.session;
  // A session that is not a JSON object, or whose user entry is missing or not a string, means no
  // user.
  if (!session.is_object()) return std::nullopt;
  auto it = session.find(std::string(SESSION_KEY));
  if (it == session.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string require_login(const http::Request& request) {
  auto user = get_current_user(request);
  // An empty user name counts as logged out, just like a missing one.
  if (!user || user->empty()) throw NotAuthenticated{};
  return *user;
}

}  // namespace hotami::web
