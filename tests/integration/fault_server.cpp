/*
 * Runs the real hotami-server binary as a child process, with HOTAMI_BASE_DIR and
 * HOTAMI_CONNECT_TO taken from the test, and waits until it answers /login and accepts a login.
 * ServerProcess owns the child's pid and any raw POST sockets sent with fire; reaping the child by
 * SIGKILL or SIGTERM also closes those sockets. After a restart, expect_sound_store checks the
 * SQLite store, the archives directory (through a python3 zipfile script started by run_capture)
 * and every saved image record. StoreProbe keeps one read-only SQLite connection for counting
 * queries while a server writes. fault_seed and eventually supply replayable randomness and
 * bounded polling.
 */
#include "fault_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/db.hpp"
#include "app/media_ref.hpp"
#include "app/paths.hpp"
#include "platform/params.hpp"
#include "platform/sqlite.hpp"

// The parent's environment, passed to posix_spawnp and copied into the server's environment.
extern char** environ;

namespace hotami::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reports every file of the directory that is not an archive testing clean.
constexpr const char* ARCHIVE_CHECK = R"(import pathlib, sys, zipfile
problems = []
for path in sorted(pathlib.Path(sys.argv[1]).iterdir()):
    if path.suffix != '.zip':
        problems.append(f'{path.name}: left behind')
        continue
    try:
        with zipfile.ZipFile(path) as archive:
            bad = archive.testzip()
            if bad is not None:
                problems.append(f'{path.name}: member {bad} fails its CRC')
    except Exception as error:
        problems.append(f'{path.name}: {error}')
print('\n'.join(problems), end='')
)";

// Runs a program with an argument vector and returns what it wrote to stdout.
std::string run_capture(const std::vector<std::string>& args) {
  // The child's stdout is duplicated onto the pipe's write end, and the child's copy of the read
  // end is closed.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // All output is read before waitpid, so a child with more output than the pipe buffer holds
  // cannot block forever writing it.
  for (ssize_t n; rc == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_fds[0]);
  // The read end is already closed here, so a failed start does not leak a descriptor.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed: " + out);
  return out;
}

}  // namespace

std::uint32_t fault_seed() {
  // std::stoul throws on non-numeric text, and the cast keeps only the low 32 bits of a larger
  // value.
  std::uint32_t seed = std::random_device{}();
  if (const char* text = std::getenv("HOTAMI_FAULT_SEED"); text && *text)
    seed = static_cast<std::uint32_t>(std::stoul(text));
  std::cout << "fault seed: " << seed << " (replay with HOTAMI_FAULT_SEED=" << seed << ")" << std::endl;
  ::testing::Test::RecordProperty("fault_seed", std::to_string(seed));
  return seed;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::microseconds step) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts; with a zero limit the condition runs exactly once.
  return condition();
}

void FaultTest::register_thread(const std::string& thread_url) {
  // The port comes first because the config embeds it, and the config is written before the store
  // is made.
  port_ = free_port();
  write_config(fault_config(port_));
  init_db();
  auto db = SessionLocal();
  Thread t;
  t.url = thread_url;
  db->add(t);
  db->commit();
}

std::string FaultTest::connect_to() const {
  // Both fake hosts map to the same FakeServer, joined with a comma into one HOTAMI_CONNECT_TO
  // value.
  return board_.connect_to_entry("board.example.org") + "," + board_.connect_to_entry("media.example.org");
}

std::string fault_config(int port) {
  return "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
         "\nauth:\n  username: admin\n  password: fault-test-password\n  secret_key: fault-test-secret-key\n"
         "crawler:\n  check_interval_min: 3600\n  check_interval_max: 3600\n  request_timeout: 5\n"
         "  image_delay_min: 0\n  image_delay_max: 0\n  thread_delay_min: 0\n  thread_delay_max: 0\n"
         "  page_delay_min: 0\n  page_delay_max: 0\n"
         "archive:\n  auto_enabled: false\n";
}

ServerProcess::ServerProcess(std::filesystem::path base_dir, int port, std::string connect_to)
    : base_dir_(std::move(base_dir)), port_(port), connect_to_(std::move(connect_to)) {}

ServerProcess::~ServerProcess() {
  // reap already drops the requests; the second call only clears an empty list.
  if (running()) reap(SIGKILL);
  drop_requests();
}

void ServerProcess::spawn(const std::vector<std::string>& extra_env) {
  // ASSERT in a void function returns from spawn alone, which is why start wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_FALSE(running());
  std::vector<std::string> env{"HOTAMI_BASE_DIR=" + base_dir_.string(), "HOTAMI_CONNECT_TO=" + connect_to_};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The test's own entries come first, and inherited entries with those two names are skipped,
    // so the child sees each name once.
    if (!entry.starts_with("HOTAMI_BASE_DIR=") && !entry.starts_with("HOTAMI_CONNECT_TO=")) env.push_back(entry);
  }
  std::vector<char*> envp;
  // envp points into the strings of env, which stay alive until posix_spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = (app_dir() / "hotami-server").string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's stderr goes to /dev/null; on a failed start, start() shows app.log instead.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On failure this returns before pid_ is set, so running() stays false.
  ASSERT_EQ(rc, 0) << exe;
  pid_ = pid;
}

