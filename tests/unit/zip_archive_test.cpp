/*
 * Checks the zip archive module against independent readers, namely Python's zipfile and the unzip
 * tool run through a shell, and checks member spans found by locate_member against the raw bytes.
 * Archives are grown one member at a time with append_file, shrunk with remove_member and
 * inspected with read_directory, and the tests confirm that no journal or temporary file is left
 * beside an archive afterwards. Further tests cover archives written by Python, malformed files,
 * an empty file, leftovers handled by recover and recover_directory, and the Zip64 end records
 * needed at 65535 entries.
 */
#include "platform/zip_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "test_env.hpp"

namespace hotami::zip {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs a shell command and returns its stdout; status receives the raw wait status from pclose, so
// 0 means the command exited with 0.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// Every member as the standard library reads it (CRC checked), "name=<hex of sha256>" per line.
std::map<std::string, std::string> python_members(const fs::path& zip) {
  int status = 0;
  // The script asserts that testzip finds no bad CRC, and stderr is merged so that a traceback
  // ends up in out and in the failure message.
  const std::string out = run(
      "python3 -c 'import zipfile,sys,hashlib\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename + \"=\" + hashlib.sha256(z.read(i)).hexdigest())' " +
          zip.string() + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, std::string> members;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    // Splitting at the last '=' keeps a member name containing '=' whole, since a hex digest never
    // contains one.
    const auto eq = line.rfind('=');
    if (eq != std::string::npos) members[line.substr(0, eq)] = line.substr(eq + 1);
    // A last line without a trailing newline is still consumed, and the loop then ends.
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return members;
}

// Hashes through sha256sum so the result can be compared with Python's hexdigest; the first 64
// characters of its output are the hex digest. The scratch file is overwritten on every call.
std::string sha256_hex(const std::string& data, const fs::path& scratch) {
  write_file(scratch, data);
  const std::string out = run("sha256sum " + scratch.string());
  return out.substr(0, 64);
}

bool unzip_test_ok(const fs::path& zip) {
  int status = 0;
  // Only the exit status of unzip's test of every member matters, so its output is discarded.
  run("unzip -tq " + zip.string() + " >/dev/null 2>&1", &status);
  return status == 0;
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("zip-test"); }
  void TearDown() override { fs::remove_all(dir_); }
  // Reusing a name overwrites the earlier source file; the tests do this only after the append
  // that read it has finished.
  fs::path source(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / "src" / name;
    write_file(p, content);
    return p;
  }
  // Produces deterministic, varied bytes, and char arithmetic wraps. For example, seed 'a' gives
  // 97, 104, 111 and so on, while i / 251 shifts the sequence so that it does not repeat with a
  // short period.
  std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
  }
  fs::path dir_;
};

TEST_F(ZipArchiveTest, AppendedMembersAreReadByStandardReadersAndLocatableByOffset) {
  const fs::path zip = dir_ / "thread_1.zip";
  // 3 << 20 is 3 MiB; the set also includes an empty member and a non-ASCII name.
  const std::map<std::string, std::string> contents = {
      {"res_1/a_original.icvault", pattern(3 << 20, 'a')},  // several copy blocks
      {"res_2/b_original.icvault", ""},
      {"res_2/c_original.icvault", pattern(1000, 'c')},
      {"res_3/写真_original.icvault", pattern(10, 'j')},
  };
  for (const auto& [name, data] : contents) {
    EXPECT_EQ(append_file(zip, name, source("f", data)), AppendResult::ADDED);
  }
  EXPECT_TRUE(unzip_test_ok(zip));
  const auto members = python_members(zip);
  ASSERT_EQ(members.size(), contents.size());
  for (const auto& [name, data] : contents) {
    EXPECT_EQ(members.at(name), sha256_hex(data, dir_ / "scratch")) << name;
    const auto span = locate_member(zip, name);
    ASSERT_TRUE(span) << name;
    EXPECT_EQ(span->method, METHOD_STORED);
    // The span's offset points at the member's data rather than its header, and stored data is the
    // source bytes unchanged.
    EXPECT_EQ(read_file(zip).substr(span->offset, span->size), data) << name;
  }
  EXPECT_FALSE(locate_member(zip, "res_9/missing"));
  // A completed append leaves neither a journal nor a temporary archive behind.
  EXPECT_FALSE(fs::exists(journal_path(zip)));
  EXPECT_FALSE(fs::exists(temp_path(zip)));
}

