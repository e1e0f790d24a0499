// Storage repair on media trees and databases built by the tests: path repair, the index
// rebuild from disk, missing video thumbnails (real ffmpeg) and the full repair.
#include "app/repair.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db.hpp"
#include "app/media.hpp"
#include "app/media_ref.hpp"
#include "app/site_hosts.hpp"
#include "app/storage.hpp"
#include "media_samples.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {
namespace fs = std::filesystem;

// Builds a name in the storage pattern date_thread<T>_res<R>_<hash>_<kind><ext>; e.g.
// stored_name(7, 1, "aaaa1111", "original") gives
// "20240102_thread7_res1_aaaa1111_original.icvault", and passing another ext yields the odd
// variants tested below.
std::string stored_name(std::int64_t thread, std::int64_t res, const std::string& hash, const std::string& kind,
                        const std::string& ext = ".icvault") {
  return "20240102_thread" + std::to_string(thread) + "_res" + std::to_string(res) + "_" + hash + "_" + kind + ext;
}

// Fixture with a fresh database and storage tree; base_ is the root that put writes under and that
// the repair functions scan.
class RepairTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    init_db();
    base_ = ensure_storage_dirs();
  }

  // Writes a file below the storage base and returns its path.
  fs::path put(const fs::path& relative, const std::string& content = "medium bytes") {
    auto path = base_ / relative;
    testing::write_file(path, content);
    return path;
  }
  // Places a stored file at thread_<T>/res_<R>/<stored name>, the layout from which the index
  // rebuild reads thread, res and hash back.
  fs::path put_stored(std::int64_t thread, std::int64_t res, const std::string& hash, const std::string& kind,
                      const std::string& content = "medium bytes") {
    return put(fs::path("thread_" + std::to_string(thread)) / ("res_" + std::to_string(res)) /
                   stored_name(thread, res, hash, kind),
               content);
  }

  // Returns the id the database gave the thread, which the tests use as the thread number in
  // stored names.
  std::int64_t add_thread(const std::string& url = "https://board.example/t/1") {
    auto db = SessionLocal();
    Thread t;
    t.url = url;
    db->add(t);
    db->commit();
    return t.id;
  }
  std::int64_t add_image(ImageRecord r) {
    auto db = SessionLocal();
    // Fills a source URL only when the record has none; a later test checks that this URL survives
    // an update.
    if (r.image_url.empty()) r.image_url = "https://img.example/a.jpg";
    db->add(r);
    db->commit();
    return r.id;
  }
  ImageRecord load(std::int64_t id) { return *SessionLocal()->get_image(id); }
  // Ordered by id, so positions follow insertion order.
  std::vector<ImageRecord> all_images() { return SessionLocal()->images("ORDER BY id"); }

  fs::path base_;
};

// --- path repair -------------------------------------------------------------------

