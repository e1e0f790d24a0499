#pragma once
// What a desktop application needs from the operating system: one instance at a time,
// starting other programs, the default browser, a notification-area icon, and quit requests.
// desktop_posix.cpp implements it for Linux; a Windows implementation is one more file.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotami::desktop {

struct DesktopError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the machine-wide instance lock `name` (a named mutex where the system has them; on
// POSIX an exclusive lock on lock_path) and holds it until the process ends. When taken, this
// process's id is written to lock_path as decimal text. Returns false only when another
// process holds it; any other failure counts as taken.
bool acquire_single_instance(const std::string& name, const std::filesystem::path& lock_path);

// The Microsoft Edge executable at the usual install locations of this system, if any.
std::optional<std::filesystem::path> find_edge_executable();

// Starts `program` with `args`, detached: not waited for, no inherited descriptors or signal
// mask, not ended with this process. A program without a directory is looked up on PATH.
// Throws DesktopError when it cannot be started.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Opens url in the user's default browser. Throws DesktopError when no opener starts.
void open_in_default_browser(const std::string& url);

struct TrayItem {
  std::string label;
  std::function<void()> action;  // runs on the tray thread
  bool is_default = false;       // what a plain click on the icon runs where the system allows
};

struct TrayOptions {
  std::string id;               // internal name of the icon
  std::filesystem::path image;  // PNG on POSIX, ICO on Windows
  std::string tooltip;
  std::vector<TrayItem> items;  // menu, in this order
};

struct TrayStart {
  bool shown = false;
  std::string reason;  // why there is no icon when !shown
};

// Shows the icon and runs its message loop on a background thread that never keeps the
// process alive. Without a desktop session (no display, or the tray library missing or not
// starting) nothing is shown and the reason is returned.
TrayStart start_tray(const TrayOptions& tray_options);

// Removes the icon and ends its message loop; from any thread, failures ignored.
void stop_tray();

// Routes the system's requests to end the process (SIGINT and SIGTERM; console close on
// Windows) to on_quit, called on a background thread.
// REQUIRES: called before any other thread is started, so that every thread inherits it.
void route_quit_requests(std::function<void()> on_quit);

// Sets the name of the calling thread as debuggers and `ps` show it.
void set_current_thread_name(const std::string& name);

}  // namespace hotami::desktop
