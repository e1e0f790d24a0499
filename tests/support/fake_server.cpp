#include "fake_server.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/site_hosts.hpp"
#include "app/text_util.hpp"
#include "test_env.hpp"

extern char** environ;

namespace hotami::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// --- replies -------------------------------------------------------------------------

FakeReply FakeReply::html(std::string body, int status) {
  // Headers are left at FakeReply's default, so an html reply keeps the text/html Content-Type.
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::bytes(std::string body, std::string content_type, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  // Assigning replaces the whole header list, so the default HTML Content-Type is dropped rather
  // than sent twice.
  r.headers = {{"Content-Type", std::move(content_type)}};
  return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply r;
  r.status = status;
  // Only Location is sent; the body stays empty, so answer announces Content-Length: 0.
  r.headers = {{"Location", std::move(location)}};
  return r;
}

FakeReply FakeReply::status_only(int status) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

// Scans the headers in order with ASCII case folding, so when a header repeats the first value is
// returned.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (to_lower_ascii(k) == to_lower_ascii(name)) return v;
  }
  return "";
}

// --- certificates --------------------------------------------------------------------

namespace {

// Starts a program found through PATH with stdout and stderr sent to /dev/null, waits for it, and
// throws when it cannot start, exits non-zero or is ended by a signal. The argv pointers point
// into args, which outlives the wait.
void run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The message reads args[1], so each call needs at least two arguments; every call here passes
  // the openssl subcommand there.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + args[0] + " " + args[1]);
}

std::string subject_alt_names() {
  std::vector<std::string> names = {"localhost"};
  auto add_domain = [&](std::string_view d) {
    names.emplace_back(d);
    names.push_back("*." + std::string(d));
  };
  add_domain(FIVECHAN_DOMAIN);
  for (auto h : FIVECH_HOST_MARKERS) add_domain(h);
  add_domain(FUTABA_HOST_MARKERS[1]);
  add_domain(LEGMEMORY_HOST);
  add_domain(PETA2_DOMAIN);
  names.emplace_back(FIVECHAN_DISP_HOST);
  for (auto h : FIVECHAN_CDN_HOSTS) names.emplace_back(h);
  names.emplace_back(PETA2_IMG_HOST);
  names.emplace_back("example.com");
  names.push_back("*.example.com");
  std::string out = "subjectAltName=IP:127.0.0.1";
  for (const auto& n : names) out += ",DNS:" + n;
  return out;
}

