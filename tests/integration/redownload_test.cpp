// Re-download of broken records: which records are candidates, and how each outcome is
// counted, against fake media hosts (an ordinary one over HTTP, 5chan and legmemory over HTTPS).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/rare.hpp"
#include "app/repair.hpp"
#include "app/site_hosts.hpp"
#include "fake_server.hpp"
#include "media_samples.hpp"
#include "platform/http_client.hpp"
#include "run_task.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using detail::_needs_redownload;
using testing::FakeReply;
using testing::FakeServer;

// The hosts come from the application's own 5chan CDN list and legmemory host, so URLs built on
// them meet the site-specific rules; MEDIA is an ordinary host reached over plain HTTP.
const std::string CDN1(FIVECHAN_CDN_HOSTS[0]);
const std::string CDN2(FIVECHAN_CDN_HOSTS[1]);
const std::string LEG(LEGMEMORY_HOST);
const std::string MEDIA = "media.example.org";

TEST(NeedsRedownload, TheFirstRuleThatAppliesDecides) {
  const auto dir = testing::make_temp_dir("needs-redownload");
  const auto present = (dir / "present.icvault").string();
  testing::write_file(present, "bytes");
  // The two 5chan URL shapes: a /file/plane/ path is judged by the size rule, while a saved
  // /file/smartthumb/ path is a candidate at any size.
  const std::string fivechan = "https://" + CDN1 + "/file/plane/abc.jpg";
  const std::string smartthumb = "https://" + CDN1 + "/file/smartthumb/abc.jpg";

  struct Case {
    const char* name;
    SaveStatus save;
    std::string url;
    std::optional<std::string> file;
    std::optional<std::int64_t> size;
    bool expected;
  };
  // Rows trace the rules as the expectations show them: FAILED is a candidate even with its file
  // present, PENDING never is, and a saved record is one when its URL is a smartthumb or its named
  // file is gone. A saved 5chan file counts as small only below 100000 bytes, so 99999 qualifies,
  // 100000 does not, and a size of 0 is treated as unknown rather than small. The same small size
  // on another host, or a saved record with no file path, is left alone.
  const Case cases[] = {
      {"failed, any site", SaveStatus::FAILED, "https://i.example.com/a.jpg", present, 5, true},
      {"failed without a file", SaveStatus::FAILED, "https://i.example.com/a.jpg", std::nullopt, std::nullopt, true},
      {"pending", SaveStatus::PENDING, smartthumb, std::nullopt, std::nullopt, false},
      {"saved smart thumbnail", SaveStatus::SAVED, smartthumb, present, 500000, true},
      {"saved, file gone", SaveStatus::SAVED, "https://i.example.com/a.jpg", (dir / "gone").string(), 500000, true},
      {"saved 5chan one byte below", SaveStatus::SAVED, fivechan, present, 99999, true},
      {"saved 5chan at the threshold", SaveStatus::SAVED, fivechan, present, 100000, false},
      {"saved 5chan of unknown size", SaveStatus::SAVED, fivechan, present, 0, false},
      {"saved small elsewhere", SaveStatus::SAVED, "https://i.example.com/a.jpg", present, 10, false},
      {"saved without a file named", SaveStatus::SAVED, "https://i.example.com/a.jpg", std::nullopt, 10, false},
  };
  // Each row gets a fresh record, so no field leaks from one case into the next; SCOPED_TRACE
  // names the row in any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRecord r;
    r.save_status = c.save;
    r.image_url = c.url;
    r.file_path = c.file;
    r.file_size = c.size;
    EXPECT_EQ(_needs_redownload(r), c.expected);
  }
  // EXPECT failures do not leave the loop early, so the temporary directory is removed after every
  // row.
  std::filesystem::remove_all(dir);
}

