/*
 * Wraps the SQLite C API. Connection opens and configures the database; Statement prepares one SQL
 * text against a connection and steps through its rows; Row holds one result row copied out as
 * variant values. Every failing result code goes through Connection::raise, which reads the
 * connection's error message and picks the exception type from the primary code. run and query are
 * the one-shot paths that prepare, bind parameters by position and step to completion.
 */
#include "platform/sqlite.hpp"

#include <sqlite3.h>

namespace hotami::sqlite {
namespace {

bool is_operational(int code) {
  // Masks an extended code to its primary code, as SQLITE_BUSY_SNAPSHOT to SQLITE_BUSY; the
  // connection turns extended codes on.
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Converts from whatever the column held: a real is truncated, text goes through std::stoll, which
// throws when it is not a number, and NULL gives 0; an index past the row throws
// std::out_of_range.
std::int64_t Row::integer(std::size_t i) const {
  const auto& v = values_.at(i);
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::stoll(*p);
  return 0;
}
double Row::real(std::size_t i) const {
  const auto& v = values_.at(i);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::stod(*p);
  return 0;
}
// NULL gives an empty string; opt_text tells NULL apart from empty.
std::string Row::text(std::size_t i) const {
  const auto& v = values_.at(i);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
  return "";
}
std::optional<std::int64_t> Row::opt_integer(std::size_t i) const {
  if (is_null(i)) return std::nullopt;
  return integer(i);
}
std::optional<std::string> Row::opt_text(std::size_t i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

// Only the first statement in sql is prepared; any text after it is ignored. A failing prepare
// goes to raise with the SQL as context.
Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn) {
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc, sql);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the Value may be destroyed
// right after binding.
void Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) rc = sqlite3_bind_null(stmt_, index);
  else if (auto p = std::get_if<std::int64_t>(&value)) rc = sqlite3_bind_int64(stmt_, index, *p);
  else if (auto p = std::get_if<double>(&value)) rc = sqlite3_bind_double(stmt_, index, *p);
  else if (auto p = std::get_if<std::string>(&value))
    rc = sqlite3_bind_text(stmt_, index, p->data(), static_cast<int>(p->size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn_.raise(rc, "bind");
}

void Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code goes to raise, with the statement's SQL as context when SQLite has it.
  conn_.raise(rc, sqlite3_sql(stmt_) ? sqlite3_sql(stmt_) : "step");
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// Copies the current row, which exists only after step returned true. Text and blob columns both
// fall to the default branch and are read as text of sqlite3_column_bytes length, so embedded NUL
// bytes are kept.
Row Statement::row() const {
  const int n = sqlite3_column_count(stmt_);
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_NULL: values.emplace_back(std::monostate{}); break;
      default: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        values.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
      }
    }
  }
  return Row(std::move(values));
}

// Rewinds for another run and sets every parameter back to NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Connection::Connection(const std::filesystem::path& file, int busy_timeout_ms) {
  // FULLMUTEX opens the connection in serialized mode, so SQLite locks around each use of the
  // handle.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open database";
    // SQLite may hand back a handle even when opening fails; it is closed here.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw OperationalError("unable to open database file " + file.string() + ": " + msg, rc);
  }
  // With extended codes on, error checks here mask codes with 0xFF to get the primary code.
  sqlite3_extended_result_codes(db_, 1);
  try {
    // The wait comes first: setting the journal mode needs a lock another process may hold.
    exec("PRAGMA busy_timeout=" + std::to_string(busy_timeout_ms));
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// Constraint violations become IntegrityError, the codes listed in is_operational
// OperationalError, and anything else DatabaseError with at most 200 characters of context
// appended.
void Connection::raise(int code, std::string_view context) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  if ((code & 0xFF) == SQLITE_CONSTRAINT) throw IntegrityError(msg, code);
  if (is_operational(code)) throw OperationalError(msg, code);
  throw DatabaseError(msg + " (" + std::string(context.substr(0, 200)) + ")", code);
}

void Connection::exec(std::string_view sql) {
  char* err = nullptr;
  // Copies the view so sqlite3_exec gets a NUL-terminated string; it may run several statements
  // separated by semicolons.
  std::string s(sql);
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  // The error text from sqlite3_exec is freed unused; raise reads the connection's message
  // instead.
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) raise(rc, sql);
}

// Binds params by position and steps to completion, discarding any rows.
void Connection::run(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind_all(params);
  while (st.step()) {
  }
}

std::vector<Row> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
int Connection::changes() const { return sqlite3_changes(db_); }

}  // namespace hotami::sqlite
