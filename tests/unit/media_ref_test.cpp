/*
 * Tests media references: text naming either a loose file or a member of a per-thread zip archive,
 * written 'zip:<archive>#<member>'. Parsing and encoding come first. The fixture then puts one
 * 1000-byte file on disk and into thread 3's archive beside a second member. The tests read, size,
 * range, materialize, delete and remove both kinds through the same functions. Last come pruning
 * of empty directories below the storage base and recovery of an archive whose append was killed
 * midway.
 */
#include "app/media_ref.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/paths.hpp"
#include "test_env.hpp"

namespace hotami {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The text splits at the first '#' after a case-sensitive 'zip:' prefix. So later '#' stay in the
// member, 'zip:#' yields two empty parts, a missing '#' fails to parse, and 'ZIP:' is read as a
// loose path. Every parsed case must encode back to its exact text.
TEST(MediaRefParse, FormsOfReferenceText) {
  struct Case {
    std::optional<std::string> text;
    bool parsed;
    std::optional<std::string> loose, zip, member;
  };
  const Case cases[] = {
      {std::nullopt, false, {}, {}, {}},
      {"", false, {}, {}, {}},
      {"zip:/data/archives/thread_1.zip", false, {}, {}, {}},  // no "#"
      {"zip:/a/thread_1.zip#res_1/x.icvault", true, {}, "/a/thread_1.zip", "res_1/x.icvault"},
      {"zip:/a/thread_1.zip#res_1/x#y#z", true, {}, "/a/thread_1.zip", "res_1/x#y#z"},
      {"zip:#", true, {}, "", ""},
      {"/images/thread_1/res_2/a.icvault", true, "/images/thread_1/res_2/a.icvault", {}, {}},
      {"ZIP:/a.zip#m", true, "ZIP:/a.zip#m", {}, {}},
  };
  for (const auto& c : cases) {
    const auto ref = parse_media_ref(c.text);
    ASSERT_EQ(ref.has_value(), c.parsed) << c.text.value_or("<none>");
    if (!ref) continue;
    EXPECT_EQ(ref->loose_path, c.loose);
    EXPECT_EQ(ref->zip_path, c.zip);
    EXPECT_EQ(ref->member, c.member);
    EXPECT_EQ(ref->is_archive(), c.zip.has_value());
    EXPECT_EQ(ref->encode(), *c.text);
  }
  // A reference with neither part refuses to encode and throws invalid_argument instead of
  // producing empty text.
  try {
    MediaRef{}.encode();
    FAIL() << "an empty reference must not encode";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "empty media ref");
  }
  // The prefix must start the text; 'zip:' later in a path does not count.
  EXPECT_TRUE(is_archive_ref("zip:anything"));
  EXPECT_FALSE(is_archive_ref(""));
  EXPECT_FALSE(is_archive_ref(std::optional<std::string>{}));
  EXPECT_FALSE(is_archive_ref("/zip:/x"));
}

class MediaRefTest : public testing::AppDirTest {
 protected:
  void SetUp() override {
    AppDirTest::SetUp();
    base_ = fs::path(config_string("storage.base_dir"));
    data_ = std::string(1000, '\0');
    // i*31+7 wraps in char, so the bytes vary along the file and a chunk read from the wrong
    // offset shows up as a mismatch.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 31 + 7);
    loose_ = base_ / "thread_3" / "res_7" / "20240101_thread3_res7_0011223344556677_original.icvault";
    write_file(loose_, data_);
    write_file(dir_ / "other", "other member");
    // A second member gives the archive two entries, so the removal tests can check that the other
    // one survives.
    add_file_to_thread_archive(3, "res_1/first.icvault", dir_ / "other");
    // The member name contains '#', which tests the split at the first '#' when the returned
    // reference is read back.
    archived_ = add_file_to_thread_archive(3, "res_7/x#1_original.icvault", loose_);
  }
  // Drains the chunk source into one string and records each chunk's length when sizes is given.
  std::string collect(MediaChunks chunks, std::vector<std::size_t>* sizes = nullptr) {
    std::string all;
    while (auto c = chunks.next()) {
      if (sizes) sizes->push_back(c->size());
      all += *c;
    }
    return all;
  }
  fs::path base_, loose_;
  std::string data_, archived_;
};

TEST_F(MediaRefTest, ThreadArchiveReferenceNamesTheArchiveAndMember) {
  const fs::path archive = paths().data_dir / "archives" / "thread_3.zip";
  EXPECT_EQ(thread_archive_path(3), fs::absolute(archive));
  EXPECT_EQ(archived_, "zip:" + fs::absolute(archive).string() + "#res_7/x#1_original.icvault");
  EXPECT_TRUE(fs::exists(loose_));  // the source stays; removing it is the caller's task

  const std::string before = read_file(archive);
  write_file(dir_ / "different", "different content");
  // Adding a member name that already exists returns the same reference and leaves the archive
  // bytes untouched. The first content is kept, as the read of data_ confirms.
  EXPECT_EQ(add_file_to_thread_archive(3, "res_7/x#1_original.icvault", dir_ / "different"), archived_);
  EXPECT_EQ(read_file(archive), before);
  EXPECT_EQ(read_media_bytes(archived_), data_);
}

