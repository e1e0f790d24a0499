#pragma once
// Counts the commits of every SQLite connection this process opens, so caches of query
// results can tell that the data changed, whichever code wrote it.
#include <cstdint>

namespace hotami::sqlite {

// Installs the counter for every connection opened from now on. Harmless to call again.
void watch_commits();

// Commits counted so far. A commit is counted once it is complete, so a value read
// before a query is never newer than the data that query sees.
std::uint64_t commit_count();

}  // namespace hotami::sqlite
