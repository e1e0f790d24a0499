/*
 * Starts the web application and HTTP server on the shared event loop and runs that loop on the
 * calling thread until a stop completes. A stop runs begin_stop on the loop: the app shuts down,
 * the server stops, and a grace timer ends the loop if the server has not stopped in time. A stop
 * requested from another thread is recorded in g_stop_requested and posted to the loop.
 */
#include "server_entry.hpp"

#include <atomic>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/config.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"
#include "app/web/app.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_server.hpp"

namespace hotami {
namespace {

// Connections still answering when the server is asked to stop get this long to finish.
constexpr std::chrono::seconds STOP_GRACE{5};

spdlog::logger& log() {
  static auto logger = get_logger("app.main");
  return *logger;
}

// One run of the server; lives on run_server's stack, touched only on the loop.
struct ServerRun {
  web::WebApp& app;
  http::HttpServer& server;
  asio::steady_timer grace;
  bool stopping = false;
};

// Points at the live ServerRun only while run_server is running; the Clear guard resets it when
// run_server returns or throws.
ServerRun* g_run = nullptr;
std::atomic<bool> g_stop_requested{false};

void finish_run(ServerRun& run) {
  run.grace.cancel();
  event_loop().stop();
}

// The stopping flag turns repeated requests into no-ops. The grace timer or the server's stop
// callback, whichever fires first, stops the loop; a cancelled timer reports an error code and is
// skipped.
void begin_stop() {
  if (!g_run || g_run->stopping) return;
  auto& run = *g_run;
  run.stopping = true;
  run.app.shutdown();
  run.grace.expires_after(STOP_GRACE);
  run.grace.async_wait([&run](const boost::system::error_code& ec) {
    if (!ec) finish_run(run);
  });
  run.server.stop([&run] { finish_run(run); });
}

}  // namespace

void ensure_config() {
  const auto& p = paths();
  if (std::filesystem::exists(p.config_path)) return;
  auto example = p.base_dir / "config.yaml.example";
  if (std::filesystem::exists(example)) {
    std::filesystem::copy_file(example, p.config_path);
    log().info("config.yaml を config.yaml.example から作成しました");
  } else {
    save_config(config());
    log().info("デフォルト config.yaml を作成しました");
  }
}

int run_server(std::optional<std::string> host, std::optional<int> port) {
  setup_logging(paths().data_dir / "app.log");
  ensure_config();
  const auto bind_host = host ? *host : config_string("server.host");
  const auto bind_port = port ? *port : static_cast<int>(config_int("server.port"));

  auto& loop = event_loop();
  // Restart lets a loop stopped by an earlier run process handlers again.
  loop.restart();
  web::WebApp app;
  http::HttpServer server(loop, [&app](http::Request& request) { return app.handle(request); });
  app.startup();
  try {
    server.listen(bind_host, bind_port);
  } catch (const std::exception& e) {
    log().error("cannot listen on {}:{}: {}", bind_host, bind_port, e.what());
    // Undoes app.startup before the listen error propagates.
    app.shutdown();
    throw;
  }
  server.start();

  ServerRun run{app, server, asio::steady_timer(loop)};
  g_run = &run;
  struct Clear {
    ~Clear() { g_run = nullptr; }
  } clear;
  // Picks up a stop requested before g_run was set; the exchange clears the flag so the posted
  // handler does not stop twice.
  if (g_stop_requested.exchange(false)) begin_stop();
  loop.run();
  return 0;
}

void request_server_stop() {
  g_stop_requested = true;
  // Posting runs begin_stop on the loop thread, the only thread that touches ServerRun.
  asio::post(event_loop(), [] {
    if (g_run && g_stop_requested.exchange(false)) begin_stop();
  });
}

}  // namespace hotami
