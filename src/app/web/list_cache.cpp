#include "app/web/list_cache.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "app/paths.hpp"
#include "platform/sqlite.hpp"

namespace hotami::web {
namespace {

// Entries of one filter combination each; a handful of combinations is normal use.
constexpr std::size_t MAX_ENTRIES = 256;


// A connection kept open only to ask SQLite whether any other connection (of this process
// or another) committed since it last asked: "PRAGMA data_version" changes exactly then.
class ChangeWatch {
 public:
  std::int64_t version(const std::filesystem::path& db) {
    if (!conn_ || path_ != db) {
      conn_.reset();
      conn_ = std::make_unique<sqlite::Connection>(db, WATCH_BUSY_TIMEOUT_MS);
      path_ = db;
    }
    return conn_->query("PRAGMA data_version").at(0).integer(0);
  }

 private:
  static constexpr int WATCH_BUSY_TIMEOUT_MS = 5000;
  std::unique_ptr<sqlite::Connection> conn_;
  std::filesystem::path path_;
};

// Any commit of another connection (every writer is one) moves the data version.
struct Stamp {
  std::filesystem::path db;
  std::int64_t data_version = 0;
  bool operator==(const Stamp&) const = default;
};

struct Cache {
  std::mutex mutex;
  ChangeWatch watch;
  Stamp stamp;
  std::map<std::string, nlohmann::json> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// REQUIRES: c.mutex held.
Stamp current_stamp(Cache& c) {
  const auto& db = paths().db_path;
  return {db, c.watch.version(db)};
}

}  // namespace

nlohmann::json cached_aggregate(const std::string& key, const std::function<nlohmann::json()>& compute) {
  auto& c = cache();
  Stamp stamp;
  {
    std::lock_guard lock(c.mutex);
    stamp = current_stamp(c);
    if (!(c.stamp == stamp)) {
      c.entries.clear();
      c.stamp = stamp;
    }
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  auto value = compute();
  std::lock_guard lock(c.mutex);
  // Only a value computed against the state it was stamped with may be kept.
  if (c.stamp == stamp && current_stamp(c) == stamp) {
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
