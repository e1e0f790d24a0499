/*
 * Starts the desktop application. launcher_main reads the host, port and UI mode. A second
 * instance only opens the interface of the running server. Otherwise it ensures the icon file,
 * then either reuses a server that already answers or starts one on a detached thread and waits
 * for it. It then shows the tray icon, opens the interface in an Edge app window or the default
 * browser, and idles until the quit flag is set. The tray and quit-request threads set that flag,
 * and the main thread waits on it.
 */
#include "app/launcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/config.hpp"
#include "app/icon.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"
#include "platform/desktop.hpp"

namespace hotami {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Set once by "終了" (tray thread or quit-request thread), polled by the main thread.
class QuitFlag {
 public:
  void set() {
    {
      // set_ is stored under the mutex, so a waiter that has just checked the predicate cannot
      // miss the notify.
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // Reads the atomic without the mutex, so shutting_down never blocks.
  bool is_set() const { return set_.load(); }
  // Waits up to `period`; true when the flag is set.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, period, [this] { return set_.load(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> set_{false};
};

QuitFlag& quit_flag() {
  static auto* flag = new QuitFlag;  // outlives static destruction; background threads touch it
  return *flag;
}

std::shared_ptr<spdlog::logger> launcher_log() {
  setup_launcher_log();
  return get_logger("launcher");
}

std::string server_url(const std::string& host, long long port) {
  return "http://" + host + ":" + std::to_string(port);
}

std::string configured_url() { return server_url(config_string("server.host"), config_int("server.port")); }

std::string ui_mode() {
  const Json* mode = config_find("ui.mode");
  if (!mode) return "webview";
  // A non-string value is used as its JSON text: 1 gives "1", which is not "webview", so browser
  // mode runs.
  return mode->is_string() ? mode->get<std::string>() : mode->dump();
}

void open_default_browser(const std::string& url) {
  try {
    desktop::open_in_default_browser(url);
  } catch (const std::exception& e) {
    launcher_log()->warn("Could not open the default browser: {}", e.what());
  }
}

// The webview mode's way of showing the interface, without the idle wait.
void open_webview(const std::string& url) {
  if (detail::_launch_edge_app(url)) {
    launcher_log()->info("Edgeアプリモードで起動しました: {}", url);
  } else {
    launcher_log()->info("Edgeが見つからないためブラウザで起動します: {}", url);
    open_default_browser(url);
  }
}

void idle_until_quit() {
  while (!quit_flag().wait_for(500ms)) {
  }
}

}  // namespace

std::filesystem::path icon_path() { return paths().base_dir / "assets" / "icon.ico"; }
std::filesystem::path lock_path() { return paths().base_dir / ".launcher.lock"; }
std::filesystem::path launcher_log_path() { return paths().data_dir / "launcher.log"; }

void setup_launcher_log() {
  static std::once_flag once;
  std::call_once(once, [] { get_logger_with_file("launcher", launcher_log_path()); });
}

bool acquire_single_instance() { return desktop::acquire_single_instance(MUTEX_NAME, lock_path()); }

bool is_server_ready(const std::string& host, int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  // numeric_service takes the port as a number only, with no service-name lookup.
  auto endpoints = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  if (ec) return false;
  bool connected = false;
  asio::async_connect(socket, endpoints, [&](const boost::system::error_code& error, const asio::ip::tcp::endpoint&) {
    connected = !error;
  });
  // run_for limits the attempt to one second; when no endpoint accepts within that time, connected
  // stays false.
  io.run_for(1s);
  return connected;
}

bool wait_for_server(const std::string& host, int port, double timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(timeout);
  // A timeout of 0 or less returns false without any attempt. Each round takes up to about 1 s of
  // connecting plus a 200 ms wait.
  while (std::chrono::steady_clock::now() - start < limit) {
    if (is_server_ready(host, port)) return true;
    // A quit request during the start ends the wait at once.
    if (quit_flag().wait_for(200ms)) return false;
  }
  return false;
}

std::thread::id start_server_thread(const ServerEntry& entry) {
  const std::string host = config_string("server.host");
  const int port = static_cast<int>(config_int("server.port"));
  std::thread server([entry, host, port] {
    desktop::set_current_thread_name(SERVER_THREAD_NAME);
    try {
      // A non-zero status and any exception are only logged; the launcher learns of a failed start
      // only through wait_for_server timing out.
      const int status = entry(host, port);
      if (status != 0) launcher_log()->error("サーバーが異常終了しました\nrun_server returned {}", status);
    } catch (...) {
      log_exception(*launcher_log(), "サーバーが異常終了しました");
    }
  });
  const auto id = server.get_id();
  // Never joined: the process ends without waiting for a crawl pass under way.
  server.detach();
  return id;
}

void start_tray_icon() {
  desktop::TrayOptions tray_options;
  tray_options.id = TRAY_ICON_NAME;
  tray_options.tooltip = APP_TITLE;
  try {
    // A failure to produce the image is logged, and the tray starts without one.
    tray_options.image = detail::_create_icon_image();
  } catch (...) {
    log_exception(*launcher_log(), "Tray icon image unavailable");
  }
  tray_options.items.push_back({"開く", &show_window, true});
  tray_options.items.push_back({"終了", &quit_app, false});
  const auto started = desktop::start_tray(tray_options);
  if (!started.shown) launcher_log()->info("Running without a tray icon: {}", started.reason);
}

// Opens nothing when no Edge executable is found, since the false result is dropped here.
void show_window() { detail::_launch_edge_app(configured_url()); }

void quit_app() {
  // The flag is set before the tray is stopped, so waiting loops end even if stopping the tray
  // throws; that error is swallowed.
  quit_flag().set();
  try {
    desktop::stop_tray();
  } catch (...) {
  }
}

bool shutting_down() { return quit_flag().is_set(); }

void run_webview(const std::string& url) {
  open_webview(url);
  idle_until_quit();
}

void run_browser_mode(const std::string& url) {
  open_default_browser(url);
  launcher_log()->info("ブラウザで開きました: {}", url);
  idle_until_quit();
}

namespace detail {

std::optional<std::filesystem::path> _find_edge_exe() { return desktop::find_edge_executable(); }

bool _launch_edge_app(const std::string& url) {
  const auto edge = _find_edge_exe();
  if (!edge) return false;
  try {
    // A separate profile directory under data_dir keeps the app window apart from the user's own
    // Edge profile; it is passed as an absolute path.
    const auto profile = paths().data_dir / "edge_app_profile";
    std::filesystem::create_directories(profile);
    desktop::start_detached(*edge, {"--app=" + url, "--user-data-dir=" + std::filesystem::absolute(profile).string(),
                                    "--window-size=1280,900"});
    return true;
  } catch (...) {
    log_exception(*launcher_log(), "Edgeアプリモードでの起動に失敗しました");
    return false;
  }
}

std::filesystem::path _ensure_icon_file() { return ensure_icon_file(icon_path()); }

std::filesystem::path _create_icon_image() {
  // Needs the ICO made by _ensure_icon_file, which launcher_main runs before start_tray_icon; the
  // PNG is rewritten on every start.
  const std::string png = icon_largest_entry_png(icon_path());
  const auto dir = paths().data_dir / "tray";
  std::filesystem::create_directories(dir);
  const auto image = dir / "hotami-tray.png";
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + image.string());
  return image;
}

}  // namespace detail

int launcher_main(const LauncherOptions& options) {
  setup_launcher_log();
  // Routed first, so a quit request during the server wait already ends that wait.
  desktop::route_quit_requests(&quit_app);

  std::string host, url, mode;
  int port = 0;
  try {
    host = config_string("server.host");
    port = static_cast<int>(config_int("server.port"));
    url = server_url(host, port);
    mode = ui_mode();
  } catch (...) {
    log_exception(*launcher_log(), "Cannot load the configuration");
    return 1;
  }

  if (!acquire_single_instance()) {
    launcher_log()->info("既に起動済み — ウィンドウを開きます");
    // The interface is opened only when the running server answers; the second instance returns 0
    // either way.
    if (is_server_ready(host, port)) {
      if (mode == "webview") {
        open_webview(url);
      } else {
        open_default_browser(url);
      }
    }
    return 0;
  }

  detail::_ensure_icon_file();

  if (is_server_ready(host, port)) {
    launcher_log()->info("既存サーバーに接続します");
  } else {
    start_server_thread(options.run_server);
    const bool ready = wait_for_server(host, port, options.server_wait_seconds);
    // Checked before `ready`, so quitting during the start ends with 0 rather than being reported
    // as a start failure.
    if (shutting_down()) return 0;
    if (!ready) {
      launcher_log()->error("サーバーの起動に失敗しました");
      return 1;
    }
  }

  start_tray_icon();
  if (mode == "webview") {
    run_webview(url);
  } else {
    run_browser_mode(url);
  }
  return 0;
}

}  // namespace hotami
