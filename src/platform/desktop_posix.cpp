/*
 * Implements the desktop hooks on POSIX: a single-instance lock file, finding Edge, starting
 * detached programs, a tray icon and routing of quit signals. start_detached builds argv before a
 * double fork and learns of an execve failure through a close-on-exec pipe, into which exec_child
 * writes errno. The tray loads libayatana-appindicator with dlopen and binds its functions into
 * the process-wide Tray. GTK's main loop then runs on a detached thread; start_tray waits up to 10
 * seconds for that thread's promise, and stop_tray asks the thread to quit through g_idle_add.
 * Only the first start_tray call tries to start the tray; later calls report whether it is
 * running.
 */
#include "platform/desktop.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

// Types only: the tray library is loaded at run time, so the executable starts on
// machines without GTK or a display.
#include <libayatana-appindicator/app-indicator.h>

extern char** environ;

namespace hotami::desktop {
namespace {

// True only for a regular file that the real user may execute; an error from the status check
// counts as not a file.
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Tries each PATH entry in order and returns the first executable match. An empty entry means the
// current directory, so PATH "/usr/bin::/bin" tries /usr/bin/name, ./name, then /bin/name. An
// unset PATH gives nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    auto candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    // The last entry has no colon after it, so the loop ends only after that entry has been tried.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void exec_child(const char* program, char* const argv[], int error_fd) {
  // Runs in the grandchild after fork. It resets the signal mask and the listed dispositions so
  // the program starts with default signal handling, sends the standard streams to /dev/null, and
  // reports an execve failure on fd 3.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
  // If /dev/null cannot be opened, the child keeps the standard streams it inherited.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Keep only the error pipe, as fd 3, so the child holds none of our sockets or locks
  // (an inherited listening socket or instance lock would outlive this process).
  if (error_fd != 3) ::dup2(error_fd, 3);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  // When close_range fails, the loop closes descriptors one by one up to 65535.
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  ::execve(program, argv, environ);
  // Reached only when execve fails. The errno goes through fd 3 to start_detached, and 127 is the
  // shell's code for a command that cannot run. On success fd 3 closes at exec, and the parent
  // reads end-of-file instead.
  int err = errno;
  [[maybe_unused]] auto n = ::write(3, &err, sizeof err);
  ::_exit(127);
}

// ---- tray -------------------------------------------------------------------------------

// The library functions the tray uses, looked up once.
struct TrayLibrary {
  // Each slot has the exact type of the library function, so calls through it are checked against
  // the header's signatures.
  decltype(&gtk_init_check) init_check = nullptr;
  decltype(&gtk_menu_new) menu_new = nullptr;
  decltype(&gtk_menu_item_new_with_label) menu_item_new_with_label = nullptr;
  decltype(&gtk_menu_shell_append) menu_shell_append = nullptr;
  decltype(&gtk_widget_show_all) widget_show_all = nullptr;
  decltype(&gtk_main) main = nullptr;
  decltype(&gtk_main_quit) main_quit = nullptr;
  decltype(&g_signal_connect_data) signal_connect_data = nullptr;
  decltype(&g_idle_add) idle_add = nullptr;
  decltype(&app_indicator_new) indicator_new = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_secondary_activate_target) set_secondary_target = nullptr;
};

template <typename F>
bool bind_symbol(void* handle, const char* name, F& slot) {
  // Casts dlsym's result to the slot's function-pointer type; a missing symbol leaves the slot
  // null and returns false.
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

// Loads libayatana-appindicator (and through it GTK); an error text when it cannot.
std::string load_tray_library(TrayLibrary& lib) {
  // RTLD_NOW resolves all symbols at load, so a broken library fails here and not at a later call.
  // RTLD_LOCAL keeps its symbols out of the global namespace. The GTK functions are also looked up
  // through this handle, because the indicator library brings GTK in as a dependency.
  void* handle = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    return std::string("tray library not available: ") + (err ? err : "unknown error");
  }
  // && stops at the first missing symbol, so the later slots stay null. The handle stays open,
  // which keeps the bound pointers valid.
  bool ok =
      bind_symbol(handle, "gtk_init_check", lib.init_check) && bind_symbol(handle, "gtk_menu_new", lib.menu_new) &&
      bind_symbol(handle, "gtk_menu_item_new_with_label", lib.menu_item_new_with_label) &&
      bind_symbol(handle, "gtk_menu_shell_append", lib.menu_shell_append) &&
      bind_symbol(handle, "gtk_widget_show_all", lib.widget_show_all) && bind_symbol(handle, "gtk_main", lib.main) &&
      bind_symbol(handle, "gtk_main_quit", lib.main_quit) &&
      bind_symbol(handle, "g_signal_connect_data", lib.signal_connect_data) &&
      bind_symbol(handle, "g_idle_add", lib.idle_add) && bind_symbol(handle, "app_indicator_new", lib.indicator_new) &&
      bind_symbol(handle, "app_indicator_set_status", lib.set_status) &&
      bind_symbol(handle, "app_indicator_set_menu", lib.set_menu) &&
      bind_symbol(handle, "app_indicator_set_icon_theme_path", lib.set_icon_theme_path) &&
      bind_symbol(handle, "app_indicator_set_title", lib.set_title) &&
      bind_symbol(handle, "app_indicator_set_secondary_activate_target", lib.set_secondary_target);
  if (!ok) return "tray library lacks a needed function";
  // An empty text means every function was bound.
  return {};
}

