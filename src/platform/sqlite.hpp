#pragma once
// A thin RAII layer over SQLite: connections, prepared statements, typed errors.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace hotami::sqlite {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

struct DatabaseError : std::runtime_error {
  DatabaseError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
  int code;  // SQLite's extended result code
};
// Locked or busy database, full disk, I/O failure, cannot open: worth a retry or a 503.
struct OperationalError : DatabaseError {
  using DatabaseError::DatabaseError;
};
// Constraint violations (unique, foreign key, not null).
struct IntegrityError : DatabaseError {
  using DatabaseError::DatabaseError;
};

class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  std::size_t size() const { return values_.size(); }
  bool is_null(std::size_t i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
  std::int64_t integer(std::size_t i) const;
  double real(std::size_t i) const;
  std::string text(std::size_t i) const;  // "" for NULL
  std::optional<std::int64_t> opt_integer(std::size_t i) const;
  std::optional<std::string> opt_text(std::size_t i) const;

 private:
  std::vector<Value> values_;
};

class Connection;

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Value& value);  // 1-based
  void bind_all(const std::vector<Value>& values);
  bool step();  // true while a row is available
  Row row() const;
  std::int64_t integer(int column) const;  // of the current row, without copying it
  void reset();

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating) the file and applies the connection pragmas.
  explicit Connection(const std::filesystem::path& file, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(std::string_view sql);  // one or more statements, no parameters
  void run(std::string_view sql, const std::vector<Value>& params = {});
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {});
  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

  [[noreturn]] void raise(int code, std::string_view context) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace hotami::sqlite
