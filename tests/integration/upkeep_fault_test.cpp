// The real server killed with SIGKILL at random moments of archive runs (started from the
// settings page) and of purges of deleted records whose media are archive members (the
// scheduled purge), then started again: every archive stays readable with every member a
// live record names, and the interrupted work finishes on a later run.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "app/db.hpp"
#include "app/media_ref.hpp"
#include "app/paths.hpp"
#include "fake_server.hpp"
#include "fault_server.hpp"
#include "platform/sqlite.hpp"
#include "platform/vips.hpp"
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

constexpr int POSTS = 16;
constexpr int DELETED = 8;
const std::string PURGE_SOON = "HOTAMI_TEST_PURGE_INTERVAL_MS=300";
const std::string ARCHIVED = "SELECT COUNT(*) FROM images WHERE file_path LIKE 'zip:%'";
const std::string PURGE_LEFT = "SELECT COUNT(*) FROM images WHERE status = 'DELETED' AND file_path IS NOT NULL";

// A JPEG of noise, which hardly compresses: archives big enough that each rewrite of one
// takes a while, so a kill can land inside it.
std::string noisy_jpeg(int width, int height, unsigned seed) {
  ensure_vips_started();
  std::mt19937 noise(seed);
  std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * 3);
  for (auto& p : px) p = static_cast<unsigned char>(noise());
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_jpegsave_buffer(img, &buf, &len, "Q", 95, nullptr);
  g_object_unref(img);
  if (rc != 0) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

// Identity of the file now at `path` (0 when none): a rewrite renamed over it changes it.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class UpkeepFaultTest : public testing::FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    std::string page = "<html><head><title>upkeep</title></head><body>";
    for (int i = 1; i <= POSTS; ++i) {
      const std::string name = "/u" + std::to_string(i) + ".jpg";
      board_.serve_on("media.example.org", name, FakeReply::bytes(noisy_jpeg(480, 360, i), "image/jpeg"));
      page += "<dl><dt>" + std::to_string(i) + " ：名無し</dt><dd>画像 http://media.example.org" + name + "</dd></dl>";
    }
    board_.serve_on("board.example.org", "/u.html", FakeReply::html(page + "</body></html>"));
    register_thread("http://board.example.org/u.html");
  }

  // Deleted records whose archive member is still there.
  long long members_of_deleted() {
    long long n = 0;
    for (const auto& r : SessionLocal()->images("WHERE status = 'DELETED' AND file_path IS NOT NULL"))
      if (media_exists(r.file_path)) ++n;
    return n;
  }
};

