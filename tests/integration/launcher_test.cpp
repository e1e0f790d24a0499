// The launcher as the user meets it: the real hotami-crawler executable in a private
// application directory, fake browsers on PATH that record how they were started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/launcher.hpp"
#include "platform/desktop.hpp"
#include "test_env.hpp"

extern char** environ;

namespace hotami {
namespace {

using namespace std::chrono_literals;
using hotami::testing::free_port;
using hotami::testing::make_temp_dir;
using hotami::testing::read_file;
using hotami::testing::write_file;
using Clock = std::chrono::steady_clock;

// Polls in short steps; tests wait for events, never for fixed seconds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15000ms) {
  // Checks once more after the deadline, so a condition that becomes true during the last sleep
  // still counts.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_script(const std::filesystem::path& path, const std::string& body) {
  // The shebang plus owner execute permission let the script stand in for a program found on PATH.
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

// Records each call as its arguments, one per line, then a "---" line.
void write_recorder(const std::filesystem::path& path) {
  // Calls are appended to a file named after the script, with "$0.calls", so every fake browser
  // keeps its own record; one argument per line keeps arguments that contain spaces intact.
  write_script(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\necho --- >> \"$0.calls\"\n");
}

std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& program) {
  // Starts with one open call, and each "---" closes it and opens the next. The trailing empty
  // entry is then dropped, so "a\n---\nb\n---\n" gives {{a},{b}} and an empty record gives no
  // calls.
  std::vector<std::vector<std::string>> calls(1);
  std::istringstream in(read_file(program.string() + ".calls"));
  for (std::string line; std::getline(in, line);) {
    if (line == "---") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  calls.pop_back();
  return calls;
}

bool port_answers(int port) { return is_server_ready("127.0.0.1", port); }

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// A socket holding the port: bound only (refuses connections, blocks the server's bind) or
// listening (looks like a server that already runs).
struct PortHolder {
  int fd = -1;
  // Bound to loopback only: without listen, connections are refused but no one else can bind the
  // port. With a backlog of 16, connections complete in the kernel, so it looks like a running
  // server.
  PortHolder(int port, bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
  }
  ~PortHolder() { ::close(fd); }
};

class LauncherTest : public ::testing::Test {
 protected:
  // Each test gets its own application directory, a bin directory whose xdg-open only records its
  // calls, and a port nothing is using.
  void SetUp() override {
    dir_ = make_temp_dir("hotami-launcher");
    bin_ = dir_ / "bin";
    write_recorder(bin_ / "xdg-open");
    port_ = free_port();
  }

  void TearDown() override {
    // Any launched process still alive is killed. Every pid is then reaped, including those that
    // already exited, before the directory is removed.
    for (pid_t pid : started_) {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  void write_config(const std::string& mode) {
    // Only server.host, server.port and ui.mode are written; the rest of the configuration is left
    // to the launcher.
    write_file(dir_ / "config.yaml",
               "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) + "\nui:\n  mode: " + mode + "\n");
  }

  pid_t launch(std::optional<double> server_wait = std::nullopt) {
    // The child gets only these variables. PATH puts the fake browsers ahead of /usr/bin:/bin, and
    // HOME points into the test directory so nothing outside it is touched.
    std::vector<std::string> env = {"HOTAMI_BASE_DIR=" + dir_.string(), "PATH=" + bin_.string() + ":/usr/bin:/bin",
                                    "HOME=" + dir_.string()};
    // Only set when a test needs a short wait for a server that never becomes ready.
    if (server_wait) env.push_back("HOTAMI_TEST_SERVER_WAIT_SECONDS=" + std::to_string(*server_wait));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = HOTAMI_LAUNCHER_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (dir_ / "output.txt").string();
    // stdout is appended to output.txt and stderr joins it, so both streams from several launches
    // end up in one file.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    started_.push_back(pid);
    return pid;
  }

  // The exit status, or nullopt when the process is still running after `limit`.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string log() { return read_file(dir_ / "data" / "launcher.log"); }
  bool logged(const std::string& line) { return contains(log(), line); }
  std::string url() { return "http://127.0.0.1:" + std::to_string(port_); }

  // "終了" by signal: the process ends with status 0 within about half a second.
  void expect_quick_quit(pid_t pid, int sig) {
    // Time is measured from the signal being sent. Waiting up to 5 s separates "too slow" (the 700
    // ms check) from "never quit".
    const auto asked = Clock::now();
    ASSERT_EQ(::kill(pid, sig), 0);
    const auto status = wait_exit(pid, 5000ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(status.has_value()) << "still running after the quit request";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took.count(), 700) << "quit took " << took.count() << " ms";
  }

  std::filesystem::path dir_, bin_;
  int port_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(LauncherTest, BrowserModeStartsServerOpensBrowserAndQuitsOnSigterm) {
  write_config("browser");
  const pid_t pid = launch();
  // The browser line is only logged once the server answers, so the port check that follows can be
  // made at once.
  ASSERT_TRUE(eventually([&] { return logged("ブラウザで開きました: " + url()); })) << log();
  EXPECT_TRUE(port_answers(port_));
  // The recorder runs detached; its record may land a moment after the log line.
  EXPECT_TRUE(eventually([&] { return recorded_calls(bin_ / "xdg-open").size() == 1; }));
  EXPECT_EQ(recorded_calls(bin_ / "xdg-open"), (std::vector<std::vector<std::string>>{{url()}}));

  // The lock file names the running launcher's pid.
  EXPECT_EQ(read_file(dir_ / ".launcher.lock"), std::to_string(pid));
  EXPECT_EQ(read_file(dir_ / "assets" / ".icon_version"), "2");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "assets" / "icon.ico"));
  const auto names = thread_names(pid);
  // A "crawler-server" thread inside the launcher shows that the server was started in-process.
  EXPECT_NE(std::find(names.begin(), names.end(), "crawler-server"), names.end());
  // No display in tests: said once, and the application runs on.
  EXPECT_TRUE(logged("Running without a tray icon"));
  // The launcher's lines reach app.log as well once the server has set up logging.
  EXPECT_TRUE(contains(read_file(dir_ / "data" / "app.log"), "launcher: ブラウザで開きました"));
  const std::string line = log().substr(0, log().find('\n'));
  // Only the first log line is checked for the timestamp-with-milliseconds, level and "launcher:"
  // prefix format.
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] launcher: )")))
      << line;

  // A second start only opens the interface again and leaves the first one alone.
  const pid_t second = launch();
  // The second launch exits 0 after opening the interface again, while the first stays alive and
  // keeps the port.
  EXPECT_EQ(wait_exit(second, 10000ms), 0);
  EXPECT_TRUE(logged("既に起動済み — ウィンドウを開きます"));
  EXPECT_TRUE(eventually([&] { return recorded_calls(bin_ / "xdg-open").size() == 2; }));
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(port_answers(port_));

  expect_quick_quit(pid, SIGTERM);
}

TEST_F(LauncherTest, WebviewModeOpensEdgeAppWindowAndAgainOnSecondStart) {
  write_config("webview");
  write_recorder(bin_ / "microsoft-edge");
  const pid_t pid = launch();
  ASSERT_TRUE(eventually([&] { return logged("Edgeアプリモードで起動しました: " + url()); })) << log();
  const auto profile = dir_ / "data" / "edge_app_profile";
  // Edge gets the app URL, a profile under the data directory and a fixed window size, and the
  // same arguments again on a second start.
  const std::vector<std::string> expected = {"--app=" + url(), "--user-data-dir=" + profile.string(),
                                             "--window-size=1280,900"};
  EXPECT_TRUE(eventually([&] { return recorded_calls(bin_ / "microsoft-edge").size() == 1; }));
  EXPECT_EQ(recorded_calls(bin_ / "microsoft-edge"), (std::vector<std::vector<std::string>>{expected}));
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  // In webview mode with Edge found, the default browser is never called.
  EXPECT_FALSE(std::filesystem::exists(bin_ / "xdg-open.calls"));

  const pid_t second = launch();
  EXPECT_EQ(wait_exit(second, 10000ms), 0);
  EXPECT_TRUE(eventually([&] { return recorded_calls(bin_ / "microsoft-edge").size() == 2; }));
  EXPECT_EQ(recorded_calls(bin_ / "microsoft-edge"), (std::vector<std::vector<std::string>>{expected, expected}));
  EXPECT_EQ(::kill(pid, 0), 0);

  expect_quick_quit(pid, SIGINT);
}

TEST_F(LauncherTest, WebviewModeWithoutEdgeFallsBackToDefaultBrowser) {
  // First an explicit webview mode, then a config with an empty ui section and no host, where
  // webview has to come from the default. Edge is not put on the private PATH in either round.
  for (const char* unset : {"", "ui: {}\n"}) {
    SCOPED_TRACE(unset);
    // Mode "webview" explicitly, then by default when the key is missing.
    if (*unset) {
      write_file(dir_ / "config.yaml", "server:\n  port: " + std::to_string(port_) + "\n" + unset);
    } else {
      write_config("webview");
    }
    // Cleared each round so the count of one call belongs to this round's launch.
    std::filesystem::remove(bin_ / "xdg-open.calls");
    const pid_t pid = launch();
    ASSERT_TRUE(eventually([&] { return logged("Edgeが見つからないためブラウザで起動します: " + url()); })) << log();
    EXPECT_TRUE(eventually([&] { return recorded_calls(bin_ / "xdg-open").size() == 1; }));
    EXPECT_EQ(recorded_calls(bin_ / "xdg-open"), (std::vector<std::vector<std::string>>{{url()}}));
    expect_quick_quit(pid, SIGTERM);
  }
}

TEST_F(LauncherTest, ServerThatNeverAnswersEndsWithStatus1AndASecondStartOpensNothing) {
  write_config("browser");
  // Bound but not listening, so the server's bind fails and the port never answers. The 3 s server
  // wait keeps the failure quick.
  PortHolder blocker(port_, /*listening=*/false);
  const pid_t first = launch(/*server_wait=*/3.0);
  // Waiting for the lock to hold the first pid makes sure the second launch finds the lock taken.
  ASSERT_TRUE(eventually([&] { return read_file(dir_ / ".launcher.lock") == std::to_string(first); }));

  // While the first is still waiting for its server, a second start opens nothing.
  const pid_t second = launch();
  EXPECT_EQ(wait_exit(second, 10000ms), 0);
  EXPECT_TRUE(logged("既に起動済み — ウィンドウを開きます"));

  // The first launch reports the server's failure and exits 1 without ever opening a browser.
  EXPECT_EQ(wait_exit(first, 15000ms), 1);
  EXPECT_TRUE(logged("サーバーが異常終了しました")) << log();
  EXPECT_TRUE(logged("[ERROR] launcher: サーバーの起動に失敗しました")) << log();
  EXPECT_FALSE(std::filesystem::exists(bin_ / "xdg-open.calls"));
  EXPECT_FALSE(logged("Running without a tray icon"));  // no tray step after a failed start
}

TEST_F(LauncherTest, ServerAlreadyRunningIsUsedWithoutStartingAnother) {
  write_config("browser");
  // A listening holder answers like a running server, so the launcher connects to it. No
  // crawler-server thread may appear.
  PortHolder running(port_, /*listening=*/true);
  const pid_t pid = launch();
  ASSERT_TRUE(eventually([&] { return logged("ブラウザで開きました: " + url()); })) << log();
  EXPECT_TRUE(logged("既存サーバーに接続します"));
  const auto names = thread_names(pid);
  EXPECT_EQ(std::find(names.begin(), names.end(), "crawler-server"), names.end());
  expect_quick_quit(pid, SIGTERM);
}

TEST_F(LauncherTest, BrokenConfigurationFailsBeforeAnythingElse) {
  // Invalid YAML must stop the launcher before it creates assets, takes the lock, opens a browser
  // or binds the port.
  write_file(dir_ / "config.yaml", "server: [unclosed\n");
  const pid_t pid = launch();
  EXPECT_EQ(wait_exit(pid, 10000ms), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "assets"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".launcher.lock"));
  EXPECT_FALSE(std::filesystem::exists(bin_ / "xdg-open.calls"));
  EXPECT_FALSE(port_answers(port_));
}

bool on_path(const std::string& program) {
  // Uses the shell's command -v, so the answer follows the test runner's own PATH.
  return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

// The tray as a panel uses it: the menu the icon exports on a private session bus, under a
// virtual display.
TEST_F(LauncherTest, TrayMenuOpensTheWindowAndQuits) {
  // Needs a virtual X display and a private session bus; without those tools the test is skipped
  // instead of failing.
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "needs xvfb-run and dbus-run-session";
  write_config("webview");
  write_recorder(bin_ / "microsoft-edge");
  const auto script = hotami::testing::source_dir() / "tests" / "integration" / "launcher_tray_session.sh";
  const auto out = dir_ / "tray.txt";
  // DISPLAY and WAYLAND_DISPLAY are removed so only xvfb-run's display is visible. The session
  // script gets the launcher and the Edge call file, and its stdout is captured in tray.txt.
  const std::string command = "cd '" + dir_.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + dir_.string() +
                              "' HOTAMI_BASE_DIR='" + dir_.string() + "' PATH='" + bin_.string() +
                              ":/usr/bin:/bin' xvfb-run -a dbus-run-session -- bash '" + script.string() + "' '" +
                              HOTAMI_LAUNCHER_EXE + "' '" + (bin_ / "microsoft-edge.calls").string() + "' > '" +
                              out.string() + "' 2> /dev/null";
  std::system(command.c_str());
  const std::string seen = read_file(out);
  // The menu has the two items, the icon's id, title and status are exported, Edge was called
  // twice (at start and from the menu), and the launcher exited 0.
  EXPECT_TRUE(contains(seen,
                       "item 開く\n"
                       "item 終了\n"
                       "Id image_crawler\n"
                       "Title ほたみ画像収集クローラー\n"
                       "Status Active\n"
                       "edge calls 2\n"
                       "exit 0\n"))
      << seen << log();
  std::smatch took;
  // The session script reports how long quitting from the menu took, and that must also stay under
  // 700 ms.
  ASSERT_TRUE(std::regex_search(seen, took, std::regex(R"(quit ms (\d+))"))) << seen;
  EXPECT_LT(std::stoi(took[1]), 700) << seen;
  EXPECT_FALSE(logged("Running without a tray icon"));
  EXPECT_FALSE(std::filesystem::exists(bin_ / "xdg-open.calls"));
}

// ---- the operating-system layer, in process ---------------------------------------------

TEST(DesktopLayer, ReadinessAndWaitFollowThePort) {
  const int port = free_port();
  // Nothing listens on a fresh port: not ready, and a 0.3 s wait gives up well within 2 s.
  EXPECT_FALSE(is_server_ready("127.0.0.1", port));
  const auto start = Clock::now();
  EXPECT_FALSE(wait_for_server("127.0.0.1", port, 0.3));
  EXPECT_LT(Clock::now() - start, 2s);
  PortHolder listening(port, true);
  EXPECT_TRUE(is_server_ready("127.0.0.1", port));
  EXPECT_TRUE(wait_for_server("127.0.0.1", port, 0.3));
  // A host name that cannot be resolved counts as not ready instead of throwing.
  EXPECT_FALSE(is_server_ready("not a host name", port));
}

TEST(DesktopLayer, SingleInstanceLockIsExclusiveAndNamesItsHolder) {
  const auto dir = make_temp_dir("hotami-lock");
  const auto lock = dir / "nested" / ".launcher.lock";
  // The missing "nested" directory is created, and the lock file names this process.
  EXPECT_TRUE(desktop::acquire_single_instance(MUTEX_NAME, lock));
  EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
  // A second attempt from the same process is refused, so the lock does not depend on which
  // process holds it.
  EXPECT_FALSE(desktop::acquire_single_instance(MUTEX_NAME, lock));
  // A lock file that cannot be opened is no reason to refuse the start.
  write_file(dir / "missing-dir-is-a-file", "x");
  // One parent in this path is a regular file, so the lock cannot be opened, yet the start is
  // still allowed.
  EXPECT_TRUE(desktop::acquire_single_instance(MUTEX_NAME, dir / "missing-dir-is-a-file" / "x" / ".lock"));
  std::filesystem::remove_all(dir);
}

TEST(DesktopLayer, DetachedProgramsGetNoDescriptorsOrBlockedSignalsOfOurs) {
  const auto dir = make_temp_dir("hotami-detach");
  const auto report = dir / "report.txt";
  // Python reports its own state as exec left it (a shell would change its mask itself).
  const std::string probe =
      "import os, signal, sys\n"
      "blocked = sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))\n"
      "text = ('leaked' if os.path.exists('/proc/self/fd/47') else 'clean') + ' blocked=' + repr(blocked) + '\\n'\n"
      "text += '|'.join(sys.argv[1:]) + '\\n'\n"
      "open(sys.argv[1] + '.tmp', 'w').write(text)\n"
      "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n";
  // An open descriptor on fd 47 without close-on-exec, and SIGTERM blocked in the caller: the
  // detached program must see neither.
  const int inherited = ::open(dir.c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_EQ(::dup2(inherited, 47), 47);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // The arguments include one with a space and an empty one, which must come through unchanged.
  // The probe writes to a temporary name and renames it, so the file never shows up half written.
  desktop::start_detached("python3", {"-c", probe, report.string(), "two words", ""});
  // The mask and the descriptors are restored as soon as the start returns, so the rest of the
  // test runs with the original state.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(47);
  ::close(inherited);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  EXPECT_EQ(read_file(report), "clean blocked=[]\n" + report.string() + "|two words|\n");

  // A program that cannot be found and a file without execute permission both raise DesktopError.
  EXPECT_THROW(desktop::start_detached("surely-no-such-program-here", {}), desktop::DesktopError);
  write_file(dir / "not-executable", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "not-executable", std::filesystem::perms::owner_read);
  EXPECT_THROW(desktop::start_detached(dir / "not-executable", {}), desktop::DesktopError);
  std::filesystem::remove_all(dir);
}

TEST(DesktopLayer, EdgeIsLookedUpOnPathInOrder) {
  const auto dir = make_temp_dir("hotami-edge");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "a").string().append(":").append((dir / "b").string()).c_str(), 1);
  if (!std::filesystem::exists("/opt/microsoft/msedge/msedge")) {
    EXPECT_EQ(desktop::find_edge_executable(), std::nullopt);
  }
  write_script(dir / "b" / "microsoft-edge-stable", "");
  // The -stable name is found when it is the only one.
  EXPECT_EQ(desktop::find_edge_executable(), dir / "b" / "microsoft-edge-stable");
  write_script(dir / "b" / "microsoft-edge", "");
  // Plain microsoft-edge is preferred over microsoft-edge-stable in the same directory.
  EXPECT_EQ(desktop::find_edge_executable(), dir / "b" / "microsoft-edge");
  write_file(dir / "a" / "microsoft-edge", "not executable");
  // A non-executable file earlier on PATH is skipped.
  EXPECT_EQ(desktop::find_edge_executable(), dir / "b" / "microsoft-edge");
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hotami
