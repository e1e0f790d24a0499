#pragma once
// Fixtures shared by the bookmark, direct-fetch and album tests: real media bytes made by
// ffmpeg, and fake browsers on a private PATH that record how they were started.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace hotami::testing {

// A small PNG picture and a one-second MP4 video, made once per process by ffmpeg.
const std::string& sample_png();
const std::string& sample_mp4();
// `size` bytes that pass the video signature check ("ftyp" at offset 4) and nothing more.
std::string mp4_signature_bytes(std::size_t size);

// Replaces PATH with a directory of fake programs and re-roots the fixed browser locations
// under a directory of fake installations, for its lifetime. Every fake program appends
// one line per argument to the record file, after a line with its own name.
class FakeBrowsers {
 public:
  FakeBrowsers();
  ~FakeBrowsers();
  FakeBrowsers(const FakeBrowsers&) = delete;
  FakeBrowsers& operator=(const FakeBrowsers&) = delete;

  // A fake program `name` on the private PATH.
  std::filesystem::path on_path(const std::string& name);
  // A fake program at a fixed location ("/opt/google/chrome/google-chrome"), re-rooted.
  std::filesystem::path installed_at(const std::string& location);
  // A file there that cannot be executed.
  void broken_at(const std::string& location);

  // The recorded lines once at least `lines` are there (waits up to 10 s, polling).
  std::vector<std::string> wait_for_lines(std::size_t lines) const;
  std::vector<std::string> lines() const;

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path record() const { return dir_ / "record.txt"; }

 private:
  std::filesystem::path write_script(const std::filesystem::path& path);
  std::filesystem::path dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

}  // namespace hotami::testing