TEST_F(UpkeepFaultTest, KilledArchiveRunsAndPurgesKeepArchivesReadableAndFinishLater) {
  std::mt19937 rng(testing::fault_seed());
  ServerProcess app(dir_, port_, connect_to());
  ASSERT_NO_FATAL_FAILURE(app.start());
  ASSERT_EQ(app.client().post_form("/crawl-now", {}).status, 303);
  ASSERT_EQ(count_rows("SELECT COUNT(*) FROM images WHERE save_status = 'SAVED'"), POSTS)
      << testing::read_file(paths().data_dir / "app.log");
  // Time passes: every medium is old enough for the archive.
  {
    sqlite::Connection c(paths().db_path, 5000);
    c.run("UPDATE images SET discovered_at = ?", {format_db_datetime(make_datetime(2020, 1, 1))});
  }

  // Archive runs, each killed once it has moved a few more media.
  int cut_runs = 0;
  for (int round = 0; round < 6; ++round) {
    const auto before = count_rows(ARCHIVED);
    if (before >= POSTS - 1) break;
    SCOPED_TRACE("archive round " + std::to_string(round));
    const auto target = std::min<long long>(POSTS - 1, before + std::uniform_int_distribution<int>(1, 4)(rng));
    ASSERT_NO_FATAL_FAILURE(app.fire("/settings/archive", {{"archive_days", "1"}}));
    {
      testing::StoreProbe probe;
      ASSERT_TRUE(eventually([&] { return probe.count(ARCHIVED) >= target; }, 20s, 100us))
          << testing::read_file(paths().data_dir / "app.log");
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
      app.kill_now();
    }
    if (count_rows(ARCHIVED) < POSTS) ++cut_runs;
    ASSERT_NO_FATAL_FAILURE(app.start());
    expect_sound_store("after a killed archive run, round " + std::to_string(round));
  }
  EXPECT_GE(cut_runs, 1);

  // The next run moves what is left.
  EXPECT_EQ(app.client().post_form("/settings/archive", {{"archive_days", "1"}}).status, 200);
  EXPECT_EQ(count_rows(ARCHIVED), POSTS);
  expect_sound_store("after the last archive run");
  const auto archive = thread_archive_path(1);
  ASSERT_TRUE(std::filesystem::exists(archive));

  // Half the records are deleted long ago: the purge removes their members.
  std::vector<std::int64_t> ids(POSTS);
  for (int i = 0; i < POSTS; ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  const std::set<std::int64_t> deleted(ids.begin(), ids.begin() + DELETED);
  auto db = SessionLocal();
  std::map<std::int64_t, ImageRecord> before_purge;
  for (auto& r : db->images("ORDER BY id")) before_purge.emplace(r.id, r);
  app.terminate();
  {
    sqlite::Connection c(paths().db_path, 5000);
    for (auto id : deleted)
      c.run("UPDATE images SET status = 'DELETED', deleted_at = ? WHERE id = ?",
            {format_db_datetime(make_datetime(2020, 1, 2)), id});
  }

  // Purges, each killed after a few archive rewrites.
  int cut_purges = 0;
  for (int round = 0; round < 6; ++round) {
    const auto remaining = members_of_deleted();
    if (remaining <= 1) break;
    SCOPED_TRACE("purge round " + std::to_string(round));
    // At most half of what is left, so the kill lands well before the purge's end.
    const int rewrites = std::uniform_int_distribution<int>(1, static_cast<int>(remaining / 2))(rng);
    ino_t seen = inode_of(archive);
    int changes = 0;
    long long polls = 0;
    ASSERT_NO_FATAL_FAILURE(app.start({PURGE_SOON}));
    {
      testing::StoreProbe probe;
      // Counted rewrites, or a purge that got to its end before the count was reached.
      ASSERT_TRUE(eventually(
          [&] {
            if (const ino_t now = inode_of(archive); now != seen) {
              seen = now;
              ++changes;
            }
            return changes >= rewrites || (++polls % 64 == 0 && probe.count(PURGE_LEFT) == 0);
          },
          20s, 50us));
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
      app.kill_now();
    }
    ASSERT_NO_FATAL_FAILURE(app.start());
    expect_sound_store("after a killed purge, round " + std::to_string(round));
    app.terminate();
    // Read through the archive only now: a reader finishes a change the server left.
    if (members_of_deleted() > 0 && changes > 0) ++cut_purges;
  }
  EXPECT_GE(cut_purges, 1);

  // A purge left to finish clears every deleted record and removes only their members.
  ASSERT_NO_FATAL_FAILURE(app.start({PURGE_SOON}));
  {
    testing::StoreProbe probe;
    EXPECT_TRUE(eventually([&] { return probe.count(PURGE_LEFT) == 0; }, 20s, 10ms));
  }
  app.terminate();
  ASSERT_NO_FATAL_FAILURE(app.start());
  expect_sound_store("after the finished purge");
  for (const auto& r : db->images("ORDER BY id")) {
    const auto& old = before_purge.at(r.id);
    if (deleted.contains(r.id)) {
      EXPECT_FALSE(r.file_path) << r.id;
      EXPECT_FALSE(r.thumb_path) << r.id;
      EXPECT_FALSE(media_exists(old.file_path)) << r.id;
      EXPECT_FALSE(std::filesystem::exists(*old.thumb_path)) << r.id;
    } else {
      EXPECT_EQ(r.file_path, old.file_path) << r.id;
      EXPECT_EQ(read_media_bytes(*r.file_path).size(), static_cast<std::size_t>(*old.file_size)) << r.id;
    }
  }
  app.terminate();
}

}  // namespace
}  // namespace hotami
