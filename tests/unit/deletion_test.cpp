/*
 * Tests soft deletion, restoring, protection and purging of image records. Each test gets a fresh
 * app directory, a clock pinned to now_ and one stored thread that every make_record record
 * belongs to. Records are deleted by soft_delete_record or the retention job and can be restored
 * for 15 minutes. After that, purging removes their files but keeps the row with status DELETED.
 */
#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/deletion.hpp"
#include "app/maintenance.hpp"
#include "app/media_ref.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using namespace std::chrono_literals;

class DeletionTest : public testing::AppDirTest {
 protected:
  DateTime now_ = make_datetime(2026, 5, 1, 12, 0, 0);
  std::int64_t thread_id_ = 0;

  void SetUp() override {
    AppDirTest::SetUp();
    // The lambda reads now_ at every call, so tests move time just by assigning to now_.
    test_set_clock([this] { return now_; });
    init_db();
    auto db = SessionLocal();
    Thread t;
    t.url = "https://example.com/thread";
    db->add(t);
    db->commit();
    thread_id_ = t.id;
  }

  ImageRecord make_record(ImageStatus status, bool rare = false) {
    ImageRecord r;
    r.thread_id = thread_id_;
    r.res_url = "https://example.com/thread#1";
    // counter_ makes each image_url distinct within a test.
    r.image_url = "https://example.com/" + std::to_string(counter_++) + ".jpg";
    r.status = status;
    r.is_rare = rare;
    r.save_status = SaveStatus::SAVED;
    return r;
  }
  std::int64_t store(ImageRecord r) {
    auto db = SessionLocal();
    db->add(r);
    db->commit();
    return r.id;
  }
  // Writes a small file under the test directory's media folder and returns its path, for use as
  // file_path or thumb_path.
  std::string make_file(const std::string& name) {
    auto p = dir_ / "media" / name;
    testing::write_file(p, "data-" + name);
    return p.string();
  }
  int counter_ = 0;
};

TEST_F(DeletionTest, RestoreWindowBoundaries) {
  auto r = make_record(ImageStatus::CONFIRMED);
  soft_delete_record(r);
  EXPECT_EQ(r.status, ImageStatus::DELETED);
  EXPECT_EQ(r.deleted_at, now_);
  struct Case {
    std::chrono::microseconds elapsed;
    bool restorable;
    long long seconds_left;
  };
  // The window is 900 seconds and seconds_left rounds down. At 10 min 0.2 s, 299.8 s remain and
  // 299 is shown. At 14:59.5 the count is 0 but restoring still works. From exactly 15 minutes on,
  // restoring is refused.
  const Case cases[] = {
      {0s, true, 900},
      {14min + 59s + 500ms, true, 0},
      {15min, false, 0},
      {16min, false, 0},
      {10min + 200ms, true, 299},
  };
  const auto deleted_at = now_;
  for (const auto& c : cases) {
    now_ = deleted_at + c.elapsed;
    EXPECT_EQ(can_restore_record(r), c.restorable) << c.elapsed.count();
    EXPECT_EQ(restore_remaining_seconds(r), c.seconds_left) << c.elapsed.count();
  }
  now_ = deleted_at + 1min;
  // Restoring sets UNCONFIRMED, not the earlier CONFIRMED, and clears deleted_at.
  ASSERT_TRUE(restore_record(r));
  EXPECT_EQ(r.status, ImageStatus::UNCONFIRMED);
  EXPECT_FALSE(r.deleted_at);
  EXPECT_FALSE(restore_record(r));  // not deleted any more: no change
  EXPECT_EQ(r.status, ImageStatus::UNCONFIRMED);
}

TEST_F(DeletionTest, ProtectionTable) {
  for (auto s : ALL_IMAGE_STATUSES) {
    // Only FAVORITE and LEGENDARY are protected by status; is_rare protects a record whatever its
    // status.
    const bool expected = s == ImageStatus::FAVORITE || s == ImageStatus::LEGENDARY;
    EXPECT_EQ(is_protected_from_deletion(make_record(s)), expected) << name_of(s);
    EXPECT_TRUE(is_protected_from_deletion(make_record(s, true))) << name_of(s);
  }
}

