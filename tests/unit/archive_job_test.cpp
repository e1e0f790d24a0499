/*
 * Unit tests for the archive job against a real database in a per-test directory. A fixed clock
 * lets record ages be given as offsets from one date, and each added record gets an original file
 * written through save_original and, optionally, a thumbnail. The tests check which records
 * qualify, that a run moves originals into per-thread archives and rewrites their paths as zip
 * references, and that the scheduled entry point follows archive.auto_enabled.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/archive_job.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/maintenance.hpp"
#include "app/media_ref.hpp"
#include "app/storage.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

using namespace std::chrono_literals;

class ArchiveJobTest : public testing::AppDirTest {
 protected:
  DateTime now_ = make_datetime(2026, 6, 1);
  std::int64_t thread_id_ = 0;
  int counter_ = 0;

  void SetUp() override {
    AppDirTest::SetUp();
    // The clock is fixed before any record exists, so every discovered_at is measured from the
    // same now_.
    test_set_clock([this] { return now_; });
    init_db();
    thread_id_ = add_thread("https://example.com/t1");
  }
  std::int64_t add_thread(const std::string& url) {
    auto db = SessionLocal();
    Thread t;
    t.url = url;
    db->add(t);
    db->commit();
    return t.id;
  }
  // A saved record with a loose medium (and a thumbnail unless told otherwise).
  ImageRecord add_record(std::chrono::microseconds age, ImageStatus status = ImageStatus::UNCONFIRMED,
                         bool with_thumb = true, std::int64_t thread_id = 0) {
    ImageRecord r;
    r.thread_id = thread_id ? thread_id : thread_id_;
    // res_no is read before counter_ advances in image_url. The first call therefore gets res_no
    // 10 and "/0.jpg", then a hash ending "11" and bytes "medium-bytes-1", so each record's values
    // are distinct.
    r.res_no = 10 + counter_;
    r.res_url = "https://example.com/t1#" + std::to_string(r.res_no);
    r.image_url = "https://example.com/" + std::to_string(counter_++) + ".jpg";
    r.status = status;
    r.save_status = SaveStatus::SAVED;
    // Age counts back from the fixed now_.
    r.discovered_at = now_ - age;
    const std::string hash = "00112233445566" + std::to_string(10 + counter_);
    r.file_path = save_original("medium-bytes-" + std::to_string(counter_), r.thread_id, r.res_no, hash).string();
    if (with_thumb) {
      auto thumb = get_post_dir(r.thread_id, r.res_no) / "thumb.webp";
      testing::write_file(thumb, "thumb");
      r.thumb_path = thumb.string();
    }
    auto db = SessionLocal();
    db->add(r);
    db->commit();
    return r;
  }
};

// Expected: 30 days and a minute qualifies but 29 days does not. Favorite, deleted, dangerous,
// rare and file-missing records stay out, and legendary, confirmed, hidden and excluded ones go
// in.
TEST_F(ArchiveJobTest, EligibilityByAgeStatusAndRarity) {
  const auto old_enough = add_record(30 * 24h + 1min);
  const auto too_young = add_record(29 * 24h);
  std::vector<ImageRecord> protected_ones = {add_record(40 * 24h, ImageStatus::FAVORITE),
                                             add_record(40 * 24h, ImageStatus::DELETED),
                                             add_record(40 * 24h, ImageStatus::DANGEROUS)};
  auto rare = add_record(40 * 24h);
  {
    auto db = SessionLocal();
    db->execute("UPDATE images SET is_rare = 1 WHERE id = ?", {rare.id});
    db->commit();
  }
  std::vector<ImageRecord> archivable = {add_record(40 * 24h, ImageStatus::LEGENDARY),
                                         add_record(40 * 24h, ImageStatus::CONFIRMED),
                                         add_record(40 * 24h, ImageStatus::HIDDEN),
                                         add_record(40 * 24h, ImageStatus::EXCLUDED)};
  auto missing = add_record(40 * 24h);
  // Deleting the original leaves the record pointing at a file that is gone.
  std::filesystem::remove(*missing.file_path);

  auto db = SessionLocal();
  std::set<std::int64_t> ids;
  for (const auto& r : collect_archivable_records(*db, std::nullopt)) ids.insert(r.id);
  std::set<std::int64_t> expected = {old_enough.id};
  for (const auto& r : archivable) expected.insert(r.id);
  EXPECT_EQ(ids, expected);
  (void)too_young;
}

// Three records in two threads; only no_thumb lacks a thumbnail.
TEST_F(ArchiveJobTest, RunMovesMediaIntoReadableArchivesAndKeepsThumbnails) {
  const auto with_thumb = add_record(31 * 24h);
  const auto no_thumb = add_record(31 * 24h, ImageStatus::UNCONFIRMED, false);
  const auto other_thread = add_record(31 * 24h, ImageStatus::UNCONFIRMED, true, add_thread("https://example.com/t2"));

  auto db = SessionLocal();
  const auto stats = run_archive_job(*db);
  EXPECT_EQ(stats.candidates, 3);
  EXPECT_EQ(stats.archived, 3);
  EXPECT_EQ(stats.skipped, 0);
  EXPECT_EQ(stats.thread_count, 2);
  EXPECT_EQ(stats.candidates, stats.archived + stats.skipped);

  const auto after = db->get_image(with_thumb.id);
  const auto name = std::filesystem::path(*with_thumb.file_path).filename().string();
  // Expected form: "zip:<archive path>#res_<res_no>/<original file name>".
  EXPECT_EQ(*after->file_path, "zip:" + thread_archive_path(thread_id_).string() + "#res_" +
                                   std::to_string(with_thumb.res_no) + "/" + name);
  EXPECT_TRUE(media_exists(*after->file_path));
  EXPECT_FALSE(std::filesystem::exists(*with_thumb.file_path));
  EXPECT_TRUE(std::filesystem::exists(*with_thumb.thumb_path));
  // The post directory stays because the thumbnail is still in it.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*with_thumb.file_path).parent_path()));
  // A post directory left empty goes, and so does its thread directory when that empties.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*no_thumb.file_path).parent_path()));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*other_thread.file_path).parent_path()));

  // unzip -tq checks every entry; exit status 0 means the archive reads cleanly.
  const std::string check = "unzip -tq '" + thread_archive_path(thread_id_).string() + "' > /dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // "medium-bytes-1" is with_thumb's content, per the counter trace in add_record.
  EXPECT_EQ(read_media_bytes(*after->file_path), "medium-bytes-1");

  const auto figures = archive_stats(*db);
  EXPECT_EQ(figures.archived_count, 3);
  EXPECT_EQ(figures.loose_count, 0);
  EXPECT_GT(figures.archive_zip_bytes, 0);

  // A second run finds no candidates, since archived records no longer qualify.
  const auto again = run_archive_job(*db);
  EXPECT_EQ(again.candidates, 0);
}

TEST_F(ArchiveJobTest, ScheduledRunRespectsTheSwitch) {
  const auto r = add_record(31 * 24h);
  // The switch is changed in the in-memory config, so no reload is needed between runs.
  config()["archive"]["auto_enabled"] = false;
  run_archive_job_scheduled();
  EXPECT_FALSE(is_archive_ref(*SessionLocal()->get_image(r.id)->file_path));
  config()["archive"]["auto_enabled"] = true;
  run_archive_job_scheduled();
  EXPECT_TRUE(is_archive_ref(*SessionLocal()->get_image(r.id)->file_path));
}

}  // namespace
}  // namespace hotami
