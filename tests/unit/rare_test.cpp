/*
 * Checks which failed records `backfill_rare_from_db` turns into rare, saved records, and checks
 * the substring rule of `is_hotami_channel_url`. The fixture makes one `Thread`. `add_image`
 * stores a FAILED record with a chosen URL, file path and HTTP status, and `file_of_size` writes a
 * file of n 'x' bytes for the path.
 */
#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/paths.hpp"
#include "app/rare.hpp"
#include "app/site_hosts.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

class RareTest : public testing::AppDirTest {
 protected:
  std::int64_t thread_id_ = 0;
  void SetUp() override {
    AppDirTest::SetUp();
    init_db();
    auto db = SessionLocal();
    Thread t;
    t.url = "https://example.com/t";
    db->add(t);
    db->commit();
    thread_id_ = t.id;
  }
  // Every record shares one res URL and starts FAILED, so only the URL, file and status vary
  // between cases.
  std::int64_t add_image(const std::string& url, std::optional<std::string> file, std::optional<std::int64_t> status) {
    auto db = SessionLocal();
    ImageRecord r;
    r.thread_id = thread_id_;
    r.res_url = "https://example.com/t#1";
    r.image_url = url;
    r.file_path = std::move(file);
    r.http_status = status;
    r.save_status = SaveStatus::FAILED;
    db->add(r);
    db->commit();
    return r.id;
  }
  std::string file_of_size(const std::string& name, int size) {
    auto p = dir_ / name;
    testing::write_file(p, std::string(size, 'x'));
    return p.string();
  }
};

// The URL is built on the first listed CDN host, the kind of URL the backfill looks for.
const std::string FIVECHAN_URL = "https://" + std::string(FIVECHAN_CDN_HOSTS[0]) + "/file/plane/abc.jpg";

TEST_F(RareTest, BackfillMarksOnlyWhatTheRuleAccepts) {
  // The only accepted case: a CDN URL, an existing non-empty plain file, and status 404.
  const auto marked = add_image(FIVECHAN_URL, file_of_size("one", 1), 404);
  // Each entry differs from the marked case in one respect: an empty file, a missing file, a zip
  // member path, another host, status 403, status 410, or no file at all.
  const std::int64_t untouched[] = {
      add_image(FIVECHAN_URL, file_of_size("empty", 0), 404),
      add_image(FIVECHAN_URL, (dir_ / "missing").string(), 404),
      add_image(FIVECHAN_URL, "zip:" + file_of_size("a.zip", 10) + "#member.jpg", 404),
      add_image("https://other.example/a.jpg", file_of_size("other", 5), 404),
      add_image(FIVECHAN_URL, file_of_size("forbidden", 5), 403),
      add_image(FIVECHAN_URL, file_of_size("gone", 5), 410),
      add_image(FIVECHAN_URL, std::nullopt, 404),
  };
  auto db = SessionLocal();
  EXPECT_EQ(backfill_rare_from_db(*db), 1);
  auto r = SessionLocal()->get_image(marked);
  EXPECT_TRUE(r->is_rare);
  EXPECT_EQ(r->save_status, SaveStatus::SAVED);
  EXPECT_EQ(r->error_message, std::string(RARE_NOTE));
  // `source_checked_at` must be set, not merely present in the schema.
  EXPECT_TRUE(r->source_checked_at);
  for (auto id : untouched) {
    auto u = SessionLocal()->get_image(id);
    EXPECT_FALSE(u->is_rare) << id;
    EXPECT_EQ(u->save_status, SaveStatus::FAILED) << id;
  }
  // A second run returns 0, because the record it marked is no longer FAILED.
  EXPECT_EQ(backfill_rare_from_db(*SessionLocal()), 0);
}

TEST(RareRule, ChannelUrlIsAPlainSubstringTest) {
  EXPECT_FALSE(is_hotami_channel_url(""));
  // The domain anywhere in the text counts, even inside a query string.
  EXPECT_TRUE(is_hotami_channel_url("https://example.com/?u=" + std::string(FIVECHAN_DOMAIN)));
  EXPECT_FALSE(is_hotami_channel_url("https://example.com/a.jpg"));
}

}  // namespace
}  // namespace hotami
