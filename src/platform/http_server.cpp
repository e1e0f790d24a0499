/*
 * Serves HTTP/1.x with Asio and Beast. accept_loop takes connections and starts one
 * serve_connection coroutine per socket, which reads a request, calls the handler and writes the
 * answer, repeating while keep-alive holds. Impl is shared by the server object and every
 * connection coroutine, and its connections map records each live stream and whether it is
 * mid-request. stop closes the acceptor and the idle connections at once, lets busy ones finish
 * their current answer, and calls on_idle once the map is empty. write_response sends bodies from
 * memory or streams a file range in chunks.
 */
#include "platform/http_server.hpp"

#include <cstdio>
#include <map>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/logging.hpp"

namespace hotami::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct HttpServer::Impl {
  Impl(asio::io_context& l, RequestHandler h, ServerOptions o)
      : loop(l), handler(std::move(h)), options(std::move(o)), acceptor(l), log(get_logger("http.server")),
        access_log(get_logger(options.access_logger)) {}

  // stream points into the serving coroutine's frame; Unregister erases the entry before that
  // frame ends.
  struct Connection {
    beast::tcp_stream* stream;
    bool busy = false;  // between reading a request and finishing its answer
  };

  asio::io_context& loop;
  RequestHandler handler;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<spdlog::logger> access_log;
  // Keyed by ids from next_id; stop walks this map to close idle connections.
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 0;
  bool stopping = false;
  // Run once, when stopping and the last connection closes; it is moved out before the call so a
  // re-entrant close cannot run it twice.
  std::function<void()> on_idle;

  void connection_closed(std::uint64_t id) {
    connections.erase(id);
    if (stopping && connections.empty() && on_idle) {
      auto done = std::move(on_idle);
      on_idle = nullptr;
      done();
    }
  }
};

namespace {

// Closed connections, time-outs and cancellation are the normal end of a connection.
bool is_quiet_end(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == bhttp::error::partial_message;
}

// Logs only errors that are not an ordinary end of connection.
void fail(spdlog::logger& log, const beast::error_code& ec, const char* what) {
  if (is_quiet_end(ec)) return;
  log.warn("{}: {}", what, ec.message());
}

// The path is url_decode'd from the part before '?', while the query is kept exactly as sent;
// without a '?' the whole target is the path.
Request to_request(bhttp::request<bhttp::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = url_decode(std::string_view(r.target).substr(0, q), false);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : msg) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = std::move(msg.body());
  return r;
}

// The body is the reason phrase, so 404 gives "Not Found".
Response plain_error(int status) {
  return Response::text(std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)))), status);
}

// Writes the answer: the header, then the body from memory or from the file range.
// Returns false when the connection can no longer be used.
Task<bool> write_response(HttpServer::Impl& self, beast::tcp_stream& stream, const Request& request, Response& response,
                          unsigned version, bool keep_alive) {
  std::FILE* file = nullptr;
  std::uint64_t length = response.body.size();
  // If the file cannot be opened or seeked to the offset, the answer becomes a plain 404 before
  // any header is sent.
  if (response.file) {
    file = std::fopen(response.file->path.c_str(), "rb");
    if (!file || ::fseeko(file, static_cast<off_t>(response.file->offset), SEEK_SET) != 0) {
      if (file) std::fclose(file);
      file = nullptr;
      response = plain_error(404);
      length = response.body.size();
    } else {
      length = response.file->length;
    }
  }
  // Closes the file on every return, including the early ones in the chunk loop.
  struct Closer {
    std::FILE*& f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{file};

  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) {
    // Content-Length and Connection from the handler are dropped, because they are set from the
    // body length and keep_alive below.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
    head.insert(name, value);
  }
  head.content_length(length);
  head.keep_alive(keep_alive);

  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  stream.expires_after(self.options.timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
  if (ec) {
    fail(*self.log, ec, "write header");
    co_return false;
  }
  // A HEAD answer carries the length its body would have had but sends none of its bytes.
  if (request.method == "HEAD" || length == 0) co_return true;

  if (!file) {
    stream.expires_after(self.options.timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(response.body), use_tuple);
    if (wec) fail(*self.log, wec, "write body");
    co_return !wec;
  }

  // Every chunk write restarts the time-out, so a large file only needs each chunk to get through
  // in time.
  std::vector<char> chunk(self.options.file_chunk_size);
  std::uint64_t left = length;
  while (left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    auto got = std::fread(chunk.data(), 1, want, file);
    if (got == 0) {
      // The file shrank after the header promised its length: the answer cannot be completed.
      self.log->warn("file ended early: {}", response.file->path.string());
      co_return false;
    }
    stream.expires_after(self.options.timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got), use_tuple);
    if (wec) {
      fail(*self.log, wec, "write file");
      co_return false;
    }
    left -= got;
  }
  co_return true;
}