TEST_F(ZipArchiveTest, EntriesKeepTheSourceModificationTimeAndMode) {
  const fs::path src = source("timed", "x");
  ::chmod(src.c_str(), 0640);
  std::tm tm{};
  // tm_mon counts from zero, so 4 is May. The even second fits the two-second resolution of zip
  // DOS times, and mktime reads the fields as local time with DST decided by the library.
  tm.tm_year = 2021 - 1900, tm.tm_mon = 4, tm.tm_mday = 6, tm.tm_hour = 7, tm.tm_min = 8, tm.tm_sec = 10;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  fs::last_write_time(src, fs::file_time_type::clock::from_sys(when));
  const fs::path zip = dir_ / "t.zip";
  append_file(zip, "m", src);
  const std::string out = run("python3 -c 'import zipfile,sys\ni=zipfile.ZipFile(sys.argv[1]).getinfo(\"m\")\n"
                              "print(i.date_time, oct(i.external_attr >> 16), i.compress_type)' " + zip.string());
  // compress_type 0 means stored.
  EXPECT_EQ(out, "(2021, 5, 6, 7, 8, 10) 0o100640 0\n");
}

TEST_F(ZipArchiveTest, ExistingNameWinsAndNothingIsWritten) {
  const fs::path zip = dir_ / "t.zip";
  append_file(zip, "res_1/x", source("one", "first"));
  const std::string before = read_file(zip);
  // A longer second source under the same name is refused, and the archive bytes stay identical.
  EXPECT_EQ(append_file(zip, "res_1/x", source("two", "second, longer")), AppendResult::ALREADY_PRESENT);
  EXPECT_EQ(read_file(zip), before);
}

TEST_F(ZipArchiveTest, RemovalRewritesWithoutTheMemberOrLeavesTheArchiveUntouched) {
  const fs::path zip = dir_ / "t.zip";
  append_file(zip, "res_1/a", source("a", pattern(5000, 'a')));
  append_file(zip, "res_1/b", source("b", pattern(7000, 'b')));
  append_file(zip, "res_2/c", source("c", "ccc"));

  const std::string before = read_file(zip);
  // Removing an unknown name returns false and causes no rewrite; no temporary file is left after
  // either outcome.
  EXPECT_FALSE(remove_member(zip, "res_9/none"));
  EXPECT_EQ(read_file(zip), before);
  EXPECT_FALSE(fs::exists(temp_path(zip)));

  EXPECT_TRUE(remove_member(zip, "res_1/b"));
  EXPECT_FALSE(fs::exists(temp_path(zip)));
  EXPECT_TRUE(unzip_test_ok(zip));
  const auto members = python_members(zip);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members.at("res_1/a"), sha256_hex(pattern(5000, 'a'), dir_ / "s"));
  EXPECT_EQ(members.at("res_2/c"), sha256_hex("ccc", dir_ / "s"));

  // Removing everything leaves a valid archive without entries, which can grow again.
  EXPECT_TRUE(remove_member(zip, "res_1/a"));
  EXPECT_TRUE(remove_member(zip, "res_2/c"));
  EXPECT_TRUE(python_members(zip).empty());
  // read_directory agrees with Python that no entries are left.
  EXPECT_TRUE(read_directory(zip).entries.empty());
  append_file(zip, "res_3/d", source("d", "dd"));
  EXPECT_EQ(python_members(zip).size(), 1u);
}

TEST_F(ZipArchiveTest, ArchivesOfOtherWritersAreReadKeptAndExtended) {
  const fs::path zip = dir_ / "py.zip";
  // Stored and deflated members, an archive comment and an extended-timestamp extra.
  run("python3 -c 'import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
      "z.writestr(\"stored.bin\", b\"S\"*3000)\n"
      "z.writestr(zipfile.ZipInfo(\"deflated.txt\"), b\"D\"*3000, compress_type=zipfile.ZIP_DEFLATED)\n"
      "i=zipfile.ZipInfo(\"extra.bin\"); i.extra=b\"UT\\x05\\x00\\x01\\x00\\x00\\x00\\x00\"\n"
      "z.writestr(i, b\"E\")\n"
      "z.comment=b\"kept\"\n"
      "z.close()' " + zip.string());
  const Directory dir = read_directory(zip);
  ASSERT_EQ(dir.entries.size(), 3u);
  EXPECT_EQ(dir.comment, "kept");
  const auto stored = locate_member(zip, "stored.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(read_file(zip).substr(stored->offset, stored->size), std::string(3000, 'S'));
  // A deflated member is located but keeps its own method.
  EXPECT_NE(locate_member(zip, "deflated.txt")->method, METHOD_STORED);

  // After an append and a removal, the deflated member and the archive comment must survive the
  // rewrite.
  append_file(zip, "new.bin", source("n", "new"));
  EXPECT_TRUE(remove_member(zip, "stored.bin"));
  const auto members = python_members(zip);
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members.at("deflated.txt"), sha256_hex(std::string(3000, 'D'), dir_ / "s"));
  EXPECT_EQ(members.at("new.bin"), sha256_hex("new", dir_ / "s"));
  EXPECT_EQ(read_directory(zip).comment, "kept");
  EXPECT_TRUE(unzip_test_ok(zip));
}