TEST_F(RepairTest, PathsNamingRealEndingsArePointedAtTheirStorageTwins) {
  // Files on disk for the cases: each .icvault file is the storage twin of a record path that
  // names a real media ending.
  const auto thread = add_thread();
  const auto renamed = put("a/renamed.icvault", std::string(1234, 'x'));
  const auto kept_jpg = put("a/kept.jpg");
  const auto upper_twin = put("a/upper.icvault", "12345");
  const auto thumb_twin = put("a/thumb.icvault");
  // An archive reference: ARCHIVE_PREFIX, the zip path, then # and the member inside it.
  const auto zip_ref = std::string(ARCHIVE_PREFIX) + (base_ / "x.zip").string() + "#res_1/member.jpg";

  struct Case {
    const char* name;
    ImageRecord record;
    std::optional<std::string> file_path;
    std::optional<std::string> thumb_path;
    SaveStatus save;
    std::optional<std::int64_t> size;
  };
  auto rec = [&](std::optional<std::string> file, std::optional<std::string> thumb, SaveStatus save,
                 std::optional<std::int64_t> size) {
    ImageRecord r;
    r.thread_id = thread;
    r.file_path = std::move(file);
    r.thumb_path = std::move(thumb);
    r.save_status = save;
    r.file_size = size;
    return r;
  };
  const std::string gone_png = (base_ / "a/gone.png").string();
  const std::string txt = (base_ / "a/notes.txt").string();
  // Rules as the rows expect them: a missing path with a media ending moves to the same stem with
  // the storage ending, matched regardless of case (upper.JPG to upper.icvault). When the twin
  // exists the record becomes SAVED and a missing or zero size is measured from the file (1234),
  // while a known size (99) stays; with no twin the path still moves but the state stays. An
  // existing file, an archive member and a non-media ending stay as they are, though a thumbnail
  // path is repaired on its own.
  std::vector<Case> cases = {
      {"renamed jpg: repointed, saved, measured",
       rec((base_ / "a/renamed.jpg").string(), std::nullopt, SaveStatus::FAILED, std::nullopt), renamed.string(),
       std::nullopt, SaveStatus::SAVED, 1234},
      {"size of zero is measured too", rec((base_ / "a/renamed.jpg").string(), std::nullopt, SaveStatus::SAVED, 0),
       renamed.string(), std::nullopt, SaveStatus::SAVED, 1234},
      {"known size is kept", rec((base_ / "a/upper.JPG").string(), std::nullopt, SaveStatus::FAILED, 99),
       upper_twin.string(), std::nullopt, SaveStatus::SAVED, 99},
      {"neither file exists: repointed, state kept", rec(gone_png, std::nullopt, SaveStatus::FAILED, std::nullopt),
       (base_ / "a/gone.icvault").string(), std::nullopt, SaveStatus::FAILED, std::nullopt},
      {"old file still there, no twin: unchanged",
       rec(kept_jpg.string(), std::nullopt, SaveStatus::FAILED, std::nullopt), kept_jpg.string(), std::nullopt,
       SaveStatus::FAILED, std::nullopt},
      {"archive member: unchanged", rec(zip_ref, std::nullopt, SaveStatus::SAVED, 5), zip_ref, std::nullopt,
       SaveStatus::SAVED, 5},
      {"not a media ending: unchanged", rec(txt, std::nullopt, SaveStatus::FAILED, std::nullopt), txt, std::nullopt,
       SaveStatus::FAILED, std::nullopt},
      {"thumbnail alone repointed", rec(zip_ref, (base_ / "a/thumb.webp").string(), SaveStatus::SAVED, 5), zip_ref,
       thumb_twin.string(), SaveStatus::SAVED, 5},
  };
  std::vector<std::int64_t> ids;
  // ids[i] belongs to cases[i], which the checking loop relies on.
  for (auto& c : cases) ids.push_back(add_image(c.record));

  auto db = SessionLocal();
  // Five of the eight rows change: the three twin cases, the missing png and the lone thumbnail.
  EXPECT_EQ(repair_db_paths(*db), 5);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = load(ids[i]);
    EXPECT_EQ(r.file_path, cases[i].file_path);
    EXPECT_EQ(r.thumb_path, cases[i].thumb_path);
    EXPECT_EQ(r.save_status, cases[i].save);
    EXPECT_EQ(r.file_size, cases[i].size);
  }
  // Repointed paths now name existing files or already carry the storage ending, so a repeat run
  // changes nothing.
  EXPECT_EQ(repair_db_paths(*db), 0) << "a second run finds nothing to change";
}

// --- index rebuild -------------------------------------------------------------------

