/*
 * Maps four record types to SQLite tables and sends every write through a queue. Reads go straight
 * to the connection, while add, update and the remove calls only append operations to ops_; commit
 * replays them in order inside one BEGIN IMMEDIATE transaction and, only after COMMIT succeeds,
 * copies new row ids back into the added records. rollback just empties the queue. init_db creates
 * the tables, adds columns that older databases lack, builds indexes and then runs
 * backfill_rare_from_db; commit_with_retry repeats commits whose error message mentions "locked".
 */
#include "app/db.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/logging.hpp"
#include "app/paths.hpp"
#include "app/rare.hpp"
#include "app/text_util.hpp"

namespace hotami {
namespace {

// Read each time a connection opens, so a change affects only connections opened afterwards;
// atomic so the setter and an opener on another thread do not race.
std::atomic<int> g_busy_timeout_ms{60000};

std::function<void(double)>& retry_sleeper() {
  // Empty by default, in which case commit_with_retry blocks the calling thread with sleep_for.
  static std::function<void(double)> f;
  return f;
}

// Every CREATE uses IF NOT EXISTS, so on an existing database this leaves tables as they are,
// older column sets included.
const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS threads (
	id INTEGER NOT NULL, 
	url VARCHAR(2048) NOT NULL, 
	title VARCHAR(512), 
	board_type VARCHAR(32) NOT NULL, 
	last_res_no INTEGER NOT NULL, 
	full_scan_done BOOLEAN NOT NULL, 
	enabled BOOLEAN NOT NULL, 
	fast_mode BOOLEAN NOT NULL, 
	last_checked_at DATETIME, 
	created_at DATETIME NOT NULL, 
	PRIMARY KEY (id), 
	UNIQUE (url)
);
CREATE TABLE IF NOT EXISTS bookmarks (
	id INTEGER NOT NULL, 
	url VARCHAR(2048) NOT NULL, 
	title VARCHAR(512), 
	note TEXT, 
	created_at DATETIME NOT NULL, 
	video_url VARCHAR(2048), 
	video_file_path VARCHAR(1024), 
	video_file_size INTEGER, 
	video_content_type VARCHAR(128), 
	video_downloaded_at DATETIME, 
	video_error TEXT, 
	PRIMARY KEY (id)
);
CREATE TABLE IF NOT EXISTS processed_responses (
	id INTEGER NOT NULL, 
	thread_id INTEGER NOT NULL, 
	res_no INTEGER NOT NULL, 
	processed_at DATETIME NOT NULL, 
	PRIMARY KEY (id), 
	CONSTRAINT uq_thread_res UNIQUE (thread_id, res_no), 
	FOREIGN KEY(thread_id) REFERENCES threads (id)
);
CREATE TABLE IF NOT EXISTS images (
	id INTEGER NOT NULL, 
	thread_id INTEGER NOT NULL, 
	res_no INTEGER NOT NULL, 
	res_url VARCHAR(2048) NOT NULL, 
	post_body TEXT, 
	post_datetime DATETIME, 
	image_url VARCHAR(2048) NOT NULL, 
	discovered_at DATETIME NOT NULL, 
	saved_at DATETIME, 
	file_path VARCHAR(1024), 
	thumb_path VARCHAR(1024), 
	file_size INTEGER, 
	content_type VARCHAR(128), 
	file_hash VARCHAR(64), 
	status VARCHAR(11) NOT NULL, 
	save_status VARCHAR(7) NOT NULL, 
	error_message TEXT, 
	http_status INTEGER, 
	is_rare BOOLEAN NOT NULL, 
	source_checked_at DATETIME, 
	deleted_at DATETIME, 
	PRIMARY KEY (id), 
	FOREIGN KEY(thread_id) REFERENCES threads (id)
);
)SQL";

// Indexes for the list, counts, navigation and duplicate checks. Created after the
// migrations because some name columns that older databases gain there.
const char* const INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS ix_images_discovered_at ON images (discovered_at, id);
CREATE INDEX IF NOT EXISTS ix_images_thread_res ON images (thread_id, res_no);
CREATE INDEX IF NOT EXISTS ix_images_status_discovered ON images (status, discovered_at, id);
CREATE INDEX IF NOT EXISTS ix_images_save_status ON images (save_status);
CREATE INDEX IF NOT EXISTS ix_images_image_url ON images (image_url);
CREATE INDEX IF NOT EXISTS ix_images_file_hash ON images (file_hash);
CREATE INDEX IF NOT EXISTS ix_images_is_rare ON images (is_rare);
CREATE INDEX IF NOT EXISTS ix_images_deleted_at ON images (deleted_at);
CREATE INDEX IF NOT EXISTS ix_images_list_cover ON images (discovered_at, id, status, save_status, is_rare, thread_id, content_type, file_path);
CREATE INDEX IF NOT EXISTS ix_images_thread_discovered ON images (thread_id, discovered_at, id);
CREATE INDEX IF NOT EXISTS ix_images_file_size ON images (file_size, id);
CREATE INDEX IF NOT EXISTS ix_images_status_deleted ON images (status, deleted_at, id);
)SQL";