// Fixture that routes the HTTP client to two fake servers: names in CDN1, CDN2 and LEG reach the
// HTTPS server and MEDIA reaches the plain one, so no request leaves the test.
class RedownloadTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    write_config("crawler:\n  request_timeout: 5\n");
    init_db();
    // The extra CA file lets the client accept the fake HTTPS server's test certificate.
    http::test_set_extra_ca_file(testing::test_certificates().ca_file.string());
    http::test_set_connect_to({tls_.connect_to_entry(CDN1), tls_.connect_to_entry(CDN2), tls_.connect_to_entry(LEG),
                               plain_.connect_to_entry(MEDIA)});
    // Pacing waits are replaced by a coroutine that returns at once, so the delays between
    // downloads cost no time.
    pacing_.test_sleeper = [](std::string_view, double) -> Task<void> { co_return; };
    // Every record added later hangs off this one thread.
    auto db = SessionLocal();
    Thread t;
    t.url = "https://board.example/t/1";
    db->add(t);
    db->commit();
    thread_id_ = t.id;
  }
  void TearDown() override {
    // Both client overrides are cleared before the base teardown so they do not carry over into
    // later tests.
    http::test_set_connect_to({});
    http::test_set_extra_ca_file("");
    AppDirTest::TearDown();
  }

  // Gives each record the fixture's thread and the next res number (1, 2, 3 and so on), then
  // returns r.id as read after the commit.
  std::int64_t add(ImageRecord r) {
    auto db = SessionLocal();
    r.thread_id = thread_id_;
    r.res_no = ++res_no_;
    db->add(r);
    db->commit();
    return r.id;
  }
  // Writes exactly size bytes of 'x', so the record's file_size and the file on disk agree, e.g.
  // 99999 for the below-threshold case.
  std::string local_file(const std::string& name, std::size_t size) {
    auto path = dir_ / "old" / name;
    testing::write_file(path, std::string(size, 'x'));
    return path.string();
  }
  // Precondition: the id exists, since the optional from get_image is dereferenced unchecked.
  ImageRecord load(std::int64_t id) { return *SessionLocal()->get_image(id); }

  FakeServer tls_{FakeServer::Scheme::https};
  FakeServer plain_;
  PacingContext pacing_;
  std::int64_t thread_id_ = 0;
  std::int64_t res_no_ = 0;
};