TEST_F(RepairTest, LostDatabaseIsRebuiltWithPseudoThreadsAndASecondRunChangesNothing) {
  // Two threads on disk: thread 7 with two originals, one of them with a thumbnail, and thread 9
  // with one original plus a thumbnail-only entry in res 6; contents of 5, 7 and 12 bytes let
  // sizes be checked.
  const auto a1 = put_stored(7, 1, "aaaa1111", "original", "first");
  const auto a1_thumb = put_stored(7, 1, "aaaa1111", "thumb");
  const auto a2 = put_stored(7, 2, "bbbb2222", "original", "second!");
  const auto b1 = put_stored(9, 5, "cccc3333", "original", "third medium");
  put_stored(9, 6, "dddd4444", "thumb");  // a thumbnail alone makes no record

  auto db = SessionLocal();
  const auto first = rebuild_index_from_disk(*db);
  // All five files are scanned, but only the three originals produce records.
  EXPECT_EQ(first.to_json(), (nlohmann::json{{"scanned", 5}, {"created", 3}, {"updated", 0}, {"linked", 3}}));

  // No thread existed before, so each thread number found on disk gets a pseudo thread with that
  // id, a URL on RECOVERED_THREAD_HOST, the recovered board type and crawling disabled.
  const auto threads = db->threads("ORDER BY id");
  ASSERT_EQ(threads.size(), 2u);
  const std::int64_t ids[] = {7, 9};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& t = threads[i];
    EXPECT_EQ(t.id, ids[i]);
    EXPECT_EQ(t.url, "https://" + std::string(RECOVERED_THREAD_HOST) + "/thread_" + std::to_string(ids[i]));
    EXPECT_EQ(t.title, "復元スレッド " + std::to_string(ids[i]));
    EXPECT_EQ(t.board_type, "recovered");
    EXPECT_FALSE(t.enabled);
  }

  const auto images = all_images();
  ASSERT_EQ(images.size(), 3u);
  struct Expect {
    std::int64_t thread, res;
    std::string hash;
    fs::path file;
    std::optional<fs::path> thumb;
    std::int64_t size;
  };
  const Expect expected[] = {{7, 1, "aaaa1111", a1, a1_thumb, 5},
                             {7, 2, "bbbb2222", a2, std::nullopt, 7},
                             {9, 5, "cccc3333", b1, std::nullopt, 12}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].hash);
    const auto& r = images[i];
    EXPECT_EQ(r.thread_id, expected[i].thread);
    EXPECT_EQ(r.res_no, expected[i].res);
    EXPECT_EQ(r.image_url, "local://" + expected[i].hash);
    // threads[i == 2] picks the thread-7 row for the first two images and the thread-9 row for the
    // third; res_url is that thread URL, a slash and the res number.
    EXPECT_EQ(r.res_url, threads[i == 2].url + "/" + std::to_string(expected[i].res));
    EXPECT_EQ(r.file_path, expected[i].file.string());
    // Only the first image has a thumbnail on disk with the same thread, res and hash; the res 6
    // thumbnail matches no original.
    EXPECT_EQ(r.thumb_path, expected[i].thumb ? std::optional<std::string>(expected[i].thumb->string()) : std::nullopt);
    EXPECT_EQ(r.file_hash, expected[i].hash);
    EXPECT_EQ(r.file_size, expected[i].size);
    EXPECT_EQ(r.save_status, SaveStatus::SAVED);
    EXPECT_EQ(r.status, ImageStatus::UNCONFIRMED);
    EXPECT_TRUE(r.saved_at);
  }

  const auto second = rebuild_index_from_disk(*db);
  // linked stays at 3 though nothing is created or updated, so it counts files matched to records,
  // not changes; record and thread counts stay the same.
  EXPECT_EQ(second.to_json(), (nlohmann::json{{"scanned", 5}, {"created", 0}, {"updated", 0}, {"linked", 3}}));
  EXPECT_EQ(all_images().size(), 3u);
  EXPECT_EQ(db->threads().size(), 2u);
}

