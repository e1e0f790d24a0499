/*
 * Runs HTTP GET and HEAD requests through libcurl's multi interface, with Asio doing the waiting
 * instead of curl's own polling loop. fetch builds a Transfer, configures its easy handle, adds it
 * to the client's multi handle, then suspends on a timer that only finish or cancellation ends.
 * curl names the sockets and the timeout to watch through on_socket and on_timer. Asio readiness
 * and timer expiry feed curl_multi_socket_action, and collect_finished hands each completed
 * transfer its result. Connect-to overrides and extra CA certificates are read from the
 * environment once per process, under a mutex, and copied into each client when it is constructed.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/text_util.hpp"
#include "platform/text_encoding.hpp"

namespace hotami::http {
namespace {

using Clock = std::chrono::steady_clock;

// --- process-wide network settings ----------------------------------------------------

struct NetSettings {
  // Guards every field below; callers take it before calling load_net_settings_locked.
  std::mutex mutex;
  // Set on the first load, so the environment is read at most once per process.
  bool loaded = false;
  std::vector<std::string> connect_to;
  std::string extra_ca_pem;
};

// A function-local static, so the settings are built on first use and shared by every client in
// the process.
NetSettings& net_settings() {
  static NetSettings s;
  return s;
}

// Returns the file's bytes unchanged, or an empty string when it cannot be opened, so a missing
// file looks the same as an empty one.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on commas, trims each piece and drops empty ones: " a:1:b:2 ,,c:3:d:4," yields two
// entries. The loop runs while start <= size, so a last piece with no comma after it is still
// read; after that piece start becomes size + 1 and the loop ends.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = trim(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// The static initializer runs curl_global_init exactly once, even with concurrent callers, before
// any easy, multi or share handle is made.
void ensure_curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// libcurl reads a CA blob instead of its default bundle, not besides it, so the blob
// carries the default bundle followed by the extra authorities.
std::string with_default_bundle(const std::string& extra_pem) {
  // No extra authorities means no blob at all, so configure leaves curl on its default bundle.
  if (extra_pem.empty()) return "";
  ensure_curl_global();
  std::string combined;
  // A throwaway easy handle reports the CA file curl would use by default; when there is none or
  // it cannot be read, the blob holds only the extra PEM.
  if (CURL* probe = curl_easy_init()) {
    char* default_file = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_file) == CURLE_OK && default_file) {
      combined = read_whole_file(default_file);
    }
    curl_easy_cleanup(probe);
  }
  // The newline keeps the last certificate of the default file from running into the first extra
  // one.
  if (!combined.empty() && combined.back() != '\n') combined += '\n';
  return combined + extra_pem;
}

// Reads the environment once; an in-process setting made before wins.
void load_net_settings_locked(NetSettings& s) {
  // Set before reading, so a test setter that loads first and then overwrites a field is not
  // undone by a later load.
  if (s.loaded) return;
  s.loaded = true;
  if (const char* v = std::getenv("HOTAMI_CONNECT_TO")) s.connect_to = split_commas(v);
  // An unset or empty variable leaves extra_ca_pem empty, and so does an unreadable file, because
  // with_default_bundle returns "" for empty input.
  if (const char* v = std::getenv("HOTAMI_CA_BUNDLE"); v && *v) s.extra_ca_pem = with_default_bundle(read_whole_file(v));
}

// Default stream formatting: 180.0 prints as "180" and 2.5 as "2.5" in the time-out message.
std::string format_seconds(double s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

// Maps libcurl result codes onto the coarser failure kinds that callers branch on; any code not
// listed becomes other.
ClientFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ClientFailure::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ClientFailure::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return ClientFailure::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return ClientFailure::too_many_redirects;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return ClientFailure::protocol;
    default:
      return ClientFailure::other;
  }
}

// Only two methods exist, so anything that is not HEAD is named GET in messages.
std::string_view method_name(Method m) { return m == Method::head ? "HEAD" : "GET"; }

}  // namespace

ClientError::ClientError(ClientFailure failure, std::string url, const std::string& message)
    : std::runtime_error(message), failure(failure), url(std::move(url)) {}

StatusError::StatusError(int status, std::string url)
    : std::runtime_error("HTTP " + std::to_string(status) + " " + reason_phrase(status) + " for " + url),
      status(status),
      url(std::move(url)) {}

// Equal length plus a case-insensitive prefix match amounts to a whole-name match, so
// "content-type" finds "Content-Type"; the first matching header wins.
std::string FetchResult::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && starts_with_icase(key, name)) return value;
  }
  return "";
}

std::string FetchResult::text() const { return decode_to_utf8(body, charset_of_content_type(content_type())); }

const FetchResult& FetchResult::raise_for_status() const {
  if (!ok()) throw StatusError(status, url);
  return *this;
}

// Loads the environment first so a later load cannot overwrite this value; only clients
// constructed afterwards see it, because each copies the list in its constructor.
void test_set_connect_to(std::vector<std::string> entries) {
  auto& s = net_settings();
  std::lock_guard lock(s.mutex);
  load_net_settings_locked(s);
  s.connect_to = std::move(entries);
}

void test_set_extra_ca_file(std::string path) {
  auto& s = net_settings();
  std::lock_guard lock(s.mutex);
  load_net_settings_locked(s);
  // An empty path clears the extra authorities; otherwise the file is merged with the default
  // bundle, just like the environment value.
  s.extra_ca_pem = path.empty() ? std::string() : with_default_bundle(read_whole_file(path));
}

// --- the client -----------------------------------------------------------------------

namespace {

// One socket curl asked us to watch.
struct SocketWatch {
  // The descriptor lets Asio wait for readiness on curl's socket; release() detaches it, so
  // destroying the watch does not close a socket that curl owns.
  SocketWatch(const asio::any_io_executor& ex, curl_socket_t fd) : descriptor(ex, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT
  // At most one wait per direction is outstanding; these flags keep arm from stacking a second
  // one.
  bool reading = false;
  bool writing = false;
  // Set when curl stops watching the socket, so a completion that is already queued does nothing.
  bool removed = false;
};

// One request in flight; lives in the awaiting coroutine's frame.
struct Transfer {
  // Freed in the destructor together with header_list, after Detach has taken it out of the multi
  // handle.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  Method method = Method::get;
  std::string body;
  Params headers;
  // Upper bound on body bytes; once it is reached, on_body stops the transfer and sets limit_hit.
  std::optional<std::size_t> max_body;
  bool limit_hit = false;
  // Set by finish or by Detach; both the wait loop in fetch and the idle watcher stop on it.
  bool done = false;
  // Set only by the idle watcher, which ends the transfer itself rather than through curl.
  bool timed_out = false;
  CURLcode result = CURLE_OK;
  // curl writes a detailed message here, and fetch appends it to the error text when it is
  // non-empty.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Updated by the header and body callbacks and by socket readiness; the idle time-out is
  // measured from it.
  Clock::time_point last_activity = Clock::now();
  // Expires at time_point::max, so it never fires by itself; finish cancels it to resume fetch.
  std::optional<asio::steady_timer> wake;
  std::optional<asio::steady_timer> idle;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

}  // namespace

// Shared ownership lets fetch coroutines and Asio handlers outlive HttpClient; the handlers hold
// only weak references, so they do nothing once Impl is gone.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(ClientOptions opts) : options(std::move(opts)) {
    ensure_curl_global();
    multi = curl_multi_init();
    share = curl_share_init();
    if (!multi || !share) throw ClientError(ClientFailure::other, "", "HTTP client: libcurl could not start");
    // With the share handle, every request of this client reuses the same cookies, DNS results and
    // TLS sessions.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    auto& s = net_settings();
    std::lock_guard lock(s.mutex);
    load_net_settings_locked(s);
    // Each client takes its own copy of the process settings at construction.
    for (const auto& entry : s.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
    extra_ca_pem = s.extra_ca_pem;
  }

  ~Impl() {
    // closing makes on_socket and on_timer ignore any calls curl makes during cleanup.
    closing = true;
    for (Transfer* t : active) curl_multi_remove_handle(multi, t->easy);
    curl_multi_cleanup(multi);
    // curl has closed its sockets; the descriptors must not close them again.
    for (auto& [fd, watch] : sockets) release(*watch);
    sockets.clear();
    curl_share_cleanup(share);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  // Only the first executor is kept, so the sockets and the curl timer of this client all run on
  // the executor of its first request.
  void bind_executor(const asio::any_io_executor& ex) {
    if (!executor) {
      executor = ex;
      timer.emplace(ex);
    }
  }

  static void release(SocketWatch& w) {
    w.removed = true;
    boost::system::error_code ignored;
    w.descriptor.cancel(ignored);
    w.descriptor.release();
  }

  // curl's socket callback. REMOVE drops the watch; any other value records the wanted directions
  // and starts the matching waits. Before a request has bound an executor there is nowhere to
  // wait, so the call is ignored.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
        release(*it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    if (self->closing || !self->executor) return 0;
    auto& watch = self->sockets[fd];
    if (!watch) watch = std::make_shared<SocketWatch>(*self->executor, fd);
    watch->what = what;
    self->arm(watch);
    return 0;
  }

  // curl's timer callback. A value of -1 cancels the pending expiry; any other value, 0 included,
  // replaces it, because expires_after cancels the earlier wait, whose handler then sees an error
  // and returns.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (self->closing || !self->timer) return 0;
    if (timeout_ms < 0) {
      self->timer->cancel();
      return 0;
    }
    // Never act from inside curl's callback: the expiry runs the action from the loop.
    self->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer->async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Each wait captures the watch by shared pointer, so the descriptor stays alive until its
  // handler runs, even after curl has removed the socket.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if ((watch->what & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                     watch->reading = false;
                                     if (ec || watch->removed) return;
                                     if (auto me = weak.lock()) me->on_ready(watch, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->what & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [weak = weak_from_this(), watch](boost::system::error_code ec) {
                                     watch->writing = false;
                                     if (ec || watch->removed) return;
                                     if (auto me = weak.lock()) me->on_ready(watch, CURL_CSELECT_OUT);
                                   });
    }
  }

  void on_ready(const std::shared_ptr<SocketWatch>& watch, int event) {
    // Any readiness is progress for the idle time-out of every transfer of this client.
    auto now = Clock::now();
    for (Transfer* t : active) t->last_activity = now;
    action(watch->fd, event);
    // Re-armed because each Asio wait completes once, while curl expects the socket to stay
    // watched until it sends REMOVE.
    if (!watch->removed) arm(watch);
  }

  // Lets curl advance the given socket, or its timers for CURL_SOCKET_TIMEOUT, then reaps whatever
  // has completed.
  void action(curl_socket_t fd, int event) {
    int running = 0;
    curl_multi_socket_action(multi, fd, event, &running);
    collect_finished();
  }

  void collect_finished() {
    int pending = 0;
    // Drains every queued message. CURLINFO_PRIVATE returns the Transfer pointer that configure
    // stored, and the handle leaves the multi handle before finish runs.
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      if (t) finish(*t, code);
    }
  }

  // Records the result and cancels wake, which resumes fetch's wait loop with done already true.
  void finish(Transfer& t, CURLcode code) {
    t.result = code;
    t.done = true;
    std::erase(active, &t);
    if (t.idle) t.idle->cancel();
    if (t.wake) t.wake->cancel();
  }

  // Arms the idle timer at last_activity plus the time-out. If activity happened meanwhile, the
  // expiry re-arms from the newer time: with a 180 s limit and activity at 100 s, the expiry at
  // 180 s finds only 80 s idle and re-arms for 280 s.
  void watch_idle(const std::shared_ptr<Transfer>& transfer) {
    auto limit = std::chrono::duration_cast<Clock::duration>(options.timeout);
    transfer->idle->expires_at(transfer->last_activity + limit);
    transfer->idle->async_wait([weak = weak_from_this(), weak_t = std::weak_ptr<Transfer>(transfer),
                                limit](boost::system::error_code ec) {
      auto me = weak.lock();
      auto t = weak_t.lock();
      if (ec || !me || !t || t->done) return;
      if (Clock::now() - t->last_activity < limit) {
        me->watch_idle(t);
        return;
      }
      // The handle is removed here because curl never reported completion for it.
      t->timed_out = true;
      curl_multi_remove_handle(me->multi, t->easy);
      me->finish(*t, CURLE_OPERATION_TIMEDOUT);
    });
  }

  // curl's body callback. With max_body 100, 80 bytes held and 50 arriving, 20 are kept, limit_hit
  // is set and curl ends with CURLE_WRITE_ERROR, which fetch treats as success.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->max_body && t->body.size() + n > *t->max_body) {
      t->body.append(data, *t->max_body - t->body.size());
      t->limit_hit = true;
      return 0;  // makes curl abort the transfer at once
    }
    t->body.append(data, n);
    return n;
  }

  // Called once per header line, line ending included, for every response in a redirect chain.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    t->last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->headers.clear();  // a new response (after a redirect or an interim answer)
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A line starting with a blank continues the previous header and is joined to it with one
      // space.
      if (!t->headers.empty()) t->headers.back().second += " " + trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Lines without a colon, such as the empty line that ends the headers, are skipped.
      t->headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
  }

  void configure(Transfer& t, const FetchOptions& fo) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // Lets collect_finished find this Transfer from the easy handle.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory only
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    // Only http and https are allowed, both for the first URL and for redirect targets.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Converts seconds to milliseconds with a floor of 1: 180.0 gives 180000, while 0.0004 would
    // give 0 and becomes 1.
    auto timeout_ms = std::max<long>(1, static_cast<long>(options.timeout.count() * 1000.0));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (t.method == Method::head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    // Each caller header becomes one "Name: value" line; the list is freed together with the
    // Transfer.
    for (const auto& [name, value] : fo.headers) {
      std::string line = name + ": " + value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    if (!extra_ca_pem.empty()) {
      // Holds the default bundle too (see with_default_bundle).
      curl_blob blob{extra_ca_pem.data(), extra_ca_pem.size(), CURL_BLOB_COPY};
      // CURL_BLOB_COPY makes curl copy the bytes, so the local blob may go out of scope.
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  ClientOptions options;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // Built once from the settings, passed to every request and freed in the destructor.
  curl_slist* connect_to = nullptr;
  std::string extra_ca_pem;
  std::optional<asio::any_io_executor> executor;
  std::optional<asio::steady_timer> timer;
  // Keyed by curl's socket; on_socket adds and removes the entries.
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  // Transfers added but not yet finished; on_ready refreshes their activity and the destructor
  // detaches them.
  std::vector<Transfer*> active;
  bool closing = false;
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

Task<FetchResult> HttpClient::get(std::string url, FetchOptions options) {
  return fetch(Method::get, std::move(url), std::move(options));
}

Task<FetchResult> HttpClient::head(std::string url, FetchOptions options) {
  return fetch(Method::head, std::move(url), std::move(options));
}

Task<FetchResult> HttpClient::fetch(Method method, std::string url, FetchOptions options) {
  std::shared_ptr<Impl> impl = impl_;  // kept alive while this request runs
  auto executor = co_await asio::this_coro::executor;
  impl->bind_executor(executor);

  auto transfer = std::make_shared<Transfer>();
  Transfer& t = *transfer;
  t.url = url;
  t.method = method;
  t.max_body = options.max_body;
  t.easy = curl_easy_init();
  if (!t.easy) throw ClientError(ClientFailure::other, url, std::string(method_name(method)) + " " + url + " failed: libcurl could not start a request");
  t.wake.emplace(executor, asio::steady_timer::time_point::max());
  t.idle.emplace(executor);
  impl->configure(t, options);

  // Leaves the multi handle on every way out, cancellation included.
  struct Detach {
    Impl& impl;
    Transfer& t;
    ~Detach() {
      if (!t.done) {
        curl_multi_remove_handle(impl.multi, t.easy);
        std::erase(impl.active, &t);
        t.done = true;
      }
      t.idle->cancel();
    }
  } detach{*impl, t};

  // On failure done is set, so Detach does not remove a handle that was never added.
  if (CURLMcode mc = curl_multi_add_handle(impl->multi, t.easy); mc != CURLM_OK) {
    t.done = true;
    throw ClientError(ClientFailure::other, url,
                      std::string(method_name(method)) + " " + url + " failed: " + curl_multi_strerror(mc));
  }
  impl->active.push_back(&t);
  t.last_activity = Clock::now();
  impl->watch_idle(transfer);

  while (!t.done) {
    auto [ec] = co_await t.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancel from finish also reports operation_aborted, so done is what tells the two apart.
    if (!t.done && ec == asio::error::operation_aborted) {
      // Woken without a result: the awaiting task was cancelled.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  std::string what = std::string(method_name(method)) + " " + url;
  // timed_out comes from the idle watcher, and CURLE_OPERATION_TIMEDOUT from curl's own connect
  // time-out.
  if (t.timed_out || t.result == CURLE_OPERATION_TIMEDOUT) {
    throw ClientError(ClientFailure::timeout, url,
                      what + " failed: timed out (no progress within " + format_seconds(impl->options.timeout.count()) + " s)");
  }
  // A write error caused by the body limit is not a failure: the truncated body is returned with
  // body_limit_exceeded set.
  if (t.result != CURLE_OK && !(t.result == CURLE_WRITE_ERROR && t.limit_hit)) {
    std::string cause = curl_easy_strerror(t.result);
    if (t.error_buffer[0] != '\0') cause += ": " + std::string(t.error_buffer);
    throw ClientError(failure_of(t.result), url, what + " failed: " + cause);
  }

  FetchResult result;
  long status = 0;
  // The status and effective URL are those of the last response after redirects.
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  result.status = static_cast<int>(status);
  result.url = url;
  result.final_url = effective ? effective : url;
  result.headers = std::move(t.headers);
  result.body = std::move(t.body);
  result.body_limit_exceeded = t.limit_hit;
  co_return result;
}

}  // namespace hotami::http
