// The rare-image scan against fake 5chan hosts over HTTPS: which records are tested, how
// each answer is read, and what is written back.
#include "app/crawler/rare_scan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/rare.hpp"
#include "app/site_hosts.hpp"
#include "fake_server.hpp"
#include "platform/http_client.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::run_task;

// Hosts are taken from the shared host tables, so these tests follow whatever the scan treats as
// 5chan hosts.
const std::string CDN1(FIVECHAN_CDN_HOSTS[0]);
const std::string CDN2(FIVECHAN_CDN_HOSTS[1]);
const std::string DISP(FIVECHAN_DISP_HOST);
// A host of the 5chan domain that nobody answers on.
const std::string DEAD_HOST = "dead." + std::string(FIVECHAN_DOMAIN);

// Builds a file URL on the first CDN host. The scan may still resolve it to another host or
// extension.
std::string plane(const std::string& id) { return "https://" + CDN1 + "/file/plane/" + id + ".jpg"; }

class RareScanTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    // Zero delays and a short timeout keep the scan fast. Pauses still happen, but through the
    // recording sleeper below.
    write_config(
        "crawler:\n  request_timeout: 5\n  probe_delay_min: 0\n  probe_delay_max: 0\n"
        "  page_delay_min: 0\n  page_delay_max: 0\n");
    init_db();
    // The fake TLS server's certificates verify only with the test CA added.
    http::test_set_extra_ca_file(testing::test_certificates().ca_file.string());
    const int closed = testing::free_port();
    // The three real hosts are routed to the fake server. DEAD_HOST is routed to a free local port
    // with no listener, so connecting to it fails.
    http::test_set_connect_to({tls_.connect_to_entry(CDN1), tls_.connect_to_entry(CDN2), tls_.connect_to_entry(DISP),
                               DEAD_HOST + ":443:127.0.0.1:" + std::to_string(closed)});
    // Records the kind of each pause without waiting, so tests can assert how many pauses happened
    // and of which kind.
    pacing_.test_sleeper = [this](std::string_view kind, double) -> Task<void> {
      pauses_.emplace_back(kind);
      co_return;
    };
    // Every seeded record belongs to this one thread.
    auto db = SessionLocal();
    Thread t;
    t.url = "https://example.org/thread";
    db->add(t);
    db->commit();
    thread_id_ = t.id;
  }
  void TearDown() override {
    // The connect-to and CA overrides are process-wide and must be cleared before the next test.
    http::test_set_connect_to({});
    http::test_set_extra_ca_file("");
    AppDirTest::TearDown();
  }

  // The defaults describe a record the scan would test: saved, not rare, and with a non-empty
  // local file.
  struct Seed {
    std::string url;
    std::optional<std::string> file_content = "bytes";  // nullopt: no local file named
    SaveStatus save = SaveStatus::SAVED;
    bool rare = false;
    std::optional<std::int64_t> http_status = 200;
  };
  // Each seed takes the next res_no and names its local file after it, so files never collide
  // within a test.
  std::int64_t seed(const Seed& s) {
    auto db = SessionLocal();
    ImageRecord r;
    r.thread_id = thread_id_;
    r.res_no = ++res_no_;
    r.res_url = "https://example.org/thread/" + std::to_string(r.res_no);
    r.image_url = s.url;
    r.save_status = s.save;
    r.is_rare = s.rare;
    r.http_status = s.http_status;
    if (s.file_content) {
      auto path = dir_ / "media" / (std::to_string(r.res_no) + ".icvault");
      testing::write_file(path, *s.file_content);
      r.file_path = path.string();
    }
    db->add(r);
    db->commit();
    return r.id;
  }
  ImageRecord load(std::int64_t id) { return *SessionLocal()->get_image(id); }

  // Runs the scan coroutine to completion on a fresh session.
  RareScanStats scan(RareScanScope scope = RareScanScope::ONLY_UNMARKED) {
    auto db = SessionLocal();
    return run_task(scan_rare_images(*db, pacing_, scope));
  }

  std::vector<testing::SeenRequest> requests_for(const std::string& target) const {
    std::vector<testing::SeenRequest> out;
    for (const auto& r : tls_.requests())
      if (r.target == target) out.push_back(r);
    return out;
  }

  FakeServer tls_{FakeServer::Scheme::https};
  PacingContext pacing_;
  std::vector<std::string> pauses_;
  std::int64_t thread_id_ = 0;
  std::int64_t res_no_ = 0;
};

// Each seed fails exactly one eligibility rule. With none left to test, the scan makes no request
// and takes no pause.
TEST_F(RareScanTest, NothingToTestMakesNoRequestAndNoPause) {
  seed({.url = "https://i.example.com/a.jpg"});                  // another site
  seed({.url = plane("norare"), .rare = true});                  // already marked
  seed({.url = plane("nofile"), .file_content = std::nullopt});  // no local copy
  seed({.url = plane("failed"), .save = SaveStatus::FAILED});    // not saved
  seed({.url = plane("empty"), .file_content = std::string()});  // empty file is no copy
  const auto stats = scan();
  EXPECT_EQ(stats.to_json(),
            (nlohmann::json{{"checked", 0}, {"marked_rare", 0}, {"still_available", 0}, {"skipped", 0}}));
  EXPECT_EQ(tls_.total_requests(), 0);
  EXPECT_TRUE(pauses_.empty());
}

