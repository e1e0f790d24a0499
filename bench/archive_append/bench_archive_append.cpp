// Appending N files into one thread archive (each append synced, crash-safe) against
// copying the same files with cp and one sync. Prints MiB/s of both and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/zip_archive.hpp"

namespace fs = std::filesystem;

// Elapsed seconds on the monotonic clock, so a change of the system clock during a run does not
// skew the figure.
static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  // Arguments in order: work directory, file count, file size in bytes, number of runs; text that
  // atoi cannot read gives 0.
  const fs::path dir = argc > 1 ? argv[1] : "/tmp/hotami-append-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5'000'000;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  fs::create_directories(dir / "src");
  std::vector<fs::path> files;
  std::string data(size, '\0');
  for (int i = 0; i < count; ++i) {
    // Each run of the outer loop stamps one byte per 4096-byte page with a value from the file
    // index and offset, so the files' contents differ.
    for (std::size_t j = 0; j < size; j += 4096) data[j] = static_cast<char>(i + j);
    files.push_back(dir / "src" / ("f" + std::to_string(i)));
    // A source file is only rewritten when it is missing or has another size, so files left by an
    // earlier invocation with the same size are reused.
    if (!fs::exists(files.back()) || fs::file_size(files.back()) != size) std::ofstream(files.back(), std::ios::binary) << data;
  }
  std::system("sync");
  // Total payload per measurement: the defaults give 200 × 5,000,000 bytes, about 953.7 MiB.
  const double mib = static_cast<double>(size) * count / (1024.0 * 1024.0);
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(dir / "cp");
    fs::create_directories(dir / "cp");
    // Syncing before the timer starts keeps earlier dirty pages out of the copy's time.
    std::system("sync");
    auto t0 = std::chrono::steady_clock::now();
    // The copy of all files and a single sync are timed together as one shell command.
    const std::string cmd = "cp " + (dir / "src").string() + "/* " + (dir / "cp").string() + "/ && sync";
    if (std::system(cmd.c_str()) != 0) return 1;
    const double cp_s = seconds_since(t0);

    const fs::path zip = dir / "thread_1.zip";
    // Removing the archive makes every run append into a fresh, empty one.
    fs::remove(zip);
    std::system("sync");
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) hotami::zip::append_file(zip, "res_" + std::to_string(i) + "/f", files[i]);
    std::system("sync");
    const double zip_s = seconds_since(t0);
    // The ratio is copy time over append time, so above 1 means appending was faster: 2 s against
    // 4 s gives 0.50.
    std::printf("cp %.0f MiB/s  append %.0f MiB/s  ratio %.2f\n", mib / cp_s, mib / zip_s, cp_s / zip_s);
  }
  fs::remove_all(dir / "cp");
  fs::remove(dir / "thread_1.zip");
  return 0;
}