std::int64_t to_int(bool b) { return b ? 1 : 0; }

std::string enum_text(ImageStatus s) { return std::string(name_of(s)); }
std::string enum_text(SaveStatus s) { return std::string(name_of(s)); }

// Positions must line up with THREAD_WRITE_COLUMNS; update appends the id last for its WHERE
// placeholder.
SqlParams thread_values(const Thread& t) {
  return {t.url,           sql_value(t.title),         t.board_type,
          t.last_res_no,   sql_value(t.full_scan_done), sql_value(t.enabled),
          sql_value(t.fast_mode), sql_value(t.last_checked_at), sql_value(t.created_at)};
}
const char* const THREAD_WRITE_COLUMNS[] = {"url", "title", "board_type", "last_res_no", "full_scan_done",
                                            "enabled", "fast_mode", "last_checked_at", "created_at"};

// Twenty values, in the same order as the twenty names in IMAGE_WRITE_COLUMNS.
SqlParams image_values(const ImageRecord& r) {
  return {r.thread_id,
          r.res_no,
          r.res_url,
          sql_value(r.post_body),
          sql_value(r.post_datetime),
          r.image_url,
          sql_value(r.discovered_at),
          sql_value(r.saved_at),
          sql_value(r.file_path),
          sql_value(r.thumb_path),
          r.file_size ? SqlValue(*r.file_size) : SqlValue(),
          sql_value(r.content_type),
          sql_value(r.file_hash),
          enum_text(r.status),
          enum_text(r.save_status),
          sql_value(r.error_message),
          r.http_status ? SqlValue(*r.http_status) : SqlValue(),
          sql_value(r.is_rare),
          sql_value(r.source_checked_at),
          sql_value(r.deleted_at)};
}
const char* const IMAGE_WRITE_COLUMNS[] = {
    "thread_id",   "res_no",       "res_url",   "post_body",    "post_datetime", "image_url",     "discovered_at",
    "saved_at",    "file_path",    "thumb_path", "file_size",   "content_type",  "file_hash",     "status",
    "save_status", "error_message", "http_status", "is_rare",   "source_checked_at", "deleted_at"};

// Ten values, in the same order as BOOKMARK_WRITE_COLUMNS.
SqlParams bookmark_values(const Bookmark& b) {
  return {b.url,
          sql_value(b.title),
          sql_value(b.note),
          sql_value(b.created_at),
          sql_value(b.video_url),
          sql_value(b.video_file_path),
          b.video_file_size ? SqlValue(*b.video_file_size) : SqlValue(),
          sql_value(b.video_content_type),
          sql_value(b.video_downloaded_at),
          sql_value(b.video_error)};
}
const char* const BOOKMARK_WRITE_COLUMNS[] = {"url",       "title",           "note",
                                              "created_at", "video_url",      "video_file_path",
                                              "video_file_size", "video_content_type", "video_downloaded_at",
                                              "video_error"};

SqlParams processed_values(const ProcessedResponse& p) { return {p.thread_id, p.res_no, sql_value(p.processed_at)}; }
const char* const PROCESSED_WRITE_COLUMNS[] = {"thread_id", "res_no", "processed_at"};

template <std::size_t N>
std::string insert_sql(const char* table, const char* const (&cols)[N], bool with_id) {
  std::string names = with_id ? "id" : "";
  std::string marks = with_id ? "?" : "";
  for (auto* c : cols) {
    // The comma operator appends a separator to both lists in one statement, only once something
    // is already in them.
    if (!names.empty()) names += ", ", marks += ", ";
    names += c;
    marks += "?";
  }
  return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")";
}

