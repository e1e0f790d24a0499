#pragma once
// A local fake of the boards and media hosts for tests: plain HTTP or HTTPS (with a test
// CA made at test time) on a loopback port, serving replies by host and path, counting
// every request. It runs on its own thread with its own event loop.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hotami::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/html; charset=utf-8"}};
  // Waits before the answer starts.
  std::chrono::milliseconds delay{0};
  // Sends the body in pieces of chunk_size with chunk_delay before each piece.
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Announces a longer body than is sent, then closes the connection.
  bool cut_short = false;

  static FakeReply html(std::string body, int status = 200);
  static FakeReply bytes(std::string body, std::string content_type, int status = 200);
  static FakeReply redirect(std::string location, int status = 302);
  static FakeReply status_only(int status);
};

// One request as the server received it.
struct SeenRequest {
  std::string method;
  std::string host;    // the Host header without port
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

// Test CA and a server certificate for the site hosts, made once per machine user with
// the openssl command and reused by later runs.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
const TestCertificates& test_certificates();

class FakeServer {
 public:
  enum class Scheme { http, https };

  explicit FakeServer(Scheme scheme = Scheme::http);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https for a TLS server).
  std::string url(const std::string& path = "/") const;
  // "host:<port>:127.0.0.1:<port>", the connect-to entry that sends `host` here; the
  // real port defaults to the scheme's standard one.
  std::string connect_to_entry(const std::string& host, int real_port = 0) const;

  // Serves `reply` for a path with its query ("/a?page=5") on any host, or on one host.
  // A reply set for a method ("HEAD") wins over one for every method ("").
  void serve(const std::string& target, FakeReply reply);
  void serve_on(const std::string& host, const std::string& target, FakeReply reply);
  void serve_method(const std::string& method, const std::string& host, const std::string& target, FakeReply reply);
  // Serves a fixture file from tests/fixtures with a content type.
  void serve_fixture(const std::string& host, const std::string& target, const std::string& fixture,
                     const std::string& content_type = "text/html; charset=utf-8");

  // Requests seen so far with this method and target (on any host when host is "").
  int count(const std::string& method, const std::string& target, const std::string& host = "") const;
  int total_requests() const;
  int connections_accepted() const;
  std::vector<SeenRequest> requests() const;
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> request_lines() const;
  void clear_log();

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
  Scheme scheme_;
};

}  // namespace hotami::testing