// Only a 404 marks a record rare. A 405 on HEAD defers to a ranged GET; other statuses are stored
// as found, and a failed connection keeps the old status.
TEST_F(RareScanTest, EachAnswerOfTheSourceIsReadAsTheRuleSays) {
  // HEAD answers per file; the GET reply is used only after a 405.
  tls_.serve_method("HEAD", CDN1, "/file/plane/h404.jpg", FakeReply::status_only(404));
  tls_.serve_method("HEAD", CDN1, "/file/plane/h405g404.jpg", FakeReply::status_only(405));
  tls_.serve_method("GET", CDN1, "/file/plane/h405g404.jpg", FakeReply::status_only(404));
  tls_.serve_method("HEAD", CDN1, "/file/plane/h405g206.jpg", FakeReply::status_only(405));
  tls_.serve_method("GET", CDN1, "/file/plane/h405g206.jpg", FakeReply::bytes("x", "image/jpeg", 206));
  tls_.serve_method("HEAD", CDN1, "/file/plane/h403.jpg", FakeReply::status_only(403));
  tls_.serve_method("HEAD", CDN1, "/file/plane/h410.jpg", FakeReply::status_only(410));
  tls_.serve_on(CDN2, "/file/plane/alive.png", FakeReply::bytes("png", "image/png"));

  struct Case {
    std::string url;
    bool rare;
    std::optional<std::int64_t> status;
  };
  const std::vector<Case> cases = {
      {plane("h404"), true, 404},
      {plane("h405g404"), true, 404},
      {plane("h405g206"), false, 206},
      {plane("h403"), false, 403},
      {plane("h410"), false, 410},
      {plane("alive"), false, 200},                                      // resolved to the other host and ending
      {"https://" + DISP + "/disp/dispgone", true, 404},                 // plane files and display page all 404
      {"https://" + DEAD_HOST + "/file/plane/netfail.jpg", false, 299},  // connection refused: status kept
  };
  std::vector<std::int64_t> ids;
  // 299 is seeded as a marker to show which records the scan rewrote.
  for (const auto& c : cases) ids.push_back(seed({.url = c.url, .http_status = 299}));
  // A 5chan thread page URL, not a file, is counted as skipped and left untouched.
  const auto skipped = seed({.url = "https://" + std::string(FIVECHAN_DOMAIN) + "/thread/12345", .http_status = 299});

  const auto before = now_utc();
  const auto stats = scan();
  // Checked 8 = 3 rare + 5 still available. The dead host counts as available, not as skipped.
  EXPECT_EQ(stats.to_json(),
            (nlohmann::json{{"checked", 8}, {"marked_rare", 3}, {"still_available", 5}, {"skipped", 1}}));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    const auto r = load(ids[i]);
    EXPECT_EQ(r.is_rare, cases[i].rare);
    EXPECT_EQ(r.http_status, cases[i].status);
    EXPECT_EQ(r.save_status, SaveStatus::SAVED);
    ASSERT_TRUE(r.source_checked_at);
    EXPECT_GE(*r.source_checked_at, before);
    // Only records found rare get RARE_NOTE as their error message; the rest end with none.
    EXPECT_EQ(r.error_message, cases[i].rare ? std::optional<std::string>(std::string(RARE_NOTE)) : std::nullopt);
  }
  const auto untouched = load(skipped);
  EXPECT_FALSE(untouched.source_checked_at);
  EXPECT_EQ(untouched.http_status, 299);

  // The fallback GET asks for the first byte only, with the plain headers.
  const auto gets = requests_for("/file/plane/h405g404.jpg");
  ASSERT_FALSE(gets.empty());
  const auto& last = gets.back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.header("Range"), "bytes=0-0");
  EXPECT_FALSE(last.header("User-Agent").empty());
  EXPECT_EQ(last.header("Referer"), "");
  // A plain 404 on HEAD never triggers a GET.
  for (const auto& r : requests_for("/file/plane/h404.jpg")) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(RareScanTest, EveryTestWaitsOneProbePauseBeforeItsRequests) {
  tls_.serve_on(CDN1, "/file/plane/first.jpg", FakeReply::bytes("jpg", "image/jpeg"));
  seed({.url = plane("first")});
  EXPECT_EQ(scan().still_available, 1);
  // The scan's own pause, then the resolution's pause before its one successful probe.
  EXPECT_EQ(pauses_, (std::vector<std::string>{"probe", "probe"}));
  EXPECT_EQ(tls_.request_lines(),
            (std::vector<std::string>{"HEAD /file/plane/first.jpg", "HEAD /file/plane/first.jpg"}));
}

TEST_F(RareScanTest, MarkedRecordsAreTestedAgainOnlyWhenAskedForAll) {
  tls_.serve_method("HEAD", CDN1, "/file/plane/again.jpg", FakeReply::status_only(404));
  const auto id = seed({.url = plane("again"), .rare = true});
  EXPECT_EQ(scan().checked, 0);
  EXPECT_EQ(scan(RareScanScope::ALL).marked_rare, 1);
  EXPECT_TRUE(load(id).source_checked_at);
}

// The sleeper stands in for a user writing during the pause. The guard makes only the first call
// write, and both the favorite status and the rare mark must survive.
TEST_F(RareScanTest, AChangeMadeDuringTheTestIsKept) {
  tls_.serve_method("HEAD", CDN1, "/file/plane/busy.jpg", FakeReply::status_only(404));
  const auto id = seed({.url = plane("busy")});
  // The user favours the record while the scan waits for its probe pause.
  pacing_.test_sleeper = [id](std::string_view, double) -> Task<void> {
    auto db = SessionLocal();
    auto r = *db->get_image(id);
    if (r.status != ImageStatus::FAVORITE) {
      r.status = ImageStatus::FAVORITE;
      db->update(r);
      db->commit();
    }
    co_return;
  };
  EXPECT_EQ(scan().marked_rare, 1);
  const auto r = load(id);
  EXPECT_TRUE(r.is_rare);
  EXPECT_EQ(r.status, ImageStatus::FAVORITE);
}

}  // namespace
}  // namespace hotami