TestCertificates make_certificates() {
  std::string sans = subject_alt_names();
  // The cache directory name carries a hash of the SAN line and the uid, so changing the host list
  // leads to a new certificate set instead of reusing one that lacks a name.
  auto tag = std::to_string(std::hash<std::string>{}(sans) % 1000000007ULL);
  auto final_dir = std::filesystem::temp_directory_path() / ("hotami-test-ca-" + std::to_string(::getuid()) + "-" + tag);
  TestCertificates certs{final_dir / "ca.pem", final_dir / "server.pem", final_dir / "server.key"};
  // The key file marks a finished set: the final directory appears only through the rename below,
  // after all three files have been written.
  if (std::filesystem::exists(certs.key_file)) return certs;

  // Generation happens in a separate directory, so a half-made set never shows up under the final
  // name.
  auto work = make_temp_dir("hotami-ca-work");
  write_file(work / "openssl.cnf",
             "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
             "[dn]\nCN = hotami test CA\n"
             "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n");
  write_file(work / "server.ext", sans + "\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage = serverAuth\n");
  auto p = [&](const char* name) { return (work / name).string(); };
  // First, a self-signed CA with a P-256 key, no passphrase, valid for 3650 days.
  run_command({"openssl", "req", "-x509", "-new", "-config", p("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "3650"});
  // Second, the server key and a signing request; -subj overrides the CN from the config file.
  run_command({"openssl", "req", "-new", "-config", p("openssl.cnf"), "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
               "/CN=fake board"});
  // Third, the CA signs the request, adding the SANs and serverAuth usage from server.ext.
  run_command({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
               "-CAcreateserial", "-out", p("server.pem"), "-days", "3650", "-extfile", p("server.ext")});
  // Parallel test processes may race here: the first rename wins and the others reuse it.
  std::error_code ec;
  // When the rename fails, the work directory is deleted, and the returned paths still name the
  // files in the final directory.
  std::filesystem::rename(work, final_dir, ec);
  if (ec) std::filesystem::remove_all(work, ec);
  return certs;
}

}  // namespace

// A function-local static, so the certificates are made at most once per process, even with
// concurrent first calls.
const TestCertificates& test_certificates() {
  static const TestCertificates certs = make_certificates();
  return certs;
}

// --- server --------------------------------------------------------------------------

struct FakeServer::State {
  // Declared first so it is destroyed last: the coroutines it still holds refer to the rest.
  asio::io_context loop;
  // Set only for https; accept_loop uses its presence to choose TLS.
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{loop};
  std::thread thread;

  mutable std::mutex mutex;
  // An empty method or host acts as a wildcard; hosts are stored lowercased.
  std::map<std::tuple<std::string, std::string, std::string>, FakeReply> replies;  // method, host, target
  std::vector<SeenRequest> seen;
  // Atomic because the loop thread increments it while tests read it without taking the mutex.
  std::atomic<int> connections{0};

  // Tries four keys, from most to least specific. Example: a HEAD request for /a on host h, with
  // replies stored under ("", "h", "/a") and ("HEAD", "", "/a"), gets the host-specific one,
  // because any method on the host is tried before the method on any host. A copy is returned so
  // it stays usable after the lock is released.
  std::optional<FakeReply> find_reply(const std::string& method, const std::string& host, const std::string& target) {
    std::lock_guard lock(mutex);
    for (const auto& key : {std::tuple{method, host, target}, std::tuple{std::string(), host, target},
                            std::tuple{method, std::string(), target}, std::tuple{std::string(), std::string(), target}}) {
      if (auto it = replies.find(key); it != replies.end()) return it->second;
    }
    return std::nullopt;
  }
};

namespace {

// The reason phrase is always "Fake"; only the code carries meaning.
std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
}

template <class Stream>
asio::awaitable<void> answer(FakeServer::State& state, Stream& stream, const SeenRequest& req, bool keep_alive,
                             bool& close_after) {
  auto executor = co_await asio::this_coro::executor;
  // Works on a copy, so a serve call that replaces the entry mid-answer does not affect this
  // reply.
  std::optional<FakeReply> found = state.find_reply(req.method, req.host, req.target);
  FakeReply reply = found ? *found : FakeReply::bytes("not found", "text/plain", 404);
  // Timer errors are taken as a tuple and ignored, so a stopping loop does not throw here.
  if (reply.delay.count() > 0) {
    asio::steady_timer t(executor, reply.delay);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string head = status_line(reply.status);
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // cut_short announces 100 bytes more than the body holds. For example, a 50-byte body is sent as
  // Content-Length: 150, then the connection closes, and the client sees a truncated body.
  std::size_t announced = reply.body.size() + (reply.cut_short ? 100 : 0);
  head += "Content-Length: " + std::to_string(announced) + "\r\n";
  // Closing is what ends a short body; without it the client would keep waiting for the missing
  // bytes.
  if (!keep_alive || reply.cut_short) head += "Connection: close\r\n";
  head += "\r\n";
  close_after = !keep_alive || reply.cut_short;
  // HEAD gets the same head as GET, including Content-Length, but no body.
  bool send_body = req.method != "HEAD";
  // Without chunking, the head and body go out in a single write.
  if (!send_body || reply.chunk_size == 0) {
    if (send_body) head += reply.body;
    co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Chunked path: the head goes first, and a write error, such as the client leaving, ends the
  // reply early.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Example: a 10-byte body with chunk_size 4 goes out as pieces of 4, 4 and 2 bytes at offsets 0,
  // 4 and 8, each after a chunk_delay wait, and the timer runs even when chunk_delay is zero.
  for (std::size_t pos = 0; pos < reply.body.size(); pos += reply.chunk_size) {
    asio::steady_timer t(executor, reply.chunk_delay);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto piece = asio::buffer(reply.body.data() + pos, std::min(reply.chunk_size, reply.body.size() - pos));
    auto [wec, wn] = co_await asio::async_write(stream, piece, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Serves requests one after another on one stream, with one buffer kept across reads so the bytes
// of a pipelined next request are not lost. It ends on a read error or end of stream, or when
// answer sets close_after.
template <class Stream>
asio::awaitable<void> serve_connection(FakeServer::State* state, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::http::request<beast::http::string_body> request;
    auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    SeenRequest seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Lowercased with the port stripped so it matches the keys stored by serve_method; for
    // example, "Example.COM:8443" becomes "example.com". With a ']' in the value nothing is
    // stripped, so "[::1]:8080" stays whole.
    std::string host = to_lower_ascii(seen.header("Host"));
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    seen.host = host;
    {
      // Logged before answering, so a request still waiting on its delay already counts.
      std::lock_guard lock(state->mutex);
      state->seen.push_back(seen);
    }
    bool close_after = false;
    co_await answer(*state, stream, seen, request.keep_alive(), close_after);
    if (close_after) co_return;
  }
}

// Accepts until accept fails, for example when the loop is torn down. Every connection runs as a
// detached coroutine on the same loop, so all of them run on the server thread.
asio::awaitable<void> accept_loop(FakeServer::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before any TLS handshake, so connections whose handshake fails are included.
    ++state->connections;
    if (state->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
      asio::co_spawn(
          state->loop,
          [state, s = std::move(stream)]() mutable -> asio::awaitable<void> {
            // A failed handshake ends the connection quietly; clients must trust ca_file to get
            // past it.
            auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (hec) co_return;
            co_await serve_connection(state, std::move(s));
          },
          asio::detached);
    } else {
      asio::co_spawn(state->loop, serve_connection(state, std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

// The TLS context is loaded before the socket opens, so a certificate error throws before any port
// is taken.
FakeServer::FakeServer(Scheme scheme) : state_(std::make_shared<State>()), scheme_(scheme) {
  if (scheme == Scheme::https) {
    const auto& certs = test_certificates();
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(certs.cert_file.string());
    state_->tls->use_private_key_file(certs.key_file.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel choose; port_ is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() has pending work and does not return at once.
  asio::co_spawn(state_->loop, accept_loop(state_.get()), asio::detached);
  // The thread holds a raw pointer; the destructor joins it before State is released.
  state_->thread = std::thread([s = state_.get()] { s->loop.run(); });
}

// Stops the loop, then joins, so the thread has left State before it is destroyed.
FakeServer::~FakeServer() {
  state_->loop.stop();
  if (state_->thread.joinable()) state_->thread.join();
  // Destroying the loop ends the suspended connection coroutines.
  state_.reset();
}

// The URL uses the numeric address, which the certificate covers through its IP SAN.
std::string FakeServer::url(const std::string& path) const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakeServer::connect_to_entry(const std::string& host, int real_port) const {
  if (real_port == 0) real_port = scheme_ == Scheme::https ? 443 : 80;
  return host + ":" + std::to_string(real_port) + ":127.0.0.1:" + std::to_string(port_);
}

void FakeServer::serve(const std::string& target, FakeReply reply) { serve_method("", "", target, std::move(reply)); }

void FakeServer::serve_on(const std::string& host, const std::string& target, FakeReply reply) {
  serve_method("", host, target, std::move(reply));
}

// Replaces any reply already stored under the same key. The method is matched case-sensitively.
void FakeServer::serve_method(const std::string& method, const std::string& host, const std::string& target,
                              FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies[{method, to_lower_ascii(host), target}] = std::move(reply);
}

// Throws before registering when the fixture is missing; the file is read now, so later edits to
// it have no effect.
void FakeServer::serve_fixture(const std::string& host, const std::string& target, const std::string& fixture,
                               const std::string& content_type) {
  auto path = source_dir() / "tests" / "fixtures" / fixture;
  if (!std::filesystem::exists(path)) throw std::runtime_error("missing fixture " + path.string());
  serve_on(host, target, FakeReply::bytes(read_file(path), content_type));
}

// Method and target, query included, must match exactly; host is compared after lowercasing.
int FakeServer::count(const std::string& method, const std::string& target, const std::string& host) const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (const auto& r : state_->seen) {
    if (r.method == method && r.target == target && (host.empty() || r.host == to_lower_ascii(host))) ++n;
  }
  return n;
}

int FakeServer::total_requests() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->seen.size());
}

int FakeServer::connections_accepted() const { return state_->connections.load(); }

// Returns a copy, so callers can iterate while the server keeps logging.
std::vector<SeenRequest> FakeServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<std::string> FakeServer::request_lines() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->seen) out.push_back(r.method + " " + r.target);
  return out;
}

// Only the log is cleared; replies and the connection count stay.
void FakeServer::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

}  // namespace hotami::testing
