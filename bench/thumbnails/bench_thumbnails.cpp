// Thumbnails per second of the storage code on a corpus, one thread, with peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <vips/vips.h>

#include "platform/image_thumbnail.hpp"
#include "platform/vips.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  hotami::ensure_vips_started();
  // One libvips worker, so the figure is thumbnails per thread.
  vips_concurrency_set(1);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) files.push_back(e.path());
  // Sorted so every run processes the corpus in the same order.
  std::sort(files.begin(), files.end());
  const auto t0 = std::chrono::steady_clock::now();
  int made = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    try {
      // Thumbnails up to 400 pixels; the result is discarded, only successes are counted, and a
      // file that fails is reported and skipped.
      hotami::make_webp_thumbnail(s.str(), 400);
      ++made;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", f.c_str(), e.what());
    }
  }
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // The rate divides successful thumbnails by wall time; failed files still cost time but are not
  // counted.
  std::printf("storage %d thumbnails %.3f s %.2f per s peak_rss_mb %.1f\n", made, t, made / t, ru.ru_maxrss / 1024.0);
  return 0;
}
