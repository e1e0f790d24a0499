#include "app/web/list_cache.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/paths.hpp"
#include "platform/sqlite_commits.hpp"

namespace hotami::web {
namespace {

// Entries of one filter combination each; a handful of combinations is normal use.
constexpr std::size_t MAX_ENTRIES = 256;

std::atomic<std::uint64_t> g_generation{0};

// Route bumps and commits counted on every connection; either moving means new data.
struct Stamp {
  std::uint64_t generation = 0;
  std::uint64_t commits = 0;
  std::filesystem::path db;
  bool operator==(const Stamp&) const = default;
};

Stamp current_stamp() { return {g_generation.load(), sqlite::commit_count(), paths().db_path}; }

struct Cache {
  std::mutex mutex;
  Stamp stamp;
  std::map<std::string, nlohmann::json> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::uint64_t data_generation() { return g_generation.load(); }
void bump_data_generation() { ++g_generation; }

void watch_data_changes() { sqlite::watch_commits(); }

nlohmann::json cached_aggregate(const std::string& key, const std::function<nlohmann::json()>& compute) {
  auto& c = cache();
  auto stamp = current_stamp();
  {
    std::lock_guard lock(c.mutex);
    if (!(c.stamp == stamp)) {
      c.entries.clear();
      c.stamp = stamp;
    }
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  auto value = compute();
  std::lock_guard lock(c.mutex);
  // Only a value computed against the state it was stamped with may be kept.
  if (c.stamp == stamp && current_stamp() == stamp) {
    if (c.entries.size() >= MAX_ENTRIES) c.entries.clear();
    c.entries[key] = value;
  }
  return value;
}

void test_clear_aggregate_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
}

}  // namespace hotami::web
