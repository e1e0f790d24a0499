/*
 * Produces real encoded media bytes for tests: pictures are built from an in-memory RGB buffer and
 * saved by libvips in the format chosen by extension, and an MP4 is rendered once per process by
 * ffmpeg from a generated test pattern.
 */
#include "media_samples.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <vips/vips.h>

#include "platform/vips.hpp"
#include "test_env.hpp"

namespace hotami::testing {

std::string make_picture(int width, int height, const std::string& format, unsigned char shade) {
  ensure_vips_started();
  std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * 3);
  // Three bytes per pixel, varying by i % 7, so shade 120 gives byte values 120 to 126.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(shade + (i % 7));
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  // Any other format string, ".jpg" included, is saved as JPEG at quality 90.
  int rc = format == ".png"    ? vips_pngsave_buffer(img, &buf, &len, nullptr)
           : format == ".gif"  ? vips_gifsave_buffer(img, &buf, &len, nullptr)
           : format == ".webp" ? vips_webpsave_buffer(img, &buf, &len, nullptr)
                               : vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  // The image is released before rc is checked; the encoded buffer is copied into the string, then
  // freed with g_free.
  g_object_unref(img);
  if (rc != 0) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

std::string make_mp4() {
  static std::string cached;
  // An empty cache means the video has not been made yet; later calls reuse its bytes.
  if (!cached.empty()) return cached;
  const auto dir = make_temp_dir("hotami-mp4");
  const auto file = dir / "sample.mp4";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10",
           "-pix_fmt", "yuv420p", "-y", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; exit code 127 makes the parent throw.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg could not make a sample video");
  cached = read_file(file);
  std::filesystem::remove_all(dir);
  return cached;
}

}  // namespace hotami::testing
