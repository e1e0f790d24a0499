#pragma once
// Outbound HTTP: GET and HEAD driven by the event loop, so a request suspends only the
// coroutine that awaits it. One HttpClient serves one operation (a thread fetch, a
// download): its requests share connections and cookies, and everything is released
// when the client is destroyed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami::http {

enum class Method { get, head };

// Why a request produced no response.
enum class ClientFailure {
  timeout,             // no progress within the time-out (connecting, sending or waiting for data)
  connect,             // could not resolve or connect
  tls,                 // handshake or certificate failure
  too_many_redirects,  // more than the redirect limit
  protocol,            // malformed answer, connection cut mid-answer
  other,
};

// A request that ended without a final response; the message names the URL and the cause.
struct ClientError : std::runtime_error {
  ClientError(ClientFailure failure, std::string url, const std::string& message);
  ClientFailure failure;
  std::string url;
};

// A final status outside 200..299 where the caller requires success.
struct StatusError : std::runtime_error {
  StatusError(int status, std::string url);
  int status;
  std::string url;
};

struct ClientOptions {
  // Applied to each phase of a request separately, never to the whole request.
  std::chrono::duration<double> timeout{180.0};
  int max_redirects = 20;
};

struct FetchOptions {
  Params headers;  // sent as given (the User-Agent among them)
  // Stop receiving as soon as the body exceeds this many bytes.
  std::optional<std::size_t> max_body;
};

struct FetchResult {
  int status = 0;
  std::string url;        // as requested
  std::string final_url;  // after redirects
  Params headers;         // of the final response, names as received
  std::string body;       // raw bytes (empty for HEAD)
  // The body outgrew FetchOptions::max_body; `body` then holds only what came first.
  bool body_limit_exceeded = false;

  bool ok() const { return status >= 200 && status <= 299; }
  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  std::string content_type() const { return header("Content-Type"); }
  // The body decoded by the charset of Content-Type (UTF-8 when none is named);
  // undecodable bytes become U+FFFD.
  std::string text() const;
  // Throws StatusError unless ok().
  const FetchResult& raise_for_status() const;
};

class HttpClient {
 public:
  // REQUIRES: constructed and used on the event loop's thread.
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws ClientError when no final response arrives. Any final status is a result.
  Task<FetchResult> fetch(Method method, std::string url, FetchOptions options = {});
  Task<FetchResult> get(std::string url, FetchOptions options = {});
  Task<FetchResult> head(std::string url, FetchOptions options = {});

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Where "host:port" pairs are sent instead of their real address, as
// "host:port:connect-host:connect-port" entries. Read from HOTAMI_CONNECT_TO
// (comma-separated) at the first request; tests may replace it in-process.
void test_set_connect_to(std::vector<std::string> entries);
// A PEM file of extra certificate authorities trusted besides the system's; read from
// HOTAMI_CA_BUNDLE at the first request; tests may replace it in-process ("" for none).
void test_set_extra_ca_file(std::string path);

}  // namespace hotami::http
