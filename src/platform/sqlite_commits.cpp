#include "platform/sqlite_commits.hpp"

#include <atomic>
#include <mutex>

#include <sqlite3.h>

namespace hotami::sqlite {
namespace {

// SQLite's own default: checkpoint once the WAL holds this many frames.
constexpr int AUTOCHECKPOINT_FRAMES = 1000;

std::atomic<std::uint64_t> g_commits{0};

// Runs after each commit in WAL mode, once the write lock is released. Taking this hook
// replaces SQLite's automatic checkpoint, so it checkpoints as that would.
int on_wal_commit(void*, sqlite3* db, const char* schema, int frames) {
  ++g_commits;
  if (frames >= AUTOCHECKPOINT_FRAMES) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// Every connection of the store runs in WAL mode (a connection pragma), where this hook
// sees each commit.
int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_wal_hook(db, on_wal_commit, nullptr);
  return SQLITE_OK;
}

}  // namespace

void watch_commits() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(install)); });
}

std::uint64_t commit_count() { return g_commits.load(); }

}  // namespace hotami::sqlite
