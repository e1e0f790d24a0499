#pragma once
// HTTP/1.1 server on the event loop: one coroutine per connection, keep-alive, a
// time-out and a body limit per request, file bodies streamed in chunks, HEAD answered
// like GET without a body, one access-log line per request, graceful stop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami::http {

using RequestHandler = std::function<Task<Response>(Request&)>;

struct ServerOptions {
  // Longest wait for a request to arrive (also between keep-alive requests) or for the
  // client to take one piece of an answer.
  std::chrono::seconds timeout{60};
  std::size_t body_limit = 64 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  std::size_t file_chunk_size = 256 * 1024;
  std::string access_logger = "http.access";
};

class HttpServer {
 public:
  HttpServer(asio::io_context& loop, RequestHandler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Throws std::system_error when the address cannot be bound.
  void listen(const std::string& host, int port);
  // The bound port (useful after listening on port 0).
  int port() const;
  // Starts accepting. REQUIRES: listen() succeeded.
  void start();
  // Stops accepting and closes idle connections; answers being sent are finished,
  // then their connections close. `on_idle` runs once no connection is left.
  // REQUIRES: called on the loop.
  void stop(std::function<void()> on_idle = {});

  std::size_t open_connections() const;

  struct Impl;  // implementation detail, shared with the connection coroutines

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hotami::http
