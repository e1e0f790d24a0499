#pragma once
// The SQLite store: schema, the unit-of-work session, the retrying commit, start-up migration.
//
// A Session reads committed data with plain statements and keeps its own changes in
// memory until commit(), which writes them in one short BEGIN IMMEDIATE ... COMMIT.
// So a task never holds the write lock across a suspension of the event loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models.hpp"
#include "platform/sqlite.hpp"

namespace hotami {

using sqlite::IntegrityError;
using sqlite::OperationalError;
using SqlValue = sqlite::Value;
using SqlParams = std::vector<sqlite::Value>;

// Stored forms of the column values.
SqlValue sql_value(const std::optional<std::string>& v);
SqlValue sql_value(const std::optional<DateTime>& v);
SqlValue sql_value(DateTime v);
SqlValue sql_value(bool v);
std::optional<DateTime> row_datetime(const sqlite::Row& row, std::size_t i);

// Column lists in table order, for "SELECT <cols> FROM <table>" read by the from_row helpers.
extern const char* const THREAD_COLUMNS;
extern const char* const IMAGE_COLUMNS;
extern const char* const BOOKMARK_COLUMNS;
Thread thread_from_row(const sqlite::Row& row, std::size_t first = 0);
ImageRecord image_from_row(const sqlite::Row& row, std::size_t first = 0);
Bookmark bookmark_from_row(const sqlite::Row& row, std::size_t first = 0);

class Session {
 public:
  Session();  // opens a fresh connection to DB_PATH
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- reads (committed data only) ---
  std::vector<sqlite::Row> query(std::string_view sql, const SqlParams& params = {});
  std::optional<sqlite::Row> query_one(std::string_view sql, const SqlParams& params = {});
  std::int64_t scalar_int(std::string_view sql, const SqlParams& params = {});

  std::optional<Thread> get_thread(std::int64_t id);
  std::optional<ImageRecord> get_image(std::int64_t id);
  std::optional<Bookmark> get_bookmark(std::int64_t id);
  // Records matching a SQL tail such as "WHERE thread_id = ? ORDER BY id".
  std::vector<Thread> threads(std::string_view tail = "ORDER BY id", const SqlParams& params = {});
  std::vector<ImageRecord> images(std::string_view tail = "ORDER BY id", const SqlParams& params = {});
  std::vector<Bookmark> bookmarks(std::string_view tail = "ORDER BY id", const SqlParams& params = {});

  // --- unit of work (written by commit) ---
  // Inserts the record as it stands at commit and then sets its id.
  // REQUIRES: the record outlives the commit (or the rollback).
  void add(Thread& record);
  void add(ImageRecord& record);
  void add(ProcessedResponse& record);
  void add(Bookmark& record);
  // Writes every column of a stored record, as it stands now; a later update of the
  // same record replaces this one.
  void update(const Thread& record);
  void update(const ImageRecord& record);
  void update(const Bookmark& record);
  void remove_thread(std::int64_t id);  // its images and processed posts first
  void remove_image(std::int64_t id);
  void remove_bookmark(std::int64_t id);
  // Any other write statement.
  void execute(std::string sql, SqlParams params = {});

  bool has_pending() const { return !ops_.empty(); }
  // Writes the pending changes in one transaction. On failure the transaction is rolled
  // back, the pending changes stay, and the error propagates.
  void commit();
  // Drops the pending changes.
  void rollback();

  sqlite::Connection& connection() { return *conn_; }

 private:
  struct Op {
    std::string key;  // "images:12" for updates, so a newer one replaces an older one
    std::function<void(sqlite::Connection&)> write;
    std::function<void(sqlite::Connection&)> after_write;  // remembers the new id
    std::function<void()> on_commit;                        // publishes it
  };
  void push_update(std::string key, std::string sql, SqlParams params);
  template <class R>
  void push_insert(R& record, const char* table);

  std::unique_ptr<sqlite::Connection> conn_;
  std::vector<Op> ops_;
};

// SessionLocal(): a new session on the store.
std::unique_ptr<Session> SessionLocal();

// Commits, riding out a locked database with waits of delay, 2*delay, ... (see db.cpp).
void commit_with_retry(Session& db, int retries = 8, double delay = 0.25);

// Creates missing tables and indexes, adds the columns older databases lack, and runs
// the rare backfill. Harmless to run again.
void init_db();

// Tests shorten SQLite's lock wait (60 s in production).
void test_set_busy_timeout_ms(int ms);
// Tests observe the waits of commit_with_retry instead of sleeping.
void test_set_retry_sleeper(std::function<void(double seconds)> sleeper);

}  // namespace hotami
