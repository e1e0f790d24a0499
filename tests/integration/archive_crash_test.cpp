// A process killed at any step of adding or removing a member leaves an archive that,
// once recovered, opens in standard readers with every member it had.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "platform/zip_archive.hpp"
#include "test_env.hpp"

namespace hotami::zip {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// name -> content length, as python's zipfile reads them with CRC checks; empty on failure.
std::map<std::string, std::size_t> standard_listing(const fs::path& zip, bool* ok) {
  const std::string cmd =
      "python3 -c 'import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, len(z.read(i)))' " +
      zip.string() + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::map<std::string, std::size_t> out;
  char name[256];
  std::size_t len = 0;
  while (std::fscanf(p, "%255s %zu", name, &len) == 2) out[name] = len;
  *ok = ::pclose(p) == 0;
  return out;
}

bool unzip_test_ok(const fs::path& zip) {
  return std::system(("unzip -tq " + zip.string() + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `change` in a child that kills itself at write step `n`. True when it finished.
template <class F>
bool run_killed_at(int n, F change) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    test_set_step_hook([&](int) {
      if (++seen == n) ::raise(SIGKILL);
    });
    try {
      change();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return true;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return false;
}

class ArchiveCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir("zip-crash");
    zip_ = dir_ / "thread_1.zip";
    for (int i = 0; i < 3; ++i) {
      const std::string name = "res_" + std::to_string(i) + "/m" + std::to_string(i);
      const fs::path src = dir_ / ("src" + std::to_string(i));
      write_file(src, std::string(static_cast<std::size_t>(1000 * (i + 1)), static_cast<char>('a' + i)));
      append_file(zip_, name, src);
      expected_[name] = static_cast<std::size_t>(1000 * (i + 1));
    }
    pristine_ = read_file(zip_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // After a kill: recovery brings back the old archive or the finished new one, and a
  // later change goes through.
  void check_after_kill(const std::map<std::string, std::size_t>& finished, int n) {
    recover(zip_);
    EXPECT_FALSE(fs::exists(journal_path(zip_))) << "step " << n;
    EXPECT_FALSE(fs::exists(temp_path(zip_))) << "step " << n;
    bool ok = false;
    const auto listing = standard_listing(zip_, &ok);
    EXPECT_TRUE(ok) << "step " << n;
    EXPECT_TRUE(listing == expected_ || listing == finished) << "step " << n;
    if (listing == expected_) {
      EXPECT_EQ(read_file(zip_), pristine_) << "step " << n;
    }

    EXPECT_TRUE(unzip_test_ok(zip_)) << "step " << n;
    write_file(dir_ / "later", "later");
    append_file(zip_, "later/x", dir_ / "later");
    EXPECT_TRUE(read_directory(zip_).find("later/x")) << "step " << n;
    EXPECT_TRUE(unzip_test_ok(zip_)) << "step " << n;
    write_file(zip_, pristine_);
  }

  fs::path dir_, zip_;
  std::map<std::string, std::size_t> expected_;
  std::string pristine_;
};

TEST_F(ArchiveCrashTest, KilledAtEveryStepOfAnAppend) {
  // Larger than one copy block, so the kill also lands between data blocks.
  const fs::path big = dir_ / "big";
  write_file(big, std::string((3u << 20) + 17, 'z'));
  auto finished = expected_;
  finished["res_9/big"] = (3u << 20) + 17;
  int n = 1;
  for (; n < 100; ++n) {
    const bool done = run_killed_at(n, [&] { append_file(zip_, "res_9/big", big); });
    if (done) break;
    check_after_kill(finished, n);
  }
  EXPECT_GT(n, 6);  // journal, data blocks, directory, sync: the loop really went through them
  EXPECT_LT(n, 100);
  bool ok = false;
  EXPECT_EQ(standard_listing(zip_, &ok), finished);
}

TEST_F(ArchiveCrashTest, KilledAtEveryStepOfARemoval) {
  auto finished = expected_;
  finished.erase("res_1/m1");
  int n = 1;
  for (; n < 100; ++n) {
    const bool done = run_killed_at(n, [&] { remove_member(zip_, "res_1/m1"); });
    if (done) break;
    check_after_kill(finished, n);
  }
  EXPECT_GT(n, 3);
  bool ok = false;
  EXPECT_EQ(standard_listing(zip_, &ok), finished);
}

TEST_F(ArchiveCrashTest, KilledWhileCreatingANewArchive) {
  const fs::path fresh = dir_ / "thread_2.zip";
  write_file(dir_ / "one", "one");
  int n = 1;
  for (; n < 100; ++n) {
    const bool done = run_killed_at(n, [&] { append_file(fresh, "res_1/one", dir_ / "one"); });
    if (done) break;
    recover(fresh);
    // Either no archive yet, or a complete one.
    if (fs::exists(fresh)) {
      bool ok = false;
      EXPECT_EQ(standard_listing(fresh, &ok).size(), 1u) << "step " << n;
      fs::remove(fresh);
    }
    EXPECT_FALSE(fs::exists(temp_path(fresh)));
  }
  EXPECT_GT(n, 2);
}

}  // namespace
}  // namespace hotami::zip