TEST_F(RedownloadTest, EveryCandidateIsFetchedAgainAndCountedByItsOutcome) {
  const auto small_jpg = testing::make_picture(64, 48, ".jpg");
  // The served picture must stay below the 100000-byte threshold that the size rule uses.
  ASSERT_LT(small_jpg.size(), 100000u);
  plain_.serve_on(MEDIA, "/small.jpg", FakeReply::bytes(small_jpg, "image/jpeg"));
  tls_.serve_on(CDN1, "/file/plane/st1.jpg", FakeReply::bytes(small_jpg, "image/jpeg"));
  tls_.serve_on(LEG, "/img/12_34.jpg", FakeReply::bytes(small_jpg, "image/jpeg"));

  auto record = [](SaveStatus save, std::string url) {
    ImageRecord r;
    r.save_status = save;
    r.image_url = std::move(url);
    return r;
  };
  // Six candidates follow: a failed plain download, a saved smartthumb, a saved record whose file
  // vanished, a small 5chan file, a small 5chan file already marked rare, and a failed legmemory
  // record.
  auto failed_small = record(SaveStatus::FAILED, "http://" + MEDIA + "/small.jpg");
  // Set so the test can show it is cleared once the record is fetched again.
  failed_small.error_message = "HTTP 500";
  const auto skipped_id = add(failed_small);
  const auto smartthumb_id = add(record(SaveStatus::SAVED, "https://" + CDN1 + "/file/smartthumb/st1.jpg"));
  auto gone = record(SaveStatus::SAVED, "http://" + MEDIA + "/gone.jpg");
  // The path is never written, so the record is saved yet lacks its file; MEDIA serves no
  // /gone.jpg, so the new attempt meets a 404.
  gone.file_path = (dir_ / "old" / "vanished.icvault").string();
  const auto failed_id = add(gone);
  // deleted.jpg is not served on CDN1, so this 99999-byte file meets a 404 and is expected to be
  // kept and marked rare instead of failed.
  auto small_5chan = record(SaveStatus::SAVED, "https://" + CDN1 + "/file/plane/deleted.jpg");
  small_5chan.file_path = local_file("small5chan.icvault", 99999);
  small_5chan.file_size = 99999;
  const auto rare_id = add(small_5chan);
  // A copy with the same URL; its 500 bytes still fall under the size rule despite is_rare.
  auto already_rare = small_5chan;
  already_rare.file_path = local_file("rare.icvault", 500);
  already_rare.file_size = 500;
  already_rare.is_rare = true;
  const auto already_rare_id = add(already_rare);
  auto legmemory = record(SaveStatus::FAILED, "https://" + LEG + "/img/12_34.jpg");
  const auto leg_id = add(legmemory);

  // Never candidates: full size, pending, deleted.
  auto full = small_5chan;
  full.file_path = local_file("full.icvault", 100000);
  full.file_size = 100000;
  const auto full_id = add(full);
  const auto pending_id = add(record(SaveStatus::PENDING, "http://" + MEDIA + "/pending.jpg"));
  auto deleted = record(SaveStatus::FAILED, "http://" + MEDIA + "/deleted.jpg");
  // FAILED alone would make it a candidate, as the table test shows, so it is the DELETED status
  // that keeps it out of the run.
  deleted.status = ImageStatus::DELETED;
  const auto deleted_id = add(deleted);

  auto db = SessionLocal();
  // run_task drives the coroutine to completion and hands back its stats.
  const auto stats = testing::run_task(redownload_broken_records(*db, pacing_));
  // upgraded, failed and skipped add up to the six candidates (4 + 1 + 1); marked_rare is counted
  // separately and here is the small 5chan record.
  EXPECT_EQ(stats.to_json(), (nlohmann::json{{"candidates", 6},
                                             {"upgraded", 4},
                                             {"failed", 1},
                                             {"skipped", 1},
                                             {"still_missing_file", 0},
                                             {"marked_rare", 1}}));

  const auto skipped = load(skipped_id);
  EXPECT_EQ(skipped.save_status, SaveStatus::SAVED);
  EXPECT_FALSE(skipped.error_message) << "cleared before the new attempt";
  ASSERT_TRUE(skipped.file_path);
  EXPECT_TRUE(std::filesystem::exists(*skipped.file_path));

  EXPECT_EQ(load(smartthumb_id).image_url, "https://" + CDN1 + "/file/plane/st1.jpg");
  EXPECT_EQ(load(failed_id).save_status, SaveStatus::FAILED);
  EXPECT_EQ(load(failed_id).error_message, "404 Not Found");

  const auto rare = load(rare_id);
  EXPECT_TRUE(rare.is_rare);
  EXPECT_EQ(rare.save_status, SaveStatus::SAVED);
  EXPECT_EQ(rare.error_message, std::string(RARE_NOTE));
  // The 404 is stored even though the record stays saved with its old file.
  EXPECT_EQ(rare.http_status, 404);
  EXPECT_TRUE(load(already_rare_id).is_rare);
  EXPECT_EQ(load(leg_id).save_status, SaveStatus::SAVED);

  EXPECT_EQ(load(full_id).http_status, std::nullopt) << "never requested";
  EXPECT_EQ(load(pending_id).save_status, SaveStatus::PENDING);
  EXPECT_EQ(load(deleted_id).save_status, SaveStatus::FAILED);
  // Neither excluded plain-host URL was ever requested.
  EXPECT_EQ(plain_.count("GET", "/pending.jpg") + plain_.count("GET", "/deleted.jpg"), 0);
}

// With only the fixture's thread in the database there is nothing to upgrade, and neither fake
// server sees a request.
TEST_F(RedownloadTest, NothingBrokenMeansNothingFetched) {
  auto db = SessionLocal();
  const auto stats = testing::run_task(upgrade_smartthumb_records(*db));
  EXPECT_EQ(stats.candidates, 0);
  EXPECT_EQ(tls_.total_requests() + plain_.total_requests(), 0);
}

}  // namespace
}  // namespace hotami