TEST_F(DeletionTest, PurgeRemovesLooseAndArchivedFilesOnceAndKeepsTheRecord) {
  // Four records: two past the window, one with a loose file and thumbnail and one with a file in
  // the thread archive; one still inside it at 14 minutes; and one with no path.
  auto loose = make_record(ImageStatus::DELETED);
  loose.file_path = make_file("a.icvault");
  loose.thumb_path = make_file("a_thumb.webp");
  loose.deleted_at = now_ - 16min;
  const auto loose_id = store(loose);

  auto archived = make_record(ImageStatus::DELETED);
  // The stored value is checked with media_exists rather than the filesystem, because it refers
  // into the archive.
  archived.file_path = add_file_to_thread_archive(thread_id_, "res_1/b.icvault", make_file("b.icvault"));
  archived.deleted_at = now_ - 16min;
  const auto archived_id = store(archived);

  auto recent = make_record(ImageStatus::DELETED);
  recent.file_path = make_file("c.icvault");
  recent.deleted_at = now_ - 14min;
  const auto recent_id = store(recent);

  auto pathless = make_record(ImageStatus::DELETED);
  pathless.deleted_at = now_ - 1h;
  store(pathless);

  auto db = SessionLocal();
  // Only records past the window that have files count, giving 2. The second call gives 0 because
  // the purged rows have no paths left.
  EXPECT_EQ(purge_expired_deletions(*db), 2);
  auto l = db->get_image(loose_id);
  EXPECT_EQ(l->status, ImageStatus::DELETED);
  EXPECT_TRUE(l->deleted_at);
  EXPECT_FALSE(l->file_path);
  EXPECT_FALSE(l->thumb_path);
  EXPECT_FALSE(std::filesystem::exists(*loose.file_path));
  EXPECT_FALSE(std::filesystem::exists(*loose.thumb_path));
  EXPECT_FALSE(media_exists(*archived.file_path));
  EXPECT_FALSE(db->get_image(archived_id)->file_path);
  EXPECT_TRUE(db->get_image(recent_id)->file_path);
  EXPECT_TRUE(std::filesystem::exists(*recent.file_path));
  EXPECT_EQ(purge_expired_deletions(*db), 0);
}

TEST_F(DeletionTest, RetentionSoftDeletesAgedUnprotectedRecordsAndPurgesLater) {
  struct Case {
    ImageStatus status;
    std::chrono::hours age;
    bool rare;
    bool deleted;
  };
  // Ages sit on both sides of each limit: UNCONFIRMED between 29 and 31 days, CONFIRMED between 89
  // and 91. Rare, FAVORITE, HIDDEN and EXCLUDED records stay even at 400 days.
  const Case cases[] = {
      {ImageStatus::UNCONFIRMED, 31 * 24h, false, true},  {ImageStatus::UNCONFIRMED, 29 * 24h, false, false},
      {ImageStatus::CONFIRMED, 91 * 24h, false, true},    {ImageStatus::CONFIRMED, 89 * 24h, false, false},
      {ImageStatus::UNCONFIRMED, 400 * 24h, true, false}, {ImageStatus::FAVORITE, 400 * 24h, false, false},
      {ImageStatus::HIDDEN, 400 * 24h, false, false},     {ImageStatus::EXCLUDED, 400 * 24h, false, false},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    auto r = make_record(c.status, c.rare);
    r.discovered_at = now_ - c.age;
    r.file_path = make_file("r" + std::to_string(counter_) + ".icvault");
    ids.push_back(store(r));
  }
  // The retention job only soft-deletes, so every file path is still set afterwards.
  run_retention_job();
  auto db = SessionLocal();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = db->get_image(ids[i]);
    EXPECT_EQ(r->status == ImageStatus::DELETED, cases[i].deleted) << i;
    EXPECT_TRUE(r->file_path) << "files stay until the purge " << i;
  }
  // Sixteen minutes later the job's deletions are outside the window, so the purge clears
  // file_path for exactly those records.
  now_ += 16min;
  run_purge_deleted_job();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(!db->get_image(ids[i])->file_path.has_value(), cases[i].deleted) << i;
}

}  // namespace
}  // namespace hotami
