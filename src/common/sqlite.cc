#include "common/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace zirn {
namespace {

[[noreturn]] void throw_error(sqlite3* db, int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(code, message);
}

// Before the first connection: SQLite then keeps no memory statistics,
// which would take a global lock on every allocation of every connection.
void configure_library() {
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_error(db, rc, "prepare failed");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind_static(int index, std::string_view value) {
  // A default string_view has no data pointer, which SQLite would store as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind failed");
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind failed");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string message = std::string("step failed: ") + sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw SqliteError(rc, message);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

Database::Database(const std::filesystem::path& path, int busy_timeout_ms)
    : path_(path), busy_timeout_ms_(busy_timeout_ms) {
  configure_library();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open " + path.string() + ": " +
                          (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::exec(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = std::string("exec failed: ") + (error != nullptr ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    throw SqliteError(rc, message);
  }
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Database::has_column(std::string_view table, std::string_view column) {
  Statement statement = prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  statement.bind(1, table).bind(2, column);
  return statement.step();
}

namespace {
std::function<void()> write_retry_hook;
}  // namespace

void set_write_retry_hook(std::function<void()> hook) { write_retry_hook = std::move(hook); }

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  if (mode == Mode::immediate) {
    begin_immediate();
  } else {
    db_.exec("BEGIN");
  }
}

// SQLite's busy handler waits for another connection's write only while
// this connection holds no read snapshot. Another thread's statement on
// this (shared) connection may hold one; once another connection committed
// past it, BEGIN IMMEDIATE fails at once (SQLITE_BUSY_SNAPSHOT, or
// SQLITE_BUSY while that one still writes). It can succeed only once that
// statement ends, so it is tried again within the busy time-out. A failed
// BEGIN leaves no transaction open.
void Transaction::begin_immediate() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(db_.busy_timeout_ms());
  std::chrono::microseconds pause(100);
  for (;;) {
    try {
      db_.exec("BEGIN IMMEDIATE");
      return;
    } catch (const SqliteError& error) {
      if ((error.code() & 0xff) != SQLITE_BUSY || Clock::now() >= until) throw;
    }
    if (write_retry_hook) write_retry_hook();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - Clock::now()));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

Transaction::~Transaction() {
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // Nothing more can be done from a destructor; SQLite rolls back on close.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

std::string sql_placeholders(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

namespace {

// A read-only connection to an existing file, closed on scope exit.
class ReadOnlyConnection {
 public:
  explicit ReadOnlyConnection(const std::filesystem::path& file) {
    configure_library();
    rc_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc_ == SQLITE_OK) sqlite3_extended_result_codes(db_, 1);
  }
  ~ReadOnlyConnection() { sqlite3_close_v2(db_); }
  ReadOnlyConnection(const ReadOnlyConnection&) = delete;
  ReadOnlyConnection& operator=(const ReadOnlyConnection&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int code() const { return rc_; }
  sqlite3* handle() const { return db_; }
  std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_); }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

}  // namespace

void vacuum_into(Database& source, const std::filesystem::path& target) {
  Statement st = source.prepare("VACUUM INTO ?");
  st.bind(1, target.string());
  st.run();
}

void copy_database_to(Database& source, const std::filesystem::path& target) {
  Database copy(target);
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
  if (backup == nullptr) throw_error(copy.handle(), sqlite3_errcode(copy.handle()), "copy to " + target.string());
  // One step, in the source's open read transaction when it has one.
  int rc = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw SqliteError(rc, "copy to " + target.string() + ": " + sqlite3_errstr(rc));
  if (finished != SQLITE_OK) throw_error(copy.handle(), finished, "copy to " + target.string());
}

void copy_database_from(Database& destination, const std::filesystem::path& source_file) {
  ReadOnlyConnection source(source_file);
  if (!source.ok()) throw SqliteError(source.code(), "cannot open " + source_file.string() + ": " + source.error());
  sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (backup == nullptr) {
    throw_error(destination.handle(), sqlite3_errcode(destination.handle()), "backup of " + source_file.string());
  }
  // One step copies every page under one lock: readers never see a mix.
  int rc = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw SqliteError(rc, "backup of " + source_file.string() + ": " + sqlite3_errstr(rc));
  if (finished != SQLITE_OK) throw_error(destination.handle(), finished, "backup of " + source_file.string());
}

std::string quick_check(const std::filesystem::path& file) {
  ReadOnlyConnection connection(file);
  if (!connection.ok()) return "cannot open: " + connection.error();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return connection.error();
  }
  std::string result;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else {
    result = connection.error();
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace zirn
