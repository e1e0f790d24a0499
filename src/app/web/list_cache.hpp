#pragma once
// A per-process cache of the home page's counts and sums, which otherwise scan the whole
// collection on every visit.
//
// An entry is valid while nothing has been written since it was computed. Two signals
// say so: the data generation, which every writing route bumps after its commit, and the
// count of completed SQLite commits of the whole process (scheduled jobs and the crawl
// included), once watch_data_changes has been called.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace hotami::web {

std::uint64_t data_generation();
// Call after every commit that changes images or threads.
void bump_data_generation();

// Starts counting commits of every connection opened from now on.
// REQUIRES: called while the application is put together, before any connection is
// opened (register_images_routes does).
void watch_data_changes();

// The cached value for `key`, computed by `compute` when missing or stale.
nlohmann::json cached_aggregate(const std::string& key, const std::function<nlohmann::json()>& compute);

void test_clear_aggregate_cache();

}  // namespace hotami::web