TEST_F(RepairTest, ForeignAndOddFilesArePassedOver) {
  // Only exact stored names count: the ending must be lower-case .icvault on a regular file, and a
  // record needs the pattern from the first character with a lower-case hash, a known kind, a
  // non-empty file and a thread number that is nonzero and fits in 64 bits.
  put("notes.txt", "text");
  put("random.icvault", "no pattern");
  put("thread_1/res_1/" + stored_name(1, 1, "ABCDEF12", "original"));          // upper-case hash
  put("thread_1/res_1/" + stored_name(1, 1, "abcdef12", "original", ".jpg"));  // another extension
  put("thread_1/res_1/" + stored_name(1, 1, "abcdef12", "original", ".ICVAULT"));
  put("thread_1/res_1/" + stored_name(1, 1, "eeee", "original"), "");                  // empty file
  put("thread_1/res_1/" + stored_name(1, 1, "ffff", "preview"));                       // unknown kind
  put("thread_1/res_1/x" + stored_name(1, 1, "abab", "original"));                     // not from the first character
  put("thread_1/res_1/" + stored_name(0, 1, "0000", "original"));                      // no thread has id 0
  put("big/20240102_thread99999999999999999999999_res1_abcd_original.icvault");        // beyond 64 bits
  // A directory carrying a stored name, holding a file without the storage ending; neither is
  // scanned.
  fs::create_directories(base_ / "thread_1" / stored_name(1, 1, "dddd", "original"));  // a directory
  put("thread_1/" + stored_name(1, 1, "dddd", "original") + "/inner.bin");
  // A symlink with a stored name, pointing at a scanned regular file, is not scanned itself.
  fs::create_symlink(base_ / "random.icvault", base_ / stored_name(1, 3, "5555", "original"));
  const auto good = put_stored(1, 2, "0123abcd", "original");

  auto db = SessionLocal();
  const auto stats = rebuild_index_from_disk(*db);
  // Of the eight scanned files only the good one creates a record.
  EXPECT_EQ(stats.created, 1);
  EXPECT_EQ(stats.linked, 1);
  // Regular files with the storage ending: random, upper-case hash, empty, unknown kind,
  // not-at-start, thread 0, beyond 64 bits and the good one.
  EXPECT_EQ(stats.scanned, 8);
  const auto images = all_images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].file_path, good.string());

  // The full repair over the same tree, with a video record inside a damaged archive.
  const auto damaged = get_archives_dir() / "thread_1.zip";
  testing::write_file(damaged, "this is no zip file");
  ImageRecord in_damaged;
  in_damaged.thread_id = 1;
  in_damaged.res_no = 9;
  in_damaged.file_path = std::string(ARCHIVE_PREFIX) + damaged.string() + "#res_9/clip.mp4";
  in_damaged.file_hash = "9999";
  in_damaged.content_type = "video/mp4";
  in_damaged.save_status = SaveStatus::SAVED;
  add_image(in_damaged);
  // The full repair renames the .jpg variant, and its rebuild creates the one new record; since
  // only one rename is counted, the .ICVAULT variant keeps its name. The video inside the damaged
  // archive does not become a thumbnail candidate.
  const auto result = full_storage_repair(*db).to_json();
  EXPECT_EQ(result["renamed_files"], 1) << "the stored name with a real ending";
  EXPECT_EQ(result["rebuild"]["created"], 1) << "which is then a stored original";
  EXPECT_EQ(result["video_thumbs"]["candidates"], 0);
  // Nine: one more than the eight scanned above, since the renamed file now carries the storage
  // ending.
  EXPECT_EQ(result["files_on_disk"], 9);
}

TEST_F(RepairTest, ExistingRecordsAreBroughtIntoLine) {
  const auto thread = add_thread("https://board.example/t/5");
  // Contents of 10 and 3 bytes let the measured sizes be told apart.
  const auto by_hash_file = put_stored(thread, 1, "aaaa", "original", "0123456789");
  const auto by_path_file = put_stored(thread, 2, "bbbb", "original", "xyz");

  // Its stored path names another place, so only its thread, res and hash tie it to the file on
  // disk.
  ImageRecord by_hash;
  by_hash.thread_id = thread;
  by_hash.res_no = 1;
  by_hash.file_hash = "aaaa";
  by_hash.file_path = "/old/place.icvault";
  by_hash.thumb_path = (base_ / "missing_thumb.icvault").string();  // its file is gone
  by_hash.save_status = SaveStatus::FAILED;
  by_hash.status = ImageStatus::FAVORITE;
  const auto hash_id = add_image(by_hash);

  // Its path already names the disk file; the rebuild fills in the hash and size it lacks.
  ImageRecord by_path;
  by_path.thread_id = thread;
  by_path.res_no = 2;
  by_path.file_path = by_path_file.string();
  by_path.save_status = SaveStatus::SAVED;
  const auto path_id = add_image(by_path);

  auto db = SessionLocal();
  const auto stats = rebuild_index_from_disk(*db);
  // Both records are updated in place, so nothing is created and the known thread needs no pseudo
  // thread.
  EXPECT_EQ(stats.to_json(), (nlohmann::json{{"scanned", 2}, {"created", 0}, {"updated", 2}, {"linked", 2}}));

  const auto h = load(hash_id);
  EXPECT_EQ(h.file_path, by_hash_file.string());
  EXPECT_FALSE(h.thumb_path) << "a thumbnail missing from disk is dropped";
  EXPECT_EQ(h.file_size, 10);
  EXPECT_EQ(h.save_status, SaveStatus::SAVED);
  // The rebuild sets SAVED but leaves the record's status and source URL as they were.
  EXPECT_EQ(h.status, ImageStatus::FAVORITE);
  EXPECT_EQ(h.image_url, "https://img.example/a.jpg") << "a known source is kept";

  const auto p = load(path_id);
  EXPECT_EQ(p.file_hash, "bbbb");
  EXPECT_EQ(p.file_size, 3);
  EXPECT_EQ(db->threads().size(), 1u) << "no pseudo thread for a known thread";
}