TEST_F(ZipArchiveTest, FilesThatAreNotArchivesAreRefusedAndLeftAlone) {
  // A valid archive is built once, and each case below is derived from its bytes.
  const std::string valid = [&] {
    const fs::path z = dir_ / "valid.zip";
    append_file(z, "a", source("a", "aaaa"));
    return read_file(z);
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", "hello, this is not an archive at all"},
      {"short", "PK"},
      {"cut in the directory", valid.substr(0, valid.size() - 30)},
      {"end record only", valid.substr(valid.size() - 22)},
      {"bad directory offset", [&] {
         std::string s = valid;
         // With a 22-byte end record and no comment, size - 6 is the low byte of the central
         // directory offset.
         s[s.size() - 6] = '\x7f';
         return s;
       }()},
  };
  for (const auto& [label, bytes] : cases) {
    const fs::path zip = dir_ / "bad.zip";
    write_file(zip, bytes);
    // All three operations refuse the file, leave its bytes as they were and start no journal.
    EXPECT_THROW(read_directory(zip), ZipFormatError) << label;
    EXPECT_THROW(append_file(zip, "b", source("b", "b")), ZipFormatError) << label;
    EXPECT_THROW(remove_member(zip, "a"), ZipFormatError) << label;
    EXPECT_EQ(read_file(zip), bytes) << label;
    EXPECT_FALSE(fs::exists(journal_path(zip))) << label;
  }
  // A missing archive surfaces as a system_error with ENOENT, not as ZipFormatError.
  try {
    read_directory(dir_ / "absent.zip");
    FAIL() << "a missing archive must throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// A zero-length file counts as an empty archive, unlike the two-byte "short" case.
TEST_F(ZipArchiveTest, EmptyFileBecomesANewArchive) {
  const fs::path zip = dir_ / "empty.zip";
  write_file(zip, "");
  append_file(zip, "a", source("a", "data"));
  EXPECT_EQ(python_members(zip).size(), 1u);
}

TEST_F(ZipArchiveTest, LeftoversOfAnInterruptedChangeAreUndone) {
  const fs::path zip = dir_ / "t.zip";
  append_file(zip, "a", source("a", "aaaa"));
  const std::string before = read_file(zip);

  // A torn journal was never acted on: it is dropped and the archive stays as it is.
  write_file(journal_path(zip), "HZJRNL01\x01\x02");
  write_file(temp_path(zip), "half a new archive");
  // recover returns true when it cleaned something up, here both the journal and the stray
  // temporary file, and false once nothing is left.
  EXPECT_TRUE(recover(zip));
  EXPECT_EQ(read_file(zip), before);
  EXPECT_FALSE(fs::exists(journal_path(zip)));
  EXPECT_FALSE(fs::exists(temp_path(zip)));
  EXPECT_FALSE(recover(zip));

  // A directory scan finds the same leftovers.
  write_file(temp_path(zip), "x");
  // recover_directory returns the number of archives it recovered in the directory.
  EXPECT_EQ(recover_directory(dir_), 1);
  EXPECT_FALSE(fs::exists(temp_path(zip)));
}

TEST_F(ZipArchiveTest, EntryCountsBeyondSixteenBitsUseZip64EndRecords) {
  const fs::path zip = dir_ / "many.zip";
  // 65534 entries still fit the classic end record; the next one does not.
  run("python3 -c 'import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
      "[z.writestr(\"e%d\" % i, b\"\") for i in range(65534)]\n"
      "z.close()' " + zip.string());
  // 65534 entries read through the classic end record.
  ASSERT_EQ(read_directory(zip).entries.size(), 65534u);
  // This append raises the count to 65535, the 16-bit marker value, so the writer must add Zip64
  // end records.
  append_file(zip, "last", source("l", "last"));
  const std::string out = run("python3 -c 'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\n"
                              "print(len(z.namelist()), z.read(\"last\"))' " + zip.string());
  EXPECT_EQ(out, "65535 b'last'\n");
  EXPECT_EQ(read_directory(zip).entries.size(), 65535u);
  // Removing one entry rewrites the archive, and it must still read back with 65534 entries.
  EXPECT_TRUE(remove_member(zip, "e0"));
  EXPECT_EQ(read_directory(zip).entries.size(), 65534u);
}

}  // namespace
}  // namespace hotami::zip