template <std::size_t N>
std::string update_sql(const char* table, const char* const (&cols)[N]) {
  std::string sets;
  for (auto* c : cols) {
    if (!sets.empty()) sets += ", ";
    sets += std::string(c) + " = ?";
  }
  return std::string("UPDATE ") + table + " SET " + sets + " WHERE id = ?";
}

// These overloads let the push_insert template choose values and SQL from the record type alone.
SqlParams values_of(const Thread& r) { return thread_values(r); }
SqlParams values_of(const ImageRecord& r) { return image_values(r); }
SqlParams values_of(const Bookmark& r) { return bookmark_values(r); }
SqlParams values_of(const ProcessedResponse& r) { return processed_values(r); }
std::string insert_of(const Thread&, bool id) { return insert_sql("threads", THREAD_WRITE_COLUMNS, id); }
std::string insert_of(const ImageRecord&, bool id) { return insert_sql("images", IMAGE_WRITE_COLUMNS, id); }
std::string insert_of(const Bookmark&, bool id) { return insert_sql("bookmarks", BOOKMARK_WRITE_COLUMNS, id); }
std::string insert_of(const ProcessedResponse&, bool id) {
  return insert_sql("processed_responses", PROCESSED_WRITE_COLUMNS, id);
}

std::optional<std::string> opt_text(const sqlite::Row& row, std::size_t i) { return row.opt_text(i); }

// Text stored in the status column that is not a known name raises DatabaseError instead of being
// given a default.
ImageStatus read_image_status(const std::string& s) {
  auto v = image_status_from_name(s);
  if (!v) throw sqlite::DatabaseError("'" + s + "' is not among the defined enum values of ImageStatus", 0);
  return *v;
}
SaveStatus read_save_status(const std::string& s) {
  auto v = save_status_from_name(s);
  if (!v) throw sqlite::DatabaseError("'" + s + "' is not among the defined enum values of SaveStatus", 0);
  return *v;
}

}  // namespace

// The column order must match the offsets read in thread_from_row, image_from_row and
// bookmark_from_row; table prefixes keep the lists usable in joins.
const char* const THREAD_COLUMNS =
    "threads.id, threads.url, threads.title, threads.board_type, threads.last_res_no, threads.full_scan_done, "
    "threads.enabled, threads.fast_mode, threads.last_checked_at, threads.created_at";
const char* const IMAGE_COLUMNS =
    "images.id, images.thread_id, images.res_no, images.res_url, images.post_body, images.post_datetime, "
    "images.image_url, images.discovered_at, images.saved_at, images.file_path, images.thumb_path, images.file_size, "
    "images.content_type, images.file_hash, images.status, images.save_status, images.error_message, "
    "images.http_status, images.is_rare, images.source_checked_at, images.deleted_at";
const char* const BOOKMARK_COLUMNS =
    "bookmarks.id, bookmarks.url, bookmarks.title, bookmarks.note, bookmarks.created_at, bookmarks.video_url, "
    "bookmarks.video_file_path, bookmarks.video_file_size, bookmarks.video_content_type, "
    "bookmarks.video_downloaded_at, bookmarks.video_error";

