/*
 * Implements the blocking test client and the server fixture that the header declares. Each
 * WebClient request opens a new loopback connection, writes one HTTP/1.1 request with Connection:
 * close, and reads the whole answer with Beast. It then updates session_cookie from any Set-Cookie
 * headers, so a login() followed by get() carries the session the way a browser would. send_raw
 * skips HTTP framing and returns every byte the server sends until it closes. WebServerTest copies
 * the source tree's templates and static files in SetUp, start_server must run before any request,
 * and TearDown stops the server thread before the base fixture's teardown runs.
 */
#include "web_client.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/config.hpp"
#include "app/paths.hpp"
#include "server_entry.hpp"

namespace hotami::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Names are compared case-insensitively and the first match wins, so with duplicate headers only
// the earliest value is returned.
std::string ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return "";
}

// Collects every value whose name matches case-insensitively, in received order; headers such as
// Set-Cookie can repeat.
std::vector<std::string> ClientResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) out.push_back(v);
  return out;
}

// Does one full exchange on a fresh connection: connect, write, read, record the cookie, shut
// down. Connect, write and read use the throwing Beast/Asio overloads, so a failure reaches the
// test as an exception.
ClientResponse WebClient::request(const std::string& method, const std::string& target, http::Params headers,
                                  std::string body) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  // 11 is Beast's encoding of HTTP/1.1.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  // Asking the server to close ends each exchange at once, since a connection is never reused.
  req.set(bhttp::field::connection, "close");
  // insert appends, so a caller header named like one set above is sent as an extra field rather
  // than replacing it.
  for (const auto& [k, v] : headers) req.insert(k, v);
  // The stored cookie goes out on every request, and set removes any Cookie field a caller passed.
  if (!session_cookie.empty()) req.set(bhttp::field::cookie, "session=" + session_cookie);
  req.body() = std::move(body);
  // prepare_payload sets Content-Length, 0 for an empty body, for methods with a body; GET and
  // HEAD go out without it.
  if (method != "GET" && method != "HEAD") req.prepare_payload();
  bhttp::write(stream, req);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's body limit to 1 GiB so large file answers are read whole rather than
  // failing at Beast's default limit.
  parser.body_limit(1024 * 1024 * 1024);
  // A HEAD answer has a Content-Length but no body; skip(true) keeps the parser from waiting for
  // those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(stream, buffer, parser);
  auto& res = parser.get();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  // Headers are copied in received order, duplicates included.
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  // Only cookies named session are tracked, and with several the last one wins. For 'session=abc;
  // Path=/', find(';') is 11, so the length is 11 - 8 = 3 and the value is abc. Without a ';' find
  // returns npos and substr takes the rest of the string.
  for (const auto& set_cookie : out.headers_named("Set-Cookie")) {
    if (!set_cookie.starts_with("session=")) continue;
    auto value = set_cookie.substr(8, set_cookie.find(';') - 8);
    // Max-Age=0 empties the stored value, as a browser drops an expired cookie.
    session_cookie = set_cookie.find("Max-Age=0") != std::string::npos ? "" : value;
  }
  beast::error_code ec;
  // Shutdown errors, such as the peer having already closed, are absorbed by ec.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

ClientResponse WebClient::get(const std::string& target, http::Params headers) {
  return request("GET", target, std::move(headers), "");
}

ClientResponse WebClient::post_form(const std::string& target, const http::Params& fields, http::Params headers) {
  std::string body;
  // Each field is URL-encoded and the pairs are joined with '&' in the given order, e.g.
  // {{a,1},{b,2}} becomes a=1&b=2.
  for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + http::url_encode(k) + "=" + http::url_encode(v);
  // The form type is appended after the caller's headers, so a caller Content-Type is sent
  // alongside it rather than replaced.
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return request("POST", target, std::move(headers), std::move(body));
}

ClientResponse WebClient::login() {
  // Credentials are read from the loaded configuration at call time. A successful login is a 303
  // whose Set-Cookie fills session_cookie.
  return post_form("/login", {{"username", config_string("auth.username")}, {"password", config_string("auth.password")}});
}

// Writes the bytes unchanged, which lets tests send malformed or pipelined requests.
std::string send_raw(int port, const std::string& bytes) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string out;
  beast::error_code ec;
  char chunk[65536];
  while (true) {
    // Data is appended before ec is checked because a read can return bytes together with an
    // error. At end of stream n is 0 and ec is set, which ends the loop. Any other error also ends
    // it without being reported.
    auto n = socket.read_some(boost::asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

// Copies templates and static assets into the test's application directory so the server renders
// real pages from there.
void WebServerTest::SetUp() {
  AppDirTest::SetUp();
  auto web = source_dir() / "src" / "app" / "web";
  std::filesystem::create_directories(dir_ / "app" / "web");
  std::filesystem::copy(web / "templates", dir_ / "app" / "web" / "templates", std::filesystem::copy_options::recursive);
  std::filesystem::copy(web / "static", dir_ / "app" / "web" / "static", std::filesystem::copy_options::recursive);
}

void WebServerTest::start_server() {
  // Picks a new free port on each start, so a restart within one test does not depend on the old
  // port being released.
  port_ = free_port();
  // Reset so that a failure from a previous run does not end the wait below immediately.
  server_error_ = nullptr;
  server_failed_ = false;
  // run_server blocks until it is stopped. An exception from it is stored, and the flag lets the
  // polling loop end early.
  server_thread_ = std::thread([this] {
    try {
      run_server("127.0.0.1", port_);
    } catch (...) {
      server_error_ = std::current_exception();
      server_failed_ = true;
    }
  });
  // Wait until the port accepts connections (the start hook runs first).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 10 ms for up to 20 s. The first successful connect means the listener is up, and
  // the function returns with the thread still running.
  while (std::chrono::steady_clock::now() < deadline && !server_failed_) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached on a start failure or a timeout. After the join, a stored startup exception is
  // rethrown into the test; otherwise the test fails with a message.
  server_thread_.join();
  if (server_error_) std::rethrow_exception(server_error_);
  FAIL() << "server did not start";
}

void WebServerTest::stop_server() {
  // Returns at once when no thread is running, so TearDown can call it after a test has already
  // stopped the server.
  if (!server_thread_.joinable()) return;
  // Asks run_server to return, then waits for the thread so a later start or teardown finds the
  // port released.
  request_server_stop();
  server_thread_.join();
}

void WebServerTest::TearDown() {
  stop_server();
  AppDirTest::TearDown();
}

// Reads the log file again on every call, so repeated calls see lines written since the last one.
std::string WebServerTest::log_text() const { return read_file(paths().data_dir / "app.log"); }

}  // namespace hotami::testing
