/*
 * Builds media test inputs by running ffmpeg into a scratch directory and reading the output file
 * back. The PNG and MP4 bytes are kept in function-local statics, so ffmpeg runs for each of them
 * once per process. FakeBrowsers makes a temporary directory with bin and root subdirectories,
 * points PATH at bin and the browser install root at root, and restores PATH in its destructor.
 * Its fake programs are shell scripts that append their own name and their arguments to
 * record.txt. The lines and wait_for_lines methods read that file back; wait_for_lines polls
 * because a started program may write after the launching call has returned.
 */
#include "extras_fixtures.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/external_link.hpp"
#include "platform/process.hpp"
#include "test_env.hpp"

namespace hotami::testing {
namespace {

// The argument vector is built as ffmpeg's quiet, overwrite ("-y") flags, then the caller's input
// arguments, then the output path last, where ffmpeg expects its output file; a non-zero exit
// throws with ffmpeg's stderr.
std::string make_with_ffmpeg(const std::vector<std::string>& input_args, const std::string& file_name) {
  auto ffmpeg = find_executable("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("ffmpeg is not installed");
  auto dir = make_temp_dir("hotami-extras-media");
  std::vector<std::string> argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input_args.begin(), input_args.end());
  argv.push_back((dir / file_name).string());
  auto result = run_process(argv, std::chrono::seconds(60));
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  auto bytes = read_file(dir / file_name);
  std::filesystem::remove_all(dir);
  return bytes;
}

}  // namespace

const std::string& sample_png() {
  // Static local initialisation runs once per process; if make_with_ffmpeg throws, the static is
  // not initialised and the next call tries again.
  static const std::string bytes =
      make_with_ffmpeg({"-f", "lavfi", "-i", "color=c=0x3366cc:s=48x32", "-frames:v", "1"}, "sample.png");
  return bytes;
}

const std::string& sample_mp4() {
  static const std::string bytes = make_with_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p"},
      "sample.mp4");
  return bytes;
}

std::string mp4_signature_bytes(std::size_t size) {
  // The explicit length 4 keeps the embedded NUL bytes, giving 12 signature bytes; resize pads
  // with 0x01 (size 16 gives the 12 bytes and four 0x01) or cuts short (size 8 keeps only the box
  // size and "ftyp").
  std::string bytes = std::string("\0\0\0\x18", 4) + "ftypisom";
  bytes.resize(size, '\x01');
  return bytes;
}

FakeBrowsers::FakeBrowsers() : dir_(make_temp_dir("hotami-browsers")) {
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(root());
  // had_path_ tells an unset PATH apart from an empty one, so the destructor can either restore
  // the old value or unset PATH again.
  if (const char* path = std::getenv("PATH")) {
    had_path_ = true;
    saved_path_ = path;
  }
  ::setenv("PATH", bin().c_str(), 1);
  test_set_browser_install_root(root());
}

FakeBrowsers::~FakeBrowsers() {
  if (had_path_)
    ::setenv("PATH", saved_path_.c_str(), 1);
  else
    ::unsetenv("PATH");
  test_set_browser_install_root({});
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path FakeBrowsers::write_script(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // Only shell builtins: the fake PATH holds nothing else.
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" >> '" + record().string() + "'\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::filesystem::path FakeBrowsers::on_path(const std::string& name) { return write_script(bin() / name); }

std::filesystem::path FakeBrowsers::installed_at(const std::string& location) {
  // relative_path drops the leading "/", because joining an absolute path with operator/ would
  // replace root() instead of nesting under it: "/opt/google/chrome/google-chrome" becomes
  // root()/opt/google/chrome/google-chrome.
  return write_script(root() / std::filesystem::path(location).relative_path());
}

void FakeBrowsers::broken_at(const std::string& location) {
  auto path = root() / std::filesystem::path(location).relative_path();
  std::filesystem::create_directories(path.parent_path());
  // The execute bit is set but the interpreter named in the shebang does not exist, so starting
  // this file fails.
  write_file(path, "#!/nonexistent/interpreter\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> FakeBrowsers::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(record()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> FakeBrowsers::wait_for_lines(std::size_t count) const {
  // On timeout it returns whatever was recorded, possibly fewer than `count` lines, so callers
  // compare the result themselves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto got = lines();
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = lines();
  }
  return got;
}

}  // namespace hotami::testing
