#pragma once
// The desktop launcher: one instance, the server on a background thread, the tray icon,
// and the interface in an Edge app window or the default browser.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace hotami {

inline constexpr const char* APP_TITLE = "ほたみ画像収集クローラー";
inline constexpr const char* MUTEX_NAME = "Global\\HotamiImageCrawler_v1";
inline constexpr const char* TRAY_ICON_NAME = "image_crawler";
inline constexpr const char* SERVER_THREAD_NAME = "crawler-server";
inline constexpr double SERVER_WAIT_SECONDS = 60.0;

std::filesystem::path icon_path();          // ICON_PATH: BASE_DIR/assets/icon.ico
std::filesystem::path lock_path();          // LOCK_PATH: BASE_DIR/.launcher.lock
std::filesystem::path launcher_log_path();  // LOG_PATH: BASE_DIR/data/launcher.log

// The server entry as the launcher calls it (run_server in the real program).
using ServerEntry = std::function<int(std::optional<std::string>, std::optional<int>)>;

struct LauncherOptions {
  ServerEntry run_server;
  double server_wait_seconds = SERVER_WAIT_SECONDS;
};

// The start sequence up to the idle loop's end. Returns the exit status; the caller ends the
// process without joining the background threads.
// REQUIRES: called on the main thread before any other thread starts.
int launcher_main(const LauncherOptions& options);

// Sets up the "launcher" logger (launcher.log plus the shared application handlers).
void setup_launcher_log();

bool acquire_single_instance();
// A TCP connection to host:port succeeds within one second.
bool is_server_ready(const std::string& host, int port);
// Polls every 0.2 s until the server answers (true) or `timeout` seconds pass or the
// application is asked to quit (false).
bool wait_for_server(const std::string& host, int port, double timeout = SERVER_WAIT_SECONDS);
// Runs entry(host, port) on the detached thread "crawler-server"; a failure is logged.
std::thread::id start_server_thread(const ServerEntry& entry);

void start_tray_icon();
void show_window();  // "開く"
void quit_app();     // "終了"; also what SIGINT and SIGTERM do
bool shutting_down();

// Open the interface, then idle until shutting_down().
void run_webview(const std::string& url);
void run_browser_mode(const std::string& url);

namespace detail {
std::optional<std::filesystem::path> _find_edge_exe();
bool _launch_edge_app(const std::string& url);
std::filesystem::path _ensure_icon_file();
// An image file of the icon that the tray can show (the largest ICO entry as PNG).
std::filesystem::path _create_icon_image();
}  // namespace detail

}  // namespace hotami
