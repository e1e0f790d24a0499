#pragma once
// A per-process cache of the home page's counts and sums and of the lists' ids in order,
// which otherwise scan the whole collection on every visit, chunk and viewer step.
//
// An entry is valid while nothing has been written since it was computed: SQLite's data
// version, seen from a connection the cache keeps open, moves with every commit of any
// other connection (routes, scheduled jobs and the crawl alike).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hotami::web {

// The cached value for `key`, computed by `compute` when missing or stale. Throws the
// database's errors.
nlohmann::json cached_aggregate(const std::string& key, const std::function<nlohmann::json()>& compute);

using IdList = std::shared_ptr<const std::vector<std::int64_t>>;

// The same for a list's ids; only the few most recent lists are kept.
IdList cached_id_list(const std::string& key, const std::function<std::vector<std::int64_t>()>& compute);

// A rendered page; `keep` is false for a page that shows something the clock changes
// (a restore countdown), which is then not kept.
struct CachedPage {
  std::string body;
  bool keep = true;
};
using PageText = std::shared_ptr<const CachedPage>;

// The same for whole pages, by their address and reader; a few are kept.
PageText cached_page(const std::string& key, const std::function<CachedPage()>& compute);

void test_clear_aggregate_cache();

}  // namespace hotami::web
