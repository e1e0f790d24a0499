#pragma once
// Test helpers for the web layer: a small blocking HTTP client over real sockets, a
// fixture that runs the real server on a free loopback port, and a way to run one
// coroutine to its end.
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"
#include "test_env.hpp"

namespace hotami::testing {

struct ClientResponse {
  int status = 0;
  http::Params headers;
  std::string body;

  std::string header(std::string_view name) const;  // "" when absent
  std::vector<std::string> headers_named(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request per connection; keeps the "session" cookie it is given, as a browser would.
class WebClient {
 public:
  explicit WebClient(int port) : port_(port) {}

  ClientResponse get(const std::string& target, http::Params headers = {});
  ClientResponse post_form(const std::string& target, const http::Params& fields, http::Params headers = {});
  ClientResponse request(const std::string& method, const std::string& target, http::Params headers, std::string body);

  // Logs in with the configured credentials; the session cookie is kept.
  ClientResponse login();

  std::string session_cookie;  // value of the "session" cookie, "" when none

 private:
  int port_;
};

// Sends raw bytes on one connection and reads until the server closes it.
std::string send_raw(int port, const std::string& bytes);

// Runs a coroutine on the event loop until it finishes.
template <class T>
T run_sync(Task<T> task) {
  auto& loop = event_loop();
  loop.restart();
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  while (!result && !error) loop.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The real server (run_server) on its own thread, against the test's application
// directory with the templates and static files of the source tree.
class WebServerTest : public AppDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start_server();
  void stop_server();
  std::string log_text() const;

  int port_ = 0;
  std::thread server_thread_;
  std::exception_ptr server_error_;
  std::atomic<bool> server_failed_{false};
};

}  // namespace hotami::testing
