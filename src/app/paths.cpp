/*
 * Resolves the application base directory lazily on the first call, under a mutex, and derives the
 * config, data and database paths from it. The result is kept for the life of the process unless
 * test_set_base_dir replaces it.
 */
#include "app/paths.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace hotami {
namespace {

AppPaths make_paths(const std::filesystem::path& base) {
  std::error_code ec;
  // weakly_canonical resolves symlinks in the existing part of the path. If that fails, the plain
  // absolute path is used.
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(base), ec);
  if (ec) resolved = std::filesystem::absolute(base);
  AppPaths p;
  p.base_dir = resolved;
  p.config_path = resolved / "config.yaml";
  p.data_dir = resolved / "data";
  p.db_path = p.data_dir / "crawler.db";
  return p;
}

std::optional<AppPaths>& current() {
  static std::optional<AppPaths> value;
  return value;
}

std::mutex& paths_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::filesystem::path executable_dir() {
  std::error_code ec;
  // Uses the Linux /proc/self/exe link. When it cannot be read, the current working directory is
  // used instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return std::filesystem::canonical(exe, ec).parent_path();
}

const AppPaths& paths() {
  std::lock_guard lock(paths_mutex());
  auto& p = current();
  if (!p) {
    // An unset or empty HOTAMI_BASE_DIR falls back to the executable's directory.
    const char* env = std::getenv("HOTAMI_BASE_DIR");
    p = make_paths(env && *env ? std::filesystem::path(env) : executable_dir());
  }
  return *p;
}

void test_set_base_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(paths_mutex());
  // Replaces the stored paths, so references returned by paths() earlier now see the new values.
  current() = make_paths(dir);
}

}  // namespace hotami
