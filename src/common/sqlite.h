#pragma once
// RAII wrapper over the SQLite C API. Statements finalize themselves;
// transactions roll back unless committed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zirn {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);  // throws SqliteError
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite. Every value is bound, never spliced.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  // Binds text without copying it. REQUIRES: `value` stays alive and
  // unchanged until the statement is reset or rebound.
  Statement& bind_static(int index, std::string_view value);
  Statement& bind_blob(int index, std::string_view bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Advances one row; true while a row is available. Throws SqliteError.
  bool step();
  // Steps to completion (for writes).
  void run();
  // Resets for re-execution and clears bindings.
  void reset();

  int column_count() const;
  bool is_null(int column) const;  // 0-based
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::string column_name(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens (creating when missing) with a busy time-out of `busy_timeout_ms`.
  // The connection may be shared between threads (SQLite serialized mode);
  // callers still serialise their transactions.
  explicit Database(const std::filesystem::path& path, int busy_timeout_ms = 5000);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements with no parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  bool has_column(std::string_view table, std::string_view column);
  sqlite3* handle() const { return db_; }
  const std::filesystem::path& path() const { return path_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }

 private:
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  int busy_timeout_ms_ = 0;
};

// BEGIN IMMEDIATE on construction: take the write lock up front, so two
// writers can't both read and then fail to upgrade halfway through. It
// waits for another connection's write up to the busy time-out, also while
// another thread's statement on this connection holds an older snapshot.
// Rolls back in the destructor unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  explicit Transaction(Database& db, Mode mode = Mode::immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  void begin_immediate();
  Database& db_;
  bool done_ = false;
};

// Test seam: called each time a BEGIN IMMEDIATE is tried again. Set while
// no transaction begins.
void set_write_retry_hook(std::function<void()> hook);

// "?,?,?" with `count` placeholders for IN (...) lists.
std::string sql_placeholders(std::size_t count);

// ---- whole databases ----------------------------------------------------------

// Writes a consistent copy of `source`'s main database to `target` (VACUUM
// INTO: one read transaction, so other connections keep writing). `target`
// must not exist. Throws SqliteError.
void vacuum_into(Database& source, const std::filesystem::path& target);

// Writes a copy of `source`'s main database to the new file `target`
// through SQLite's online backup, in one step. Read in the read
// transaction `source` has open, when it has one: the copy is the database
// as that transaction sees it, whatever other connections committed since
// it began. `target` must not exist. Throws SqliteError.
void copy_database_to(Database& source, const std::filesystem::path& target);

// Replaces the whole main database of `destination` with the database file
// `source_file` through SQLite's online backup, in one step: other
// connections (and processes) see the old content or the new, and a WAL
// destination stays in WAL mode. REQUIRES: the caller holds the
// destination's write lock in spirit (no open transaction of its own).
// Throws SqliteError (the destination is then unchanged).
void copy_database_from(Database& destination, const std::filesystem::path& source_file);

// Opens `file` read-only and runs PRAGMA quick_check: "ok", or the first
// problem it reports (or why the file can't be opened as a database).
std::string quick_check(const std::filesystem::path& file);

}  // namespace zirn
