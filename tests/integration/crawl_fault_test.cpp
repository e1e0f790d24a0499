// The real server crawling a fake board, killed with SIGKILL at random moments of its
// passes and started again: after every start the store is sound, downloads the dead
// process left under way are failed downloads a retry saves, and the pass picks up where
// it stopped with no medium recorded twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/media_ref.hpp"
#include "app/paths.hpp"
#include "app/pending_recovery.hpp"
#include "fake_server.hpp"
#include "fault_server.hpp"
#include "media_samples.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using namespace std::chrono_literals;
using testing::count_rows;
using testing::eventually;
using testing::expect_sound_store;
using testing::FakeReply;
using testing::FakeServer;
using testing::ServerProcess;

constexpr int POSTS = 8;
// The media host waits this long before answering, so a download is a window to kill in.
constexpr auto MEDIA_DELAY = 150ms;

const std::string INTERRUPTED = std::string(INTERRUPTED_DOWNLOAD_MESSAGE);

std::string board_page(FakeServer& server) {
  std::string page = "<html><head><title>fault</title></head><body>";
  for (int i = 1; i <= POSTS; ++i) {
    const std::string name = "/m" + std::to_string(i) + ".jpg";
    FakeReply reply = FakeReply::bytes(testing::make_picture(200 + i, 150, ".jpg"), "image/jpeg");
    reply.delay = MEDIA_DELAY;
    server.serve_on("media.example.org", name, reply);
    page += "<dl><dt>" + std::to_string(i) + " ：名無し</dt><dd>画像 http://media.example.org" + name + "</dd></dl>";
  }
  return page + "</body></html>";
}

class CrawlFaultTest : public testing::FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    board_.serve_on("board.example.org", "/t.html", FakeReply::html(board_page(board_)));
    register_thread("http://board.example.org/t.html");
  }
};

TEST_F(CrawlFaultTest, KilledPassesLeaveASoundStoreAndCutDownloadsAreRetried) {
  std::mt19937 rng(testing::fault_seed());
  ServerProcess app(dir_, port_, connect_to());
  ASSERT_NO_FATAL_FAILURE(app.start());

  long long orphans = 0;
  int cut_passes = 0;
  for (int round = 0; round < 8 && count_rows("SELECT COUNT(*) FROM processed_responses") < POSTS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = count_rows("SELECT COUNT(*) FROM images");
    const auto target = before + std::uniform_int_distribution<int>(1, 2)(rng);
    ASSERT_NO_FATAL_FAILURE(app.fire("/crawl-now"));
    // A record of the target post is committed and its download has begun, or the pass
    // ended first (the posts left had records already).
    bool reached = false;
    {
      testing::StoreProbe probe;
      ASSERT_TRUE(eventually(
          [&] {
            reached = probe.count("SELECT COUNT(*) FROM images") >= target &&
                      probe.count("SELECT COUNT(*) FROM images WHERE save_status = 'PENDING'") > 0;
            return reached || probe.count("SELECT COUNT(*) FROM processed_responses") == POSTS;
          },
          20s));
      if (!reached) break;
      // Every other round kills inside the download's window, so some downloads are surely
      // cut; the others land anywhere, thumbnails and commits included.
      const int limit_ms = round % 2 == 0 ? 100 : 400;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, limit_ms)(rng)));
      app.kill_now();
    }
    orphans += count_rows("SELECT COUNT(*) FROM images WHERE save_status = 'PENDING'");
    if (count_rows("SELECT COUNT(*) FROM processed_responses") < POSTS) ++cut_passes;

    ASSERT_NO_FATAL_FAILURE(app.start());
    expect_sound_store("after a killed pass, round " + std::to_string(round));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM images WHERE save_status = 'FAILED' AND error_message = '" +
                         INTERRUPTED + "'"),
              orphans);
  }
  EXPECT_GE(cut_passes, 1);
  EXPECT_GE(orphans, 1);

  // The next pass runs to its end; a cut download's record keeps its URL, no second record.
  EXPECT_EQ(app.client().post_form("/crawl-now", {}).status, 303);
  expect_sound_store("after the uninterrupted pass");
  auto db = SessionLocal();
  EXPECT_EQ(db->get_thread(1)->last_res_no, POSTS);
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM processed_responses"), POSTS);
  std::map<std::string, int> per_url;
  for (const auto& r : db->images("ORDER BY id")) ++per_url[r.image_url];
  EXPECT_EQ(per_url.size(), static_cast<std::size_t>(POSTS));
  for (const auto& [url, n] : per_url) EXPECT_EQ(n, 1) << url;

  // A cut download is retried like any failed one and saved.
  for (const auto& r : db->images("WHERE save_status = 'FAILED' ORDER BY id")) {
    EXPECT_EQ(r.error_message, INTERRUPTED) << r.id;
    EXPECT_EQ(app.client().post_form("/images/" + std::to_string(r.id) + "/retry", {}).status, 303);
    const auto after = db->get_image(r.id);
    EXPECT_EQ(after->save_status, SaveStatus::SAVED) << r.id;
    EXPECT_FALSE(after->error_message) << r.id;
  }
  expect_sound_store("after the retries");
  EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM images WHERE save_status = 'SAVED'"), POSTS);
  app.terminate();
}

// A second server on a port already taken must leave the store alone: the downloads and
// archive changes it would take for cut ones may be under way in the instance that holds
// the port.
TEST_F(CrawlFaultTest, AnInstanceThatCannotBindLeavesTheStoreAlone) {
  const auto leftover = zip::temp_path(thread_archive_path(1));
  testing::write_file(leftover, "half-written archive");
  {
    auto db = SessionLocal();
    ImageRecord r;
    r.thread_id = 1;
    r.res_no = 1;
    r.res_url = "http://board.example.org/t.html#1";
    r.image_url = "http://media.example.org/m1.jpg";
    r.save_status = SaveStatus::PENDING;
    db->add(r);
    db->commit();
  }
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  ServerProcess second(dir_, port_, connect_to());
  const int status = second.run_to_exit(10s);
  ::close(holder);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM images WHERE save_status = 'PENDING'"), 1);
  EXPECT_TRUE(std::filesystem::exists(leftover));

  // The instance that does own its port puts both right at once.
  ServerProcess first(dir_, port_, connect_to());
  ASSERT_NO_FATAL_FAILURE(first.start());
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM images WHERE save_status = 'PENDING'"), 0);
  EXPECT_EQ(SessionLocal()->get_image(1)->error_message, INTERRUPTED);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_NE(testing::read_file(paths().data_dir / "app.log").find("Marked 1 interrupted downloads as failed"),
            std::string::npos);
  first.terminate();
}

}  // namespace
}  // namespace hotami
