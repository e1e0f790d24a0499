// The real server crawling a fake board, killed with SIGKILL at random moments of its
// passes and started again: the store stays consistent and the crawl picks up where it
// stopped, with no medium recorded twice.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/media_ref.hpp"
#include "app/paths.hpp"
#include "fake_server.hpp"
#include "media_samples.hpp"
#include "platform/sqlite.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;

constexpr int POSTS = 10;

pid_t start_server(const std::filesystem::path& base, const std::string& connect_to) {
  const auto exe = testing::app_dir() / "hotami-server";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOTAMI_BASE_DIR", base.c_str(), 1);
    setenv("HOTAMI_CONNECT_TO", connect_to.c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid, int sig) {
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::int64_t last_res_no(const std::filesystem::path& db) {
  try {
    sqlite::Connection c(db, 1000);
    auto rows = c.query("SELECT last_res_no FROM threads WHERE id = 1");
    return rows.empty() ? -1 : rows[0].integer(0);
  } catch (...) {
    return -1;
  }
}

std::int64_t processed_posts(const std::filesystem::path& db) {
  sqlite::Connection c(db, 1000);
  return c.query("SELECT COUNT(*) FROM processed_responses")[0].integer(0);
}

class CrawlFaultTest : public testing::AppDirTest {};

TEST_F(CrawlFaultTest, KilledPassesLeaveAConsistentStoreAndResume) {
  FakeServer server;
  std::string page = "<html><head><title>fault</title></head><body>";
  for (int i = 1; i <= POSTS; ++i) {
    const std::string name = "/m" + std::to_string(i) + ".jpg";
    FakeReply reply = FakeReply::bytes(testing::make_picture(200 + i, 150, ".jpg"), "image/jpeg");
    reply.delay = std::chrono::milliseconds(120);
    server.serve_on("media.example.org", name, reply);
    page += "<dl><dt>" + std::to_string(i) + " ：名無し</dt><dd>画像 http://media.example.org" + name + "</dd></dl>";
  }
  server.serve_on("board.example.org", "/t.html", FakeReply::html(page + "</body></html>"));
  const std::string connect_to =
      server.connect_to_entry("board.example.org") + "," + server.connect_to_entry("media.example.org");

  const int port = testing::free_port();
  write_config("server:\n  port: " + std::to_string(port) +
               "\ncrawler:\n  check_interval_min: 1\n  check_interval_max: 1\n  request_timeout: 5\n"
               "  image_delay_min: 0\n  image_delay_max: 0\n  thread_delay_min: 0\n  thread_delay_max: 0\n");
  init_db();
  {
    auto db = SessionLocal();
    Thread t;
    t.url = "http://board.example.org/t.html";
    db->add(t);
    db->commit();
  }

  std::mt19937 rng(12345);
  std::int64_t last_handled = 0;
  std::uniform_int_distribution<int> when(200, 2200);
  // Kill until several kills have cut a pass in the middle (some posts handled, not all).
  int interrupted = 0;
  for (int round = 0; round < 30 && interrupted < 3; ++round) {
    const pid_t pid = start_server(dir_, connect_to);
    std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
    stop(pid, SIGKILL);
    const auto handled = processed_posts(paths().db_path);
    if (handled > last_handled && handled < POSTS) ++interrupted;
    last_handled = handled;
    if (handled >= POSTS) break;
  }
  EXPECT_GE(interrupted, 1);

  const pid_t pid = start_server(dir_, connect_to);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last_res_no(paths().db_path) < POSTS && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop(pid, SIGTERM);
  ASSERT_EQ(last_res_no(paths().db_path), POSTS) << testing::read_file(paths().data_dir / "app.log");

  sqlite::Connection c(paths().db_path, 1000);
  EXPECT_EQ(c.query("PRAGMA integrity_check")[0].text(0), "ok");
  auto db = SessionLocal();
  std::map<std::string, int> per_url;
  for (const auto& r : db->images("ORDER BY id")) {
    ++per_url[r.image_url];
    if (r.save_status == SaveStatus::SAVED) {
      EXPECT_TRUE(media_exists(r.file_path)) << r.id;
      ASSERT_TRUE(r.thumb_path);
      EXPECT_TRUE(std::filesystem::exists(*r.thumb_path)) << r.id;
    }
  }
  EXPECT_EQ(per_url.size(), static_cast<std::size_t>(POSTS));
  for (const auto& [url, n] : per_url) EXPECT_EQ(n, 1) << url;
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM processed_responses"), POSTS);
}

}  // namespace
}  // namespace hotami