// An empty optional becomes SQL NULL; datetimes are stored as formatted text and booleans as 0 or
// 1.
SqlValue sql_value(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue sql_value(const std::optional<DateTime>& v) { return v ? SqlValue(format_db_datetime(*v)) : SqlValue(); }
SqlValue sql_value(DateTime v) { return format_db_datetime(v); }
SqlValue sql_value(bool v) { return to_int(v); }

std::optional<DateTime> row_datetime(const sqlite::Row& row, std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  return parse_db_datetime(row.text(i));
}

// f is the index of the record's first column, so a joined row can carry several records one after
// another.
Thread thread_from_row(const sqlite::Row& row, std::size_t f) {
  Thread t;
  t.id = row.integer(f + 0);
  t.url = row.text(f + 1);
  t.title = opt_text(row, f + 2);
  t.board_type = row.text(f + 3);
  t.last_res_no = row.integer(f + 4);
  t.full_scan_done = row.integer(f + 5) != 0;
  t.enabled = row.integer(f + 6) != 0;
  t.fast_mode = row.integer(f + 7) != 0;
  t.last_checked_at = row_datetime(row, f + 8);
  // A NULL created_at reads as a default DateTime rather than failing.
  t.created_at = row_datetime(row, f + 9).value_or(DateTime{});
  return t;
}

ImageRecord image_from_row(const sqlite::Row& row, std::size_t f) {
  ImageRecord r;
  r.id = row.integer(f + 0);
  r.thread_id = row.integer(f + 1);
  r.res_no = row.integer(f + 2);
  r.res_url = row.text(f + 3);
  r.post_body = opt_text(row, f + 4);
  r.post_datetime = row_datetime(row, f + 5);
  r.image_url = row.text(f + 6);
  r.discovered_at = row_datetime(row, f + 7).value_or(DateTime{});
  r.saved_at = row_datetime(row, f + 8);
  r.file_path = opt_text(row, f + 9);
  r.thumb_path = opt_text(row, f + 10);
  r.file_size = row.opt_integer(f + 11);
  r.content_type = opt_text(row, f + 12);
  r.file_hash = opt_text(row, f + 13);
  r.status = read_image_status(row.text(f + 14));
  r.save_status = read_save_status(row.text(f + 15));
  r.error_message = opt_text(row, f + 16);
  r.http_status = row.opt_integer(f + 17);
  r.is_rare = row.integer(f + 18) != 0;
  r.source_checked_at = row_datetime(row, f + 19);
  r.deleted_at = row_datetime(row, f + 20);
  return r;
}

Bookmark bookmark_from_row(const sqlite::Row& row, std::size_t f) {
  Bookmark b;
  b.id = row.integer(f + 0);
  b.url = row.text(f + 1);
  b.title = opt_text(row, f + 2);
  b.note = opt_text(row, f + 3);
  b.created_at = row_datetime(row, f + 4).value_or(DateTime{});
  b.video_url = opt_text(row, f + 5);
  b.video_file_path = opt_text(row, f + 6);
  b.video_file_size = row.opt_integer(f + 7);
  b.video_content_type = opt_text(row, f + 8);
  b.video_downloaded_at = row_datetime(row, f + 9);
  b.video_error = opt_text(row, f + 10);
  return b;
}

Session::Session() {
  // The database file lives in the data directory, so it is created before the connection opens.
  std::filesystem::create_directories(paths().data_dir);
  conn_ = std::make_unique<sqlite::Connection>(paths().db_path, g_busy_timeout_ms.load());
}

Session::~Session() = default;

std::vector<sqlite::Row> Session::query(std::string_view sql, const SqlParams& params) {
  return conn_->query(sql, params);
}

std::optional<sqlite::Row> Session::query_one(std::string_view sql, const SqlParams& params) {
  sqlite::Statement st(*conn_, sql);
  st.bind_all(params);
  // Only the first row is read; any further rows are ignored.
  if (!st.step()) return std::nullopt;
  return st.row();
}

std::int64_t Session::scalar_int(std::string_view sql, const SqlParams& params) {
  auto row = query_one(sql, params);
  // No row or no columns gives 0.
  if (!row || row->size() == 0) return 0;
  return row->integer(0);
}

std::optional<Thread> Session::get_thread(std::int64_t id) {
  // The tail is pasted after "FROM <table>", so it must be a WHERE or ORDER clause whose
  // placeholders the params fill.
  auto v = threads("WHERE id = ?", {id});
  if (v.empty()) return std::nullopt;
  return v.front();
}
std::optional<ImageRecord> Session::get_image(std::int64_t id) {
  auto v = images("WHERE id = ?", {id});
  if (v.empty()) return std::nullopt;
  return v.front();
}
std::optional<Bookmark> Session::get_bookmark(std::int64_t id) {
  auto v = bookmarks("WHERE id = ?", {id});
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::vector<Thread> Session::threads(std::string_view tail, const SqlParams& params) {
  std::vector<Thread> out;
  for (const auto& row : query(std::string("SELECT ") + THREAD_COLUMNS + " FROM threads " + std::string(tail), params))
    out.push_back(thread_from_row(row));
  return out;
}
std::vector<ImageRecord> Session::images(std::string_view tail, const SqlParams& params) {
  std::vector<ImageRecord> out;
  for (const auto& row : query(std::string("SELECT ") + IMAGE_COLUMNS + " FROM images " + std::string(tail), params))
    out.push_back(image_from_row(row));
  return out;
}
std::vector<Bookmark> Session::bookmarks(std::string_view tail, const SqlParams& params) {
  std::vector<Bookmark> out;
  for (const auto& row :
       query(std::string("SELECT ") + BOOKMARK_COLUMNS + " FROM bookmarks " + std::string(tail), params))
    out.push_back(bookmark_from_row(row));
  return out;
}

template <class R>
void Session::push_insert(R& record, const char*) {
  // Shared by both lambdas: after_write stores the row id and on_commit copies it into the record,
  // so a failed commit never sets record.id.
  auto new_id = std::make_shared<std::int64_t>(0);
  // The record is held by address, so it must stay alive and in place until the queue is committed
  // or rolled back.
  R* target = &record;
  Op op;
  op.write = [target](sqlite::Connection& c) {
    // A nonzero id is inserted explicitly; 0 lets SQLite assign one.
    const bool with_id = target->id != 0;
    // Values are read when the commit runs, so changes made to the record after add but before
    // commit are written too.
    SqlParams params = values_of(*target);
    if (with_id) params.insert(params.begin(), target->id);
    c.run(insert_of(*target, with_id), params);
  };
  op.after_write = [new_id](sqlite::Connection& c) { *new_id = c.last_insert_rowid(); };
  op.on_commit = [target, new_id] { target->id = *new_id; };
  ops_.push_back(std::move(op));
}

void Session::add(Thread& record) { push_insert(record, "threads"); }
void Session::add(ImageRecord& record) { push_insert(record, "images"); }
void Session::add(ProcessedResponse& record) { push_insert(record, "processed_responses"); }
void Session::add(Bookmark& record) { push_insert(record, "bookmarks"); }

void Session::push_update(std::string key, std::string sql, SqlParams params) {
  // A second update of the same row before commit replaces the earlier write in its original queue
  // position: update of image 7, an execute, then image 7 again give one UPDATE with the latest
  // values, run before the execute.
  for (auto& op : ops_) {
    if (op.key == key) {
      op.write = [sql = std::move(sql), params = std::move(params)](sqlite::Connection& c) { c.run(sql, params); };
      return;
    }
  }
  Op op;
  op.key = std::move(key);
  op.write = [sql = std::move(sql), params = std::move(params)](sqlite::Connection& c) { c.run(sql, params); };
  ops_.push_back(std::move(op));
}

void Session::update(const Thread& r) {
  auto params = thread_values(r);
  params.push_back(r.id);
  push_update("threads:" + std::to_string(r.id), update_sql("threads", THREAD_WRITE_COLUMNS), std::move(params));
}
void Session::update(const ImageRecord& r) {
  auto params = image_values(r);
  params.push_back(r.id);
  push_update("images:" + std::to_string(r.id), update_sql("images", IMAGE_WRITE_COLUMNS), std::move(params));
}
void Session::update(const Bookmark& r) {
  auto params = bookmark_values(r);
  params.push_back(r.id);
  push_update("bookmarks:" + std::to_string(r.id), update_sql("bookmarks", BOOKMARK_WRITE_COLUMNS), std::move(params));
}

void Session::remove_thread(std::int64_t id) {
  // Child rows go first so no image or processed row is left pointing at a deleted thread.
  execute("DELETE FROM images WHERE thread_id = ?", {id});
  execute("DELETE FROM processed_responses WHERE thread_id = ?", {id});
  execute("DELETE FROM threads WHERE id = ?", {id});
}
void Session::remove_image(std::int64_t id) { execute("DELETE FROM images WHERE id = ?", {id}); }
void Session::remove_bookmark(std::int64_t id) { execute("DELETE FROM bookmarks WHERE id = ?", {id}); }

void Session::execute(std::string sql, SqlParams params) {
  Op op;
  op.write = [sql = std::move(sql), params = std::move(params)](sqlite::Connection& c) { c.run(sql, params); };
  ops_.push_back(std::move(op));
}

void Session::commit() {
  // An empty queue opens no transaction.
  if (ops_.empty()) return;
  // IMMEDIATE takes the write lock at BEGIN, so contention shows up here under the busy timeout
  // rather than halfway through the writes.
  conn_->exec("BEGIN IMMEDIATE");
  try {
    for (auto& op : ops_) {
      op.write(*conn_);
      if (op.after_write) op.after_write(*conn_);
    }
    conn_->exec("COMMIT");
  } catch (...) {
    try {
      // A failing ROLLBACK is ignored so the original error propagates; ops_ is left intact, so a
      // retry replays the same operations.
      conn_->exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  // Only after COMMIT succeeds are new ids copied into their records.
  for (auto& op : ops_)
    if (op.on_commit) op.on_commit();
  ops_.clear();
}

// Nothing reaches the database before commit, so clearing the queue undoes everything pending.
void Session::rollback() { ops_.clear(); }

std::unique_ptr<Session> SessionLocal() { return std::make_unique<Session>(); }

void commit_with_retry(Session& db, int retries, double delay) {
  // With retries of zero or less no commit is attempted. Only OperationalError is caught; other
  // exceptions propagate with the queue still in place.
  for (int attempt = 0; attempt < retries; ++attempt) {
    try {
      db.commit();
      return;
    } catch (const OperationalError& e) {
      // A lock error is retried until the last attempt; any other OperationalError, or the last
      // lock error, drops the queue and is rethrown.
      if (to_lower_ascii(e.what()).find("locked") == std::string::npos || attempt == retries - 1) {
        db.rollback();
        throw;
      }
      // The wait grows linearly: with delay 0.5 and three retries the waits are 0.5 s and then 1.0
      // s, and the third failure rethrows.
      const double wait = delay * (attempt + 1);
      if (auto& sleeper = retry_sleeper()) sleeper(wait);
      else std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
  }
}

void init_db() {
  std::filesystem::create_directories(paths().data_dir);
  {
    // This connection lives in its own block, so it closes before SessionLocal opens another.
    sqlite::Connection conn(paths().db_path, g_busy_timeout_ms.load());
    // Runs outside the transaction below; SCHEMA holds several statements in one text.
    conn.exec(SCHEMA);
    auto columns_of = [&](const char* table) {
      std::vector<std::string> names;
      for (const auto& row : conn.query(std::string("PRAGMA table_info(") + table + ")")) names.push_back(row.text(1));
      return names;
    };
    auto has = [](const std::vector<std::string>& v, const char* name) {
      return std::find(v.begin(), v.end(), name) != v.end();
    };
    // Migrations and indexes share one transaction, so a failure leaves none of them applied.
    conn.exec("BEGIN IMMEDIATE");
    try {
      auto thread_cols = columns_of("threads");
      if (!has(thread_cols, "full_scan_done"))
        conn.exec("ALTER TABLE threads ADD COLUMN full_scan_done BOOLEAN NOT NULL DEFAULT 0");
      if (!has(thread_cols, "fast_mode")) {
        conn.exec("ALTER TABLE threads ADD COLUMN fast_mode BOOLEAN NOT NULL DEFAULT 0");
        // Existing legmemory threads get fast mode only in the run that adds the column; later
        // runs leave the flag alone.
        conn.exec("UPDATE threads SET fast_mode = 1 WHERE board_type = 'legmemory'");
      }
      auto image_cols = columns_of("images");
      if (!has(image_cols, "is_rare")) conn.exec("ALTER TABLE images ADD COLUMN is_rare BOOLEAN NOT NULL DEFAULT 0");
      if (!has(image_cols, "source_checked_at")) conn.exec("ALTER TABLE images ADD COLUMN source_checked_at DATETIME");
      if (!has(image_cols, "deleted_at")) conn.exec("ALTER TABLE images ADD COLUMN deleted_at DATETIME");
      conn.exec(INDEXES);
      conn.exec("COMMIT");
    } catch (...) {
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }
  auto db = SessionLocal();
  // Runs through an ordinary Session only after the schema work has been committed.
  backfill_rare_from_db(*db);
}

void test_set_busy_timeout_ms(int ms) { g_busy_timeout_ms = ms; }
void test_set_retry_sleeper(std::function<void(double)> sleeper) { retry_sleeper() = std::move(sleeper); }

}  // namespace hotami