// Returns "-" when the peer address cannot be read, as after the peer has disconnected.
std::string client_address(const beast::tcp_stream& stream) {
  beast::error_code ec;
  auto endpoint = stream.socket().remote_endpoint(ec);
  if (ec) return "-";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Task<void> serve_connection(std::shared_ptr<HttpServer::Impl> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Registers the stream for stop; Unregister removes it on every exit and may then fire on_idle.
  const auto id = self->next_id++;
  self->connections[id] = {&stream};
  struct Unregister {
    HttpServer::Impl& self;
    std::uint64_t id;
    ~Unregister() { self.connection_closed(id); }
  } unregister{*self, id};

  const auto client = client_address(stream);
  beast::flat_buffer buffer;
  while (!self->stopping) {
    // A fresh parser for each request, since a parser handles only one message.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(self->options.body_limit);
    parser.header_limit(static_cast<std::uint32_t>(self->options.header_limit));

    stream.expires_after(self->options.timeout);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (hec) {
      // Only Beast HTTP parser errors get an answer; socket errors and quiet ends just close.
      // Version 11 is HTTP/1.1, and the connection closes after the refusal.
      if (hec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && !is_quiet_end(hec)) {
        // A declared Content-Length over the limit is refused before any of the body is read.
        const int status = hec == bhttp::error::body_limit ? 413 : hec == bhttp::error::header_limit ? 431 : 400;
        Response bad = plain_error(status);
        auto& msg = parser.get();
        Request refused;
        refused.method = std::string(msg.method_string());
        refused.target = std::string(msg.target());
        co_await write_response(*self, stream, refused, bad, 11, false);
        self->access_log->info("{} - \"{} {} HTTP/1.1\" {}", client, refused.method, refused.target, status);
      }
      fail(*self->log, hec, "read header");
      break;
    }
    // From here on, stop leaves this connection open until its answer is written.
    self->connections[id].busy = true;

    // A client sending Expect: 100-continue waits for this interim answer before sending the body.
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
      stream.expires_after(self->options.timeout);
      auto [cec, cn] = co_await bhttp::async_write(stream, cont, use_tuple);
      if (cec) break;
    }

    stream.expires_after(self->options.timeout);
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    auto& msg = parser.get();
    if (bec) {
      // A body that exceeds the limit only while it is being read is answered with 413, and the
      // connection then closes.
      if (bec == bhttp::error::body_limit) {
        Request req = to_request(msg);
        Response too_large = plain_error(413);
        co_await write_response(*self, stream, req, too_large, msg.version(), false);
        self->access_log->info("{} - \"{} {} HTTP/{}.{}\" {}", client, req.method, req.target, msg.version() / 10,
                               msg.version() % 10, 413);
      }
      fail(*self->log, bec, "read body");
      break;
    }

    const unsigned version = msg.version();
    const bool wants_keep_alive = msg.keep_alive();
    Request request = to_request(msg);
    Response response;
    // A handler that throws turns into a 500, so the connection can still answer.
    try {
      response = co_await self->handler(request);
    } catch (const std::exception& e) {
      self->log->error("request handler failed on {}: {}", request.path, e.what());
      response = plain_error(500);
    }
    // Once stopping, the answer announces close and the loop ends after it.
    const bool keep_alive = wants_keep_alive && !self->stopping;
    const bool written = co_await write_response(*self, stream, request, response, version, keep_alive);
    // Beast stores the version as major*10+minor, so 11 prints as 1.1.
    self->access_log->info("{} - \"{} {} HTTP/{}.{}\" {}", client, request.method, request.target, version / 10,
                           version % 10, response.status);
    self->connections[id].busy = false;
    if (!written || !keep_alive) break;
  }
  beast::error_code ec;
  // Half-closes the sending side so the peer sees the end of the answers.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Task<void> accept_loop(std::shared_ptr<HttpServer::Impl> self) {
  while (!self->stopping) {
    auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
    if (ec) {
      if (self->stopping || ec == asio::error::operation_aborted) break;
      self->log->warn("accept: {}", ec.message());
      co_await sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors: do not spin
      continue;
    }
    // Header and body leave in separate writes; Nagle would hold the body back until the
    // client's delayed acknowledgement of the header (40 ms on Linux).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    // Each connection runs as its own coroutine holding the shared Impl; an exception that escapes
    // is logged, not rethrown.
    asio::co_spawn(self->loop, serve_connection(self, std::move(socket)), [log = self->log](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log->error("connection failed: {}", ex.what());
      }
    });
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& loop, RequestHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(loop, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  // Connection coroutines may outlive the server object; they must not call back into its owner.
  impl_->stopping = true;
  impl_->on_idle = nullptr;
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

// Throws on a bad address or a failed bind or listen; reuse_address is set before bind so a
// recently used port can be bound again.
void HttpServer::listen(const std::string& host, int port) {
  auto address = asio::ip::make_address(host);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

// Returns 0 when the acceptor is not open; after binding port 0 it reports the port the system
// chose.
int HttpServer::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// Call after listen. The accept loop holds the Impl, so it keeps running until stop or destruction
// closes the acceptor.
void HttpServer::start() {
  asio::co_spawn(impl_->loop, accept_loop(impl_), [log = impl_->log](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->error("accept loop failed: {}", ex.what());
    }
  });
}

// Idle connections close now; busy ones finish their current answer without keep-alive and then
// leave. When nothing is open, on_idle is posted rather than called, so it never runs inside stop.
void HttpServer::stop(std::function<void()> on_idle) {
  auto& self = *impl_;
  self.stopping = true;
  beast::error_code ec;
  self.acceptor.close(ec);
  for (auto& [id, connection] : self.connections) {
    if (!connection.busy) {
      connection.stream->cancel();
      connection.stream->socket().close(ec);
    }
  }
  if (self.connections.empty()) {
    if (on_idle) asio::post(self.loop, std::move(on_idle));
  } else {
    self.on_idle = std::move(on_idle);
  }
}

std::size_t HttpServer::open_connections() const { return impl_->connections.size(); }

}  // namespace hotami::http