// Process-wide tray state; the icon lives until the process ends or stop_tray.
struct Tray {
  // Serializes start_tray and stop_tray.
  std::mutex mutex;
  // Set by the first start_tray call, whether or not the tray then comes up.
  bool started = false;
  TrayLibrary lib;
  // A copy of the caller's options; on_menu_item reads the item actions from it on the tray
  // thread.
  TrayOptions tray_options;
  AppIndicator* indicator = nullptr;  // touched on the tray thread only
  // True from just before run_tray fulfils its promise until quit_on_tray_thread runs. Other
  // threads read it, which is why it is atomic.
  std::atomic<bool> running{false};
};

Tray& tray() {
  static Tray* t = new Tray;  // never destroyed: the tray thread may outlive static destruction
  return *t;
}

// GTK "activate" handler. run_tray packs the item index into the user-data pointer; an index out
// of range or an item without an action does nothing.
void on_menu_item(GtkMenuItem*, gpointer index) {
  auto& items = tray().tray_options.items;
  const auto i = reinterpret_cast<std::uintptr_t>(index);
  if (i < items.size() && items[i].action) items[i].action();
}

// Queued by stop_tray through g_idle_add, so it runs on the tray thread inside gtk_main. It hides
// the icon, ends the main loop and clears running. Returning G_SOURCE_REMOVE makes it run only
// once.
gboolean quit_on_tray_thread(gpointer) {
  auto& t = tray();
  if (t.indicator) t.lib.set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
  t.lib.main_quit();
  t.running = false;
  return G_SOURCE_REMOVE;
}

// Body of the tray thread. Both the failure path and the success path fulfil the promise exactly
// once, and start_tray waits on it. After success, gtk_main blocks this thread until
// quit_on_tray_thread ends the loop.
void run_tray(std::promise<TrayStart> started) {
  set_current_thread_name("tray");
  auto& t = tray();
  // Null argc and argv pass GTK no command-line options; the call returns false when no display
  // can be opened.
  if (!t.lib.init_check(nullptr, nullptr)) {
    started.set_value({false, "GTK could not open the display"});
    return;
  }
  GtkWidget* menu = t.lib.menu_new();
  GtkWidget* default_item = nullptr;
  for (std::size_t i = 0; i < t.tray_options.items.size(); ++i) {
    GtkWidget* item = t.lib.menu_item_new_with_label(t.tray_options.items[i].label.c_str());
    // The index i travels inside the pointer and on_menu_item unpacks it. Nothing is allocated for
    // it, so no destroy notifier is given.
    t.lib.signal_connect_data(item, "activate", reinterpret_cast<GCallback>(&on_menu_item),
                              reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(i)), nullptr, GConnectFlags{});
    t.lib.menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), item);
    // When several items are marked default, the last one wins.
    if (t.tray_options.items[i].is_default) default_item = item;
  }
  t.lib.widget_show_all(menu);
  // Indicators take an icon name plus a theme path, so the image /dir/icon.png becomes the name
  // "icon", searched for in /dir.
  const std::string icon_name = t.tray_options.image.stem().string();
  t.indicator = t.lib.indicator_new(t.tray_options.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  t.lib.set_icon_theme_path(t.indicator, t.tray_options.image.parent_path().c_str());
  t.lib.set_title(t.indicator, t.tray_options.tooltip.c_str());
  t.lib.set_menu(t.indicator, reinterpret_cast<GtkMenu*>(menu));
  // Indicators always open the menu on a click; the middle button runs the default item.
  if (default_item) t.lib.set_secondary_target(t.indicator, default_item);
  t.lib.set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Set before the promise, so running is already true when start_tray returns success.
  t.running = true;
  started.set_value({true, {}});
  t.lib.main();
}

}  // namespace

// Returns false only when another process holds the flock on lock_path. If the file cannot be
// created or opened, or flock fails in any other way, it returns true so the app still starts. On
// success the descriptor stays open and the file holds this process's pid.
bool acquire_single_instance(const std::string&, const std::filesystem::path& lock_path) {
  std::error_code ec;
  std::filesystem::create_directories(lock_path.parent_path(), ec);
  // Close-on-exec, so programs we start (the browser) do not keep the lock after we end.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // EWOULDBLOCK means the lock is held elsewhere; any other error is not taken as a sign of a
    // second instance.
    return err != EWOULDBLOCK;
  }
  // The descriptor stays open for the life of the process; the system drops the lock at exit.
  const std::string pid = std::to_string(::getpid());
  // Truncating first keeps an older, longer pid from leaving trailing digits: writing 123 over
  // 98765 would read "12365". A failed write still leaves the lock held.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return true;
}

