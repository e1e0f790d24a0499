#include "app/web/list_cache.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/paths.hpp"
#include "platform/sqlite.hpp"

namespace hotami::web {
namespace {

// Entries of one filter combination each; a handful of combinations is normal use.
constexpr std::size_t MAX_ENTRIES = 256;
// An id list of a large collection weighs about a megabyte.
constexpr std::size_t MAX_ID_LISTS = 4;
constexpr std::size_t MAX_PAGES = 8;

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
  std::vector<std::pair<std::string, IdList>> id_lists;  // most recent last
  std::vector<std::pair<std::string, PageText>> pages;   // most recent last
};

// A short list of the most recent entries, for values too large to keep many of.
template <typename Value>
std::optional<Value> find_recent(const std::vector<std::pair<std::string, Value>>& entries, const std::string& key) {
  for (const auto& [k, value] : entries)
    if (k == key) return value;
  return std::nullopt;
}

template <typename Value>
void store_recent(std::vector<std::pair<std::string, Value>>& entries, const std::string& key, Value value,
                  std::size_t max) {
  std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
  if (entries.size() >= max) entries.erase(entries.begin());
  entries.emplace_back(key, std::move(value));
}

Cache& cache() {
  static Cache c;
  return c;
}

// REQUIRES: c.mutex held.
Stamp current_stamp(Cache& c) {
  const auto& db = paths().db_path;
  return {db, c.watch.version(db)};
}

// The entry for `key` in `entries` as `find` and `store` see them, computed when missing or
// stale. Only a value computed against the state it was stamped with is kept.
template <typename Value, typename Find, typename Store>
Value cached(Cache& c, Find find, Store store, const std::function<Value()>& compute) {
  Stamp stamp;
  {
    std::lock_guard lock(c.mutex);
    stamp = current_stamp(c);
    if (!(c.stamp == stamp)) {
      c.entries.clear();
      c.id_lists.clear();
      c.pages.clear();
      c.stamp = stamp;
    }
    if (auto found = find()) return *found;
  }
  auto value = compute();
  std::lock_guard lock(c.mutex);
  if (c.stamp == stamp && current_stamp(c) == stamp) store(value);
  return value;
}

}  // namespace

nlohmann::json cached_aggregate(const std::string& key, const std::function<nlohmann::json()>& compute) {
  auto& c = cache();
  return cached<nlohmann::json>(
      c,
      [&]() -> std::optional<nlohmann::json> {
        auto it = c.entries.find(key);
        return it == c.entries.end() ? std::nullopt : std::optional(it->second);
      },
      [&](const nlohmann::json& value) {
        if (c.entries.size() >= MAX_ENTRIES) c.entries.clear();
        c.entries[key] = value;
      },
      compute);
}

IdList cached_id_list(const std::string& key, const std::function<std::vector<std::int64_t>()>& compute) {
  auto& c = cache();
  return cached<IdList>(
      c, [&] { return find_recent(c.id_lists, key); },
      [&](const IdList& list) { store_recent(c.id_lists, key, list, MAX_ID_LISTS); },
      [&] { return std::make_shared<const std::vector<std::int64_t>>(compute()); });
}

PageText cached_page(const std::string& key, const std::function<CachedPage()>& compute) {
  auto& c = cache();
  return cached<PageText>(
      c, [&] { return find_recent(c.pages, key); },
      [&](const PageText& page) {
        if (page->keep) store_recent(c.pages, key, page, MAX_PAGES);
      },
      [&] { return std::make_shared<const CachedPage>(compute()); });
}

void test_clear_aggregate_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
  cache().id_lists.clear();
  cache().pages.clear();
}

}  // namespace hotami::web
