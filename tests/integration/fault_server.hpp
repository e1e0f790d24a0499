#pragma once
// The real hotami-server as a child process that tests end with SIGKILL at chosen moments
// and start again on the same application directory, and what the store must show after
// every such restart.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "platform/http_types.hpp"
#include "test_env.hpp"
#include "web_client.hpp"

struct sqlite3;

namespace hotami::testing {

// The seed of a test's random moments: HOTAMI_FAULT_SEED when set, else a fresh one.
// Printed, so a failing run can be replayed.
std::uint32_t fault_seed();

// Polls `condition` every `step` until it holds or `limit` passes; its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::microseconds step = std::chrono::microseconds(1000));

// config.yaml for a server on `port` that crawls only when asked, with no pauses.
std::string fault_config(int port);

// A private application directory with one thread whose board and media hosts are a fake
// server, for a real server that the test kills and starts again.
class FaultTest : public AppDirTest {
 protected:
  // Picks the server's port, writes its config, makes the store and registers the thread
  // at `thread_url`.
  void register_thread(const std::string& thread_url);
  // HOTAMI_CONNECT_TO that sends board.example.org and media.example.org to `board_`.
  std::string connect_to() const;

  FakeServer board_;
  int port_ = 0;
};

class ServerProcess {
 public:
  // `connect_to` is the HOTAMI_CONNECT_TO value that sends the fake hosts to loopback.
  ServerProcess(std::filesystem::path base_dir, int port, std::string connect_to);
  ~ServerProcess();  // kills a server still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with extra "NAME=value" environment entries, waits until it answers
  // and logs in. Fails the test (fatally) when it exits or stays silent.
  void start(const std::vector<std::string>& extra_env = {});
  // Starts the server and waits for it to end on its own: its exit status, or -1 when it
  // was still running after `limit` (then killed).
  int run_to_exit(std::chrono::milliseconds limit);
  void kill_now();   // SIGKILL, reaped; requests under way are dropped
  void terminate();  // SIGTERM, reaped
  bool running() const { return pid_ > 0; }

  // Logged-in client of the running server.
  WebClient& client() { return *client_; }
  // Sends a form POST with the session and does not wait for the answer.
  void fire(const std::string& target, const http::Params& form = {});

 private:
  void spawn(const std::vector<std::string>& extra_env);
  void reap(int signal);
  void drop_requests();

  std::filesystem::path base_dir_;
  int port_;
  std::string connect_to_;
  pid_t pid_ = -1;
  std::unique_ptr<WebClient> client_;
  std::vector<int> open_requests_;
};

// What must hold each time the server has started again, whatever moment it was killed at:
// the database passes its integrity check, no record is PENDING, every SAVED record not
// deleted has its medium and thumbnail, and every file under data/archives is a ZIP
// archive a standard reader tests clean (no leftover journal or temporary file).
void expect_sound_store(const std::string& when);

// Archive problems a standard reader (python3 zipfile) reports for data/archives, one per
// line; empty when every archive tests clean.
std::string archive_problems();

// A read-only handle on the store for watching a running server's progress. Its busy
// wait holds from the start (the store's own connection sets journal mode first, which a
// server writing meanwhile makes fail at once). Keep one open over a polling loop: each
// open and close of a connection takes locks the server's fresh connections may meet.
class StoreProbe {
 public:
  StoreProbe();
  ~StoreProbe();
  StoreProbe(const StoreProbe&) = delete;
  StoreProbe& operator=(const StoreProbe&) = delete;
  std::int64_t count(const std::string& sql);  // the first column of the first row

 private:
  sqlite3* db_ = nullptr;
};

// StoreProbe().count(sql).
std::int64_t count_rows(const std::string& sql);

}  // namespace hotami::testing