void ServerProcess::start(const std::vector<std::string>& extra_env) {
  ASSERT_NO_FATAL_FAILURE(spawn(extra_env));
  client_ = std::make_unique<WebClient>(port_);
  bool exited = false;
  const bool ready = eventually(
      [&] {
        int status = 0;
        // A child that already exited is reaped here, so `exited` stops the polling at once and
        // pid_ is cleared below; this keeps a reaped pid from being signalled later.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return exited = true;
        try {
          // Connection errors from a server that is not listening yet count as not ready.
          return client_->get("/login").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  if (exited) pid_ = -1;
  ASSERT_TRUE(ready && !exited) << "the server did not come up\n" << read_file(paths().data_dir / "app.log");
  // A successful login answers with a 303 redirect.
  ASSERT_EQ(client_->login().status, 303);
}

int ServerProcess::run_to_exit(std::chrono::milliseconds limit) {
  spawn({});
  // spawn failed (its ASSERT already recorded the failure), so there is nothing to wait for.
  if (!running()) return -1;
  int status = 0;
  const bool ended =
      eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit, std::chrono::milliseconds(10));
  if (!ended) {
    reap(SIGKILL);
    return -1;
  }
  pid_ = -1;
  // A child ended by a signal gives -1, the same value as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServerProcess::kill_now() { reap(SIGKILL); }

void ServerProcess::terminate() { reap(SIGTERM); }

void ServerProcess::reap(int signal) {
  // pid_ <= 0 makes repeated reaping a no-op; the blocking waitpid leaves no zombie behind.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  drop_requests();
}

void ServerProcess::drop_requests() {
  for (int fd : open_requests_) ::close(fd);
  open_requests_.clear();
}

void ServerProcess::fire(const std::string& target, const http::Params& form) {
  std::string body;
  // Each key and value is URL-encoded, and the pairs are joined with '&' as key=value.
  for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + http::url_encode(k) + "=" + http::url_encode(v);
  // Uses client_'s session cookie, so start() must have run first.
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nCookie: session=" + client_->session_cookie +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The descriptor is recorded before connect, so drop_requests closes it even when an assertion
  // below returns early.
  open_requests_.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process; the reply is never read.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
}

std::string archive_problems() {
  const auto dir = paths().data_dir / "archives";
  // With no archives directory, python3 is not started at all.
  if (!std::filesystem::exists(dir)) return "";
  return run_capture({"python3", "-c", ARCHIVE_CHECK, dir.string()});
}

StoreProbe::StoreProbe() {
  const auto path = paths().db_path.string();
  // sqlite3_open_v2 can hand back a handle even when opening fails, so it is closed before
  // throwing.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path);
  }
  // Waits up to 5000 ms on a locked database instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
}

StoreProbe::~StoreProbe() { sqlite3_close(db_); }

std::int64_t StoreProbe::count(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  // -1 marks a failed prepare or a query with no row, and either one throws; a NULL first column
  // reads as 0.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  // The message is read before finalize, while it still describes this statement.
  const std::string error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  if (value < 0) throw std::runtime_error(sql + ": " + error);
  return value;
}

// Opens and closes a connection on each call, unlike a StoreProbe kept over a loop.
std::int64_t count_rows(const std::string& sql) { return StoreProbe().count(sql); }

void expect_sound_store(const std::string& when) {
  SCOPED_TRACE(when);
  {
    // The inner scope closes this connection before the other checks run.
    sqlite::Connection c(paths().db_path, 5000);
    EXPECT_EQ(c.query("PRAGMA integrity_check")[0].text(0), "ok");
  }
  // Archives first: reading one through media_exists would finish a change left behind.
  EXPECT_EQ(archive_problems(), "");
  auto db = SessionLocal();
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM images WHERE save_status = 'PENDING'"), 0);
  for (const auto& r : db->images("WHERE save_status = 'SAVED' AND status != 'DELETED' ORDER BY id")) {
    bool present = false;
    // A throwing media_exists records a failure and leaves present false, so the next check also
    // fails and the loop carries on.
    EXPECT_NO_THROW(present = media_exists(r.file_path)) << r.id << " " << r.file_path.value_or("");
    EXPECT_TRUE(present) << "record " << r.id << " names " << r.file_path.value_or("nothing");
    EXPECT_TRUE(r.thumb_path && std::filesystem::exists(*r.thumb_path)) << "record " << r.id << " thumbnail";
  }
}

}  // namespace hotami::testing