TEST_F(RepairTest, ArchivedMembersAreLeftAsTheyAre) {
  const auto thread = add_thread();
  // The original is moved into the thread's zip and deleted from disk, so only its thumbnail stays
  // loose.
  const auto loose = put_stored(thread, 3, "abcd9999", "original", "archived medium");
  const auto thumb = put_stored(thread, 3, "abcd9999", "thumb");
  const auto ref = add_file_to_thread_archive(thread, "res_3/" + loose.filename().string(), loose);
  fs::remove(loose);

  ImageRecord r;
  r.thread_id = thread;
  r.res_no = 3;
  r.file_hash = "abcd9999";
  r.file_path = ref;
  r.thumb_path = thumb.string();
  r.file_size = 15;
  r.save_status = SaveStatus::SAVED;
  const auto id = add_image(r);
  const auto before = load(id);

  auto db = SessionLocal();
  const auto stats = rebuild_index_from_disk(*db);
  // The loose thumbnail alone neither creates nor links anything, and the record pointing into the
  // archive keeps both paths; path repair also leaves it alone.
  EXPECT_EQ(stats.created + stats.updated + stats.linked, 0);
  const auto after = load(id);
  EXPECT_EQ(after.file_path, before.file_path);
  EXPECT_EQ(after.thumb_path, before.thumb_path);
  EXPECT_EQ(all_images().size(), 1u);
  EXPECT_EQ(repair_db_paths(*db), 0);
}

// --- video thumbnails ----------------------------------------------------------------

TEST_F(RepairTest, SavedVideosWithoutThumbnailGetOneFromFfmpeg) {
  const auto thread = add_thread();
  const auto mp4 = testing::make_mp4();
  // Adds a SAVED record with the given content type, video/mp4 unless stated.
  auto video = [&](std::int64_t res, const std::string& hash, std::optional<std::string> file,
                   std::optional<std::string> thumb, std::string type = "video/mp4") {
    ImageRecord r;
    r.thread_id = thread;
    r.res_no = res;
    r.file_hash = hash;
    r.file_path = std::move(file);
    r.thumb_path = std::move(thumb);
    r.content_type = std::move(type);
    r.save_status = SaveStatus::SAVED;
    return add_image(r);
  };

  const auto loose = put_stored(thread, 1, "1111", "original", mp4);
  // A loose video whose thumbnail path names a missing file, so it counts as lacking a thumbnail.
  const auto loose_id = video(1, "1111", loose.string(), (base_ / "gone_thumb.icvault").string());

  const auto to_archive = put_stored(thread, 2, "2222", "original", mp4);
  // The second video exists only inside the thread archive, yet it still gets a thumbnail while
  // its path stays the archive reference.
  const auto ref = add_file_to_thread_archive(thread, "res_2/" + to_archive.filename().string(), to_archive);
  fs::remove(to_archive);
  const auto archived_id = video(2, "2222", ref, std::nullopt);

  // Text under a video content type, so thumbnail extraction fails on it: the one failure.
  const auto broken = put_stored(thread, 3, "3333", "original", "not a video at all, only text");
  const auto broken_id = video(3, "3333", broken.string(), std::nullopt, "video/quicktime");

  const auto picture = put_stored(thread, 4, "4444", "original", testing::make_picture(20, 20, ".png"));
  const auto picture_id = video(4, "4444", picture.string(), std::nullopt, "image/png");
  // Its file does not exist, and it is not among the three candidates.
  const auto missing_id = video(5, "5555", (base_ / "no_such_video.icvault").string(), std::nullopt);

  auto db = SessionLocal();
  const auto stats = generate_missing_video_thumbnails(*db);
  // Candidates are the loose, archived and broken videos; the picture is excluded by its content
  // type and the missing file is excluded too.
  EXPECT_EQ(stats.to_json(), (nlohmann::json{{"candidates", 3}, {"created", 2}, {"failed", 1}}));

  for (auto id : {loose_id, archived_id}) {
    const auto r = load(id);
    ASSERT_TRUE(r.thumb_path);
    EXPECT_TRUE(fs::is_regular_file(*r.thumb_path));
    EXPECT_GT(fs::file_size(*r.thumb_path), 0u);
    // New thumbnails follow the stored-file naming with the thumb kind.
    EXPECT_NE(r.thumb_path->find("_thumb.icvault"), std::string::npos);
  }
  EXPECT_FALSE(load(broken_id).thumb_path);
  EXPECT_FALSE(load(picture_id).thumb_path) << "pictures are never touched";
  EXPECT_FALSE(load(missing_id).thumb_path);
  EXPECT_EQ(load(archived_id).file_path, ref);
  // Both videos now have thumbnails, so a second pass creates none.
  EXPECT_EQ(generate_missing_video_thumbnails(*db).created, 0) << "made once";
}