// Tries both launcher names on PATH first, then the fixed install path; nullopt when none of them
// is executable.
std::optional<std::filesystem::path> find_edge_executable() {
  for (const char* name : {"microsoft-edge", "microsoft-edge-stable"}) {
    if (auto found = find_on_path(name)) return found;
  }
  const std::filesystem::path installed = "/opt/microsoft/msedge/msedge";
  if (is_executable_file(installed)) return installed;
  return std::nullopt;
}

// Starts the program without waiting for it and without leaving a child to reap. A bare name is
// looked up on PATH, and a path with a directory part is used as given. Throws DesktopError when
// the lookup, pipe or fork fails, or when the grandchild's execve fails.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::filesystem::path resolved = program;
  if (!program.has_parent_path()) {
    auto found = find_on_path(program.string());
    if (!found) throw DesktopError(program.string() + " not found on PATH");
    resolved = *found;
  }
  // Everything the child needs is made before fork.
  const std::string program_text = resolved.string();
  std::vector<std::string> argv_text;
  argv_text.push_back(program_text);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The argv entries point into argv_text's strings, so argv_text must not change after this. The
  // trailing nullptr ends the list for execve.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // With O_CLOEXEC the write end closes on a successful execve, so the parent reads end-of-file.
  // exec_child copies the write end to fd 3 and sets the flag again, because dup2 clears it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw DesktopError(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw DesktopError(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {
    // A grandchild in its own session: reparented to init, never a zombie of ours.
    ::setsid();
    // The intermediate child exits right after forking, so the parent's waitpid returns quickly.
    // If this fork fails, its errno goes back through the pipe instead.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_child(program_text.c_str(), argv.data(), pipe_fds[1]);
    if (grandchild < 0) {
      int err = errno;
      [[maybe_unused]] auto n = ::write(pipe_fds[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Reaps the intermediate child, retrying on EINTR. The parent and that child no longer hold the
  // write end, so the read below waits only on the grandchild.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The read returns 0 at end-of-file once the grandchild has exec'd, or returns the size of an
  // int when an errno was written. Any other result returns without an error.
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(pipe_fds[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno))
    throw DesktopError("cannot start " + program_text + ": " + std::strerror(child_errno));
}

// Only a failure to launch xdg-open is reported, not what happens to the URL afterwards.
void open_in_default_browser(const std::string& url) { start_detached("xdg-open", {url}); }

// Only the first call starts the tray. Later calls return the state of running, with an error text
// when the tray is not running.
TrayStart start_tray(const TrayOptions& tray_options) {
  auto& t = tray();
  std::lock_guard lock(t.mutex);
  if (t.started) return {t.running.load(), t.running ? "" : "tray already tried"};
  t.started = true;
  // Needs a non-empty DISPLAY or WAYLAND_DISPLAY; checking them first avoids loading GTK when
  // there is no display.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland))
    return {false, "no desktop session (DISPLAY and WAYLAND_DISPLAY unset)"};
  if (auto err = load_tray_library(t.lib); !err.empty()) return {false, err};
  // Copied before the thread starts, so the tray thread reads options that no longer change.
  t.tray_options = tray_options;
  std::promise<TrayStart> promise;
  auto future = promise.get_future();
  std::thread(run_tray, std::move(promise)).detach();
  // On timeout the detached thread keeps going and may still come up, and running then turns true.
  // started stays set, so no call starts a second thread.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {false, "the tray did not start within 10 seconds"};
  return future.get();
}

// Asynchronous: it schedules quit_on_tray_thread and returns without waiting, and does nothing
// unless the tray is running. g_idle_add may be called from any thread, which is why it carries
// the request.
void stop_tray() {
  auto& t = tray();
  std::lock_guard lock(t.mutex);
  if (t.running && t.lib.idle_add) t.lib.idle_add(&quit_on_tray_thread, nullptr);
}

// Threads that already exist keep their old mask and may still receive these signals.
void route_quit_requests(std::function<void()> on_quit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked in every thread started later, so only the waiter below receives them, whatever
  // handlers other code installs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The new thread inherits the blocked mask, which sigwait requires; the set is captured by value
  // for it.
  std::thread([set, on_quit = std::move(on_quit)] {
    set_current_thread_name("quit-signals");
    while (true) {
      int sig = 0;
      // on_quit runs on this thread once for each signal, so a repeated SIGINT calls it again. The
      // loop never ends.
      if (sigwait(&set, &sig) == 0 && on_quit) on_quit();
    }
  }).detach();
}

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 bytes plus the terminator.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace hotami::desktop