// Only a regular file or an existing member counts. Directories, a missing member, a reference
// with no member, and a missing or directory archive path all read as absent.
TEST_F(MediaRefTest, ExistenceOfEveryKindOfReference) {
  const std::string archive = thread_archive_path(3).string();
  struct Case {
    std::optional<std::string> text;
    bool exists;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {loose_.string(), true},
      {archived_, true},
      {loose_.parent_path().string(), false},  // a directory
      {(base_ / "missing.icvault").string(), false},
      {"zip:" + archive + "#res_7/absent", false},
      {"zip:" + archive, false},
      {"zip:" + (dir_ / "no.zip").string() + "#res_1/a", false},
      {"zip:" + base_.string() + "#res_1/a", false},  // archive path is a directory
  };
  for (const auto& c : cases) EXPECT_EQ(media_exists(c.text), c.exists) << c.text.value_or("<none>");

  // An archive file that is not a zip throws ZipFormatError instead of reporting absence.
  write_file(dir_ / "broken.zip", "not an archive");
  EXPECT_THROW(media_exists("zip:" + (dir_ / "broken.zip").string() + "#a"), ZipFormatError);
}

// Both kinds must give the same size, bytes and chunking: 1000 bytes in chunks of 300 arrive as
// 300, 300, 300, 100.
TEST_F(MediaRefTest, ReadersGiveTheSameBytesForLooseAndArchived) {
  for (const std::string& ref : {loose_.string(), archived_}) {
    EXPECT_EQ(get_media_size(ref), 1000u) << ref;
    EXPECT_EQ(read_media_bytes(ref), data_) << ref;
    std::vector<std::size_t> sizes;
    EXPECT_EQ(collect(iter_media_bytes(ref, 300), &sizes), data_) << ref;
    EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 300, 100})) << ref;

    struct Range {
      std::uint64_t first, last;
      std::string expected;
    };
    // Ranges include both ends. A last byte past the end is clipped, so 900 to 5000 gives the
    // final 100 bytes. A start at or past 1000, or after the last byte, gives nothing, and
    // UINT64_MAX as last reads everything.
    const Range ranges[] = {
        {0, 99, data_.substr(0, 100)},      {900, 5000, data_.substr(900)}, {999, 999, data_.substr(999)},
        {1000, 1100, ""},                   {5, 4, ""},                     {0, UINT64_MAX, data_},
    };
    for (const auto& r : ranges)
      EXPECT_EQ(collect(iter_media_range(ref, r.first, r.last, 64)), r.expected) << ref << " " << r.first << "-" << r.last;
  }
}

// Every missing kind, including an empty reference and an archive reference with no member, raises
// MediaNotFound from each reader. The exception holds the reference text as passed.
TEST_F(MediaRefTest, ReadersReportMissingMediaAsNotFound) {
  const std::string archive = thread_archive_path(3).string();
  const std::string refs[] = {
      "",
      "zip:" + archive,
      (base_ / "gone.icvault").string(),
      loose_.parent_path().string(),
      "zip:" + archive + "#res_7/absent",
      "zip:" + (dir_ / "no.zip").string() + "#res_1/a",
  };
  for (const auto& ref : refs) {
    EXPECT_THROW(get_media_size(ref), MediaNotFound) << ref;
    EXPECT_THROW(read_media_bytes(ref), MediaNotFound) << ref;
    EXPECT_THROW(iter_media_bytes(ref), MediaNotFound) << ref;
    EXPECT_THROW(iter_media_range(ref, 0, 10), MediaNotFound) << ref;
    // A loose path is handed over as it is, without a look at the disk.
    if (ref.empty() || is_archive_ref(ref)) {
      EXPECT_THROW(materialize_media(ref), MediaNotFound) << ref;
    }
    try {
      read_media_bytes(ref);
    } catch (const MediaNotFound& e) {
      EXPECT_EQ(e.ref, ref);
    }
  }
}