// --- full repair -------------------------------------------------------------------

TEST_F(RepairTest, FullRepairRunsItsStepsInOrderAndCountsWhatIsLeft) {
  const auto thread = add_thread();
  // A file still carrying its real ending, named by a record: renamed and repointed.
  const auto jpg_dir = base_ / ("thread_" + std::to_string(thread)) / "res_1";
  // put takes a path relative to base_, hence fs::relative on the full path.
  const auto jpg = put(fs::relative(jpg_dir / stored_name(thread, 1, "abab", "original", ".jpg"), base_), "jpeg bytes");
  ImageRecord r;
  r.thread_id = thread;
  r.res_no = 1;
  r.file_path = jpg.string();
  r.file_hash = "abab";
  r.save_status = SaveStatus::SAVED;
  const auto id = add_image(r);
  // A record whose .png exists nowhere: its path takes the storage ending.
  ImageRecord lost;
  lost.thread_id = thread;
  lost.res_no = 2;
  lost.file_path = (jpg_dir / "lost.png").string();
  lost.save_status = SaveStatus::FAILED;
  add_image(lost);
  // An original known only to the disk.
  put_stored(thread, 3, "cdcd", "original");
  put("notes.txt");

  auto db = SessionLocal();
  // paths_fixed counts only the lost .png record, so the renamed record already points at its new
  // name when path repair runs; the rebuild then scans both stored originals, updating the renamed
  // record and creating the disk-only one.
  const auto result = full_storage_repair(*db).to_json();
  EXPECT_EQ(result["renamed_files"], 1);
  EXPECT_EQ(result["paths_fixed"], 1);
  EXPECT_EQ(result["rebuild"], (nlohmann::json{{"scanned", 2}, {"created", 1}, {"updated", 1}, {"linked", 2}}));
  EXPECT_EQ(result["video_thumbs"], (nlohmann::json{{"candidates", 0}, {"created", 0}, {"failed", 0}}));
  // Three records: the renamed, the lost and the rebuilt one; two are saved, as the lost record
  // stays FAILED, and notes.txt is not among the files on disk.
  EXPECT_EQ(result["db_total"], 3);
  EXPECT_EQ(result["db_saved"], 2);
  EXPECT_EQ(result["files_on_disk"], 2);

  const auto renamed = load(id);
  EXPECT_EQ(renamed.file_path, (jpg_dir / stored_name(thread, 1, "abab", "original")).string());
  EXPECT_TRUE(fs::exists(*renamed.file_path));
  EXPECT_FALSE(fs::exists(jpg));
  // 10 is the length of "jpeg bytes".
  EXPECT_EQ(renamed.file_size, 10) << "measured by the rebuild";
}

}  // namespace
}  // namespace hotami
