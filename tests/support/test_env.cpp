/*
 * Helpers shared by tests: temporary directories, whole-file reads and writes, a loopback port,
 * source and app directory lookup with environment overrides, and AppDirTest, which points the
 * application at a fresh directory per test and resets global test hooks before and after each
 * test.
 */
#include "test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/clock.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/jobs.hpp"
#include "app/paths.hpp"

namespace hotami::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false for an existing name, so up to 100 random names are tried
  // before throwing; the pid keeps processes apart.
  for (int i = 0; i < 100; ++i) {
    auto p = base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) return p;
  }
  throw std::runtime_error("cannot make a temporary directory");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // Parent directories are created, so nested paths work; an existing file is truncated.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Binding to port 0 lets the kernel pick a port. The socket is closed before returning, so another
// process may take that port first.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::filesystem::path source_dir() {
  const char* s = std::getenv("HOTAMI_SOURCE_DIR");
  // A set, non-empty environment variable wins over the value fixed at build time.
  return s && *s ? std::filesystem::path(s) : std::filesystem::path(HOTAMI_TEST_SOURCE_DIR);
}

std::filesystem::path app_dir() {
  const char* s = std::getenv("HOTAMI_APP_DIR");
  return s && *s ? std::filesystem::path(s) : std::filesystem::path(HOTAMI_TEST_APP_DIR);
}

// The base directory is set before the config reloads, so the config is read from the new
// directory.
void AppDirTest::SetUp() {
  dir_ = make_temp_dir("hotami-test");
  test_set_base_dir(dir_);
  test_reload_config();
  test_reset_job_board();
  test_set_clock({});
  test_set_busy_timeout_ms(2000);
  test_set_retry_sleeper({});
}

// The clock and sleeper are reset again, so one test's fakes do not reach the next; errors while
// removing files are ignored.
void AppDirTest::TearDown() {
  test_set_clock({});
  test_set_retry_sleeper({});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void AppDirTest::write_config(const std::string& yaml) {
  write_file(paths().config_path, yaml);
  test_reload_config();
}

}  // namespace hotami::testing