// The temporary copy keeps the member's extension and is removed when its handle goes out of
// scope, also when that happens while an exception unwinds.
TEST_F(MediaRefTest, MaterializedArchiveMemberIsATemporaryFileGoneAfterTheScope) {
  fs::path seen;
  {
    const auto real = materialize_media(archived_);
    seen = real->path();
    EXPECT_EQ(seen.extension(), ".icvault");
    EXPECT_EQ(read_file(seen), data_);
  }
  EXPECT_FALSE(fs::exists(seen));

  try {
    const auto real = materialize_media(archived_);
    seen = real->path();
    throw std::runtime_error("the tool failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(seen));

  // A member without an extension is materialized with '.bin'.
  add_file_to_thread_archive(3, "res_8/noext", dir_ / "other");
  EXPECT_EQ(materialize_media("zip:" + thread_archive_path(3).string() + "#res_8/noext")->path().extension(), ".bin");

  // A loose file is handed back in place, without a copy.
  const auto in_place = materialize_media(loose_.string());
  EXPECT_EQ(in_place->path(), loose_);
}

// None, empty and malformed references are ignored, as is a loose file already deleted. Deleting
// one member leaves its sibling readable.
TEST_F(MediaRefTest, DeletingLooseFilesAndArchiveMembers) {
  delete_media_file(std::nullopt);
  delete_media_file("");
  delete_media_file("zip:no-hash");

  delete_media_file(loose_.string());
  EXPECT_FALSE(fs::exists(loose_));
  delete_media_file(loose_.string());  // already gone

  delete_media_file(archived_);
  EXPECT_FALSE(media_exists(archived_));
  EXPECT_TRUE(media_exists("zip:" + thread_archive_path(3).string() + "#res_1/first.icvault"));
}

// remove_archive_member returns false and changes nothing for an absent member, a loose path, a
// missing archive or an unreadable one, and leaves no .tmp file beside the archive. It returns
// true for each member removed, and the archive file remains even after its last entry goes.
TEST_F(MediaRefTest, MemberRemovalCases) {
  const fs::path archive = thread_archive_path(3);
  const std::string before = read_file(archive);
  EXPECT_FALSE(remove_archive_member("zip:" + archive.string() + "#res_9/none"));
  EXPECT_EQ(read_file(archive), before);
  EXPECT_FALSE(fs::exists(archive.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(fs::path(archive).replace_extension(".zip.tmp")));
  EXPECT_FALSE(remove_archive_member(loose_.string()));
  EXPECT_FALSE(remove_archive_member("zip:" + (dir_ / "none.zip").string() + "#a"));

  write_file(dir_ / "broken.zip", "garbage");
  EXPECT_FALSE(remove_archive_member("zip:" + (dir_ / "broken.zip").string() + "#a"));
  EXPECT_EQ(read_file(dir_ / "broken.zip"), "garbage");

  EXPECT_TRUE(remove_archive_member(archived_));
  EXPECT_TRUE(remove_archive_member("zip:" + archive.string() + "#res_1/first.icvault"));
  EXPECT_TRUE(fs::exists(archive));  // an empty archive stays
  EXPECT_TRUE(zip::read_directory(archive).entries.empty());
}

// Starting from a removed file's path, empty parent directories are removed upward. The walk stops
// at the first non-empty one, never removes the base, and does nothing outside it.
TEST_F(MediaRefTest, CleanupRemovesEmptyDirectoriesUpToTheBase) {
  const fs::path thumb = loose_.parent_path() / "thumb.icvault";
  write_file(thumb, "t");
  fs::remove(loose_);
  cleanup_empty_dirs(loose_);
  EXPECT_TRUE(fs::exists(loose_.parent_path()));  // the thumbnail is still there

  fs::remove(thumb);
  cleanup_empty_dirs(loose_);
  EXPECT_FALSE(fs::exists(base_ / "thread_3" / "res_7"));
  EXPECT_FALSE(fs::exists(base_ / "thread_3"));
  EXPECT_TRUE(fs::exists(base_));

  // A sibling post keeps the thread directory.
  write_file(base_ / "thread_4" / "res_1" / "a", "a");
  write_file(base_ / "thread_4" / "res_2" / "b", "b");
  fs::remove(base_ / "thread_4" / "res_1" / "a");
  cleanup_empty_dirs(base_ / "thread_4" / "res_1" / "a");
  EXPECT_FALSE(fs::exists(base_ / "thread_4" / "res_1"));
  EXPECT_TRUE(fs::exists(base_ / "thread_4"));

  // Outside the base nothing is touched.
  fs::create_directories(dir_ / "elsewhere" / "empty");
  cleanup_empty_dirs(dir_ / "elsewhere" / "empty" / "file");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "empty"));
}

// A child process runs the append and kills itself on the sixth step callback, leaving the journal
// and a changed archive behind. Recovery in the parent must report one archive and bring back the
// earlier bytes.
TEST_F(MediaRefTest, StartupRecoveryUndoesAnUnfinishedAppend) {
  const fs::path archive = thread_archive_path(3);
  const std::string before = read_file(archive);
  // What an append killed after overwriting the old directory leaves behind.
  write_file(dir_ / "new", std::string(5000, 'n'));
  zip::test_set_step_hook([](int) {});
  std::string journal;
  {
    // Forking confines SIGKILL to the child. Reaching _exit(0) means the kill never happened,
    // which the WIFSIGNALED check then reports.
    const pid_t pid = ::fork();
    if (pid == 0) {
      int seen = 0;
      zip::test_set_step_hook([&](int) {
        if (++seen == 6) ::raise(SIGKILL);
      });
      add_file_to_thread_archive(3, "res_9/new", dir_ / "new");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  zip::test_set_step_hook({});
  ASSERT_TRUE(fs::exists(zip::journal_path(archive)));
  EXPECT_NE(read_file(archive), before);
  EXPECT_EQ(recover_thread_archives(), 1);
  EXPECT_EQ(read_file(archive), before);
  EXPECT_EQ(read_media_bytes(archived_), data_);
}

}  // namespace
}  // namespace hotami
