// EnterpriseDB: opening, schema, first-run bootstrap and authentication.
#include "enterprise/enterprise_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/clock.h"
#include "common/files.h"
#include "common/restore_journal.h"
#include "common/sqlite_schema.h"
#include "common/text.h"
#include "common/thread_pool.h"

namespace zirn::enterprise {

namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS organizations (
    org_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL REFERENCES organizations(org_id),
    username TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    salt TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'viewer',
    created_at TEXT NOT NULL,
    last_login TEXT
);
CREATE TABLE IF NOT EXISTS api_keys (
    key_hash TEXT PRIMARY KEY,
    key_prefix TEXT NOT NULL,
    org_id TEXT NOT NULL REFERENCES organizations(org_id),
    user_id TEXT NOT NULL REFERENCES users(user_id),
    name TEXT NOT NULL,
    permissions TEXT,
    created_at TEXT NOT NULL,
    last_used TEXT,
    revoked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    org_id TEXT,
    user_id TEXT,
    username TEXT,
    action TEXT NOT NULL,
    resource TEXT,
    detail TEXT,
    ip TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_log(action);
CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys(key_prefix);
)SQL";

// enterprise.db holds password and key hashes: a new file is private, and
// SQLite's log files copy its mode. The folder itself is never created here.
fs::path prepare_file(const fs::path& data_dir) {
  // A restore cut short is undone before the store reads anything.
  finish_interrupted_restore(data_dir);
  // Builds the store's path before anything opens it; the descriptor below exists only to create
  // the file, and is closed at once.
  fs::path path = data_dir / std::string(ENTERPRISE_DB_FILE);
  // The 0600 mode applies only when O_CREAT makes the file, so a new store starts private and an
  // existing file keeps its mode; O_CLOEXEC keeps the descriptor out of any child started
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is read straight into the error code, before any other call can overwrite it.
    throw fs::filesystem_error("cannot open enterprise database", path,
                               std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  return path;
}

// A blank password is none: it would open the account to anyone.
std::string bootstrap_password(const std::optional<std::string>& given) {
  // Each source counts only when it is not blank once stripped, but is returned unstripped: "  "
  // falls through to the environment, while " pw " keeps its spaces as part of the password.
  if (given && !strip(*given).empty()) return *given;
  auto from_env = env_var("ZIRN_ADMIN_PASSWORD");
  if (from_env && !strip(*from_env).empty()) return *from_env;
  return std::string(DEFAULT_ADMIN_PASSWORD);
}

// Only the flag is set; every other field keeps its default, so callers must check the flag before
// reading ids or the key.
BootstrapResult already_bootstrapped() {
  BootstrapResult result;
  result.already_bootstrapped = true;
  return result;
}

}  // namespace

std::optional<std::string> enterprise_schema_problem(Database& db) {
  try {
    // A fresh in-memory database holding exactly SCHEMA is the reference that `db` is compared
    // against.
    Database reference(":memory:");
    reference.exec(SCHEMA);
    // Triggers and views run on the statements below: none may be foreign.
    if (auto foreign = foreign_code(db, reference)) return foreign;
    {
      // The schema is completed inside a transaction before the comparison, so `db` changes even
      // when a difference is then reported.
      Transaction tx(db);
      db.exec(SCHEMA);
      tx.commit();
    }
    // Yields nullopt when the completed schema matches the reference.
    return schema_difference(db, reference);
  } catch (const SqliteError& error) {
    // A SqliteError from either exec becomes the returned message instead of propagating.
    return std::string("its schema can't be completed (") + error.what() + ")";
  }
}

bool is_valid_org_id(std::string_view org_id) {
  // Example: "org-1" passes; "", a 65-character id and "org.1" fail. The ranges are plain ASCII,
  // so the result does not depend on the locale.
  if (org_id.empty() || org_id.size() > 64) return false;
  for (char c : org_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

EnterpriseDB::EnterpriseDB(const fs::path& data_dir)
    : data_dir_(data_dir.string()), db_(prepare_file(data_dir)), reader_(db_.path()) {
  {
    std::lock_guard lock(mutex_);
    // WAL lets the reader connection see committed data while the writer commits.
    db_.exec("PRAGMA journal_mode=WAL");
    // Commits reach the log without waiting for the disk: a crash keeps the
    // file consistent and may lose the last moments of audit rows.
    db_.exec("PRAGMA synchronous=NORMAL");
    // foreign_keys is a per-connection setting, so it is turned on for the writer.
    db_.exec("PRAGMA foreign_keys=ON");
    {
      Transaction tx(db_);
      db_.exec(SCHEMA);
      tx.commit();
    }
    // Statements are prepared only after the schema exists, since they name its tables.
    prepare_statements_locked();
    bootstrapped_ = has_any_user_locked();
    recount_audit_locked();
  }
  // The checkpointer and the audit thread start last and outside the lock, once every field they
  // use is ready.
  checkpointer_ = std::make_unique<WalCheckpointer>(db_);
  audit_thread_ = start_thread("zirn-audit", [this] { audit_loop(); });
}

EnterpriseDB::~EnterpriseDB() {
  {
    // stopping_ is set under queue_mutex_ so the audit loop cannot miss it between checking and
    // waiting; join then waits for the loop to end.
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  if (audit_thread_.joinable()) audit_thread_.join();
}

void EnterpriseDB::prepare_statements_locked() {
  // emplace replaces any earlier statement; replace_from relies on this to drop statements
  // compiled before the database was swapped.
  key_stamp_.emplace(db_.prepare("UPDATE api_keys SET last_used = ? WHERE key_hash = ?"));
  login_stamp_.emplace(db_.prepare("UPDATE users SET last_login = ? WHERE user_id = ?"));
  audit_insert_.emplace(db_.prepare(
      "INSERT INTO audit_log (timestamp, org_id, user_id, username, action, resource, detail, ip) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  // The reader's statements are rebuilt under reader_mutex_ too, taken here after mutex_.
  std::lock_guard reader(reader_mutex_);
  key_lookup_.emplace(reader_.prepare(
      "SELECT k.key_hash, k.org_id, k.user_id, k.revoked, u.username, u.role "
      "FROM api_keys k JOIN users u ON k.user_id = u.user_id WHERE k.key_hash = ?"));
  user_lookup_.emplace(reader_.prepare("SELECT user_id, org_id, username, role FROM users WHERE user_id = ?"));
}

bool EnterpriseDB::bootstrapped() const {
  std::lock_guard lock(mutex_);
  return bootstrapped_;
}

bool EnterpriseDB::has_any_user_locked() {
  // One row of any kind is enough, hence LIMIT 1.
  Statement st = db_.prepare("SELECT 1 FROM users LIMIT 1");
  return st.step();
}

std::int64_t EnterpriseDB::count_locked(std::string_view sql) {
  Statement st = db_.prepare(sql);
  // An empty result counts as 0.
  return st.step() ? st.column_int(0) : 0;
}

BootstrapResult EnterpriseDB::bootstrap(const std::optional<std::string>& admin_password) {
  // A cheap check that skips hashing when a user already exists; it is repeated under the lock
  // below, because another call may bootstrap in between.
  if (bootstrapped()) return already_bootstrapped();
  // Hashed before the lock: PBKDF2 takes a tenth of a second.
  const auto [hash, salt] = hash_password(bootstrap_password(admin_password));
  const std::string api_key = make_api_key(DEFAULT_ORG);
  BootstrapResult result;
  result.org_id = std::string(DEFAULT_ORG);
  result.user_id = make_user_id();
  result.username = "admin";
  result.api_key = api_key;
  result.key_prefix = key_prefix(api_key);
  std::lock_guard lock(mutex_);
  // Checking the table as well as the flag catches users that arrived while the flag was still
  // false.
  if (bootstrapped_ || has_any_user_locked()) {
    bootstrapped_ = true;
    return already_bootstrapped();
  }
  const std::string now = utc_now_iso();
  Transaction tx(db_);
  // INSERT OR IGNORE keeps an organisation row that already exists without users.
  db_.prepare("INSERT OR IGNORE INTO organizations (org_id, name, created_at) VALUES (?, ?, ?)")
      .bind(1, DEFAULT_ORG)
      .bind(2, "Default Organization")
      .bind(3, now)
      .run();
  db_.prepare(
         "INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind(1, result.user_id)
      .bind(2, DEFAULT_ORG)
      .bind(3, result.username)
      .bind(4, hash)
      .bind(5, salt)
      .bind(6, "admin")
      .bind(7, now)
      .run();
  // Only the key's hash is stored; the plain key leaves solely in the returned result.
  db_.prepare(
         "INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, created_at) VALUES (?, ?, ?, ?, ?, ?)")
      .bind(1, hash_api_key(api_key))
      .bind(2, result.key_prefix)
      .bind(3, DEFAULT_ORG)
      .bind(4, result.user_id)
      .bind(5, "bootstrap")
      .bind(6, now)
      .run();
  // The flag is set only after the commit succeeds, so a throw above leaves it false.
  tx.commit();
  bootstrapped_ = true;
  return result;
}

bool EnterpriseDB::replace_default_admin_password(const std::string& password) {
  // A blank password is refused before any hashing.
  if (strip(password).empty()) return false;
  std::string old_hash;
  std::string old_salt;
  {
    std::lock_guard lock(mutex_);
    // The stored hash is read under the lock, which is released before the slow check.
    Statement st = db_.prepare("SELECT password_hash, salt FROM users WHERE username = 'admin'");
    if (!st.step()) return false;
    old_hash = st.column_text(0);
    old_salt = st.column_text(1);
  }
  if (!verify_password(DEFAULT_ADMIN_PASSWORD, old_hash, old_salt)) return false;
  const auto [hash, salt] = hash_password(password);
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // Only the hash just checked is replaced: a password set meanwhile stays.
  db_.prepare("UPDATE users SET password_hash = ?, salt = ? WHERE username = 'admin' AND password_hash = ?")
      .bind(1, hash)
      .bind(2, salt)
      .bind(3, old_hash)
      .run();
  // Zero changes means the hash changed after it was checked, so nothing is replaced and false is
  // returned.
  const bool replaced = db_.changes() > 0;
  tx.commit();
  return replaced;
}

std::optional<UserInfo> EnterpriseDB::authenticate_key(std::string_view api_key) {
  // Keys are looked up by their hash, never by the plain key.
  const std::string hash = hash_api_key(api_key);
  std::optional<UserInfo> user;
  {
    std::lock_guard lock(reader_mutex_);
    Statement& lookup = *key_lookup_;
    // Resetting before binding clears any earlier run, and resetting after releases the read so no
    // snapshot stays open on the reader.
    lookup.reset();
    lookup.bind(1, hash);
    // Column 3 is revoked; any non-zero value refuses the key.
    if (lookup.step() && lookup.column_int(3) == 0) {
      user = UserInfo{lookup.column_text(2), lookup.column_text(1), lookup.column_text(4), lookup.column_text(5)};
    }
    lookup.reset();
  }
  if (!user) return std::nullopt;
  {
    std::lock_guard lock(queue_mutex_);
    // Keyed by hash, so uses before the next flush collapse into one stamp with the latest time.
    queued_stamps_[hash] = utc_now_iso();
  }
  queue_ready_.notify_one();
  return user;
}

std::optional<UserInfo> EnterpriseDB::authenticate_password(std::string_view username, std::string_view password) {
  struct Stored {
    UserInfo user;
    std::string hash;
    std::string salt;
  };
  std::optional<Stored> stored;
  {
    // Runs on the writer connection under mutex_, not on the reader.
    std::lock_guard lock(mutex_);
    Statement st = db_.prepare("SELECT user_id, org_id, password_hash, salt, role FROM users WHERE username = ?");
    st.bind(1, username);
    if (st.step()) {
      stored = Stored{{st.column_text(0), st.column_text(1), std::string(username), st.column_text(4)},
                      st.column_text(2),
                      st.column_text(3)};
    }
  }
  if (!stored) {
    // An unknown name still pays for one hash, so its timing matches a wrong password.
    verify_dummy_password(password);
    return std::nullopt;
  }
  // A wrong password queues no stamp.
  if (!verify_password(password, stored->hash, stored->salt)) return std::nullopt;
  {
    std::lock_guard lock(queue_mutex_);
    // Only the latest login time per user is kept until the audit thread writes it.
    queued_logins_[stored->user.user_id] = utc_now_iso();
  }
  queue_ready_.notify_one();
  return stored->user;
}

std::optional<UserInfo> EnterpriseDB::find_user(std::string_view user_id) {
  std::lock_guard lock(reader_mutex_);
  Statement& lookup = *user_lookup_;
  // Same reset-before-and-after pattern as the key lookup.
  lookup.reset();
  lookup.bind(1, user_id);
  std::optional<UserInfo> user;
  if (lookup.step()) {
    user = UserInfo{lookup.column_text(0), lookup.column_text(1), lookup.column_text(2), lookup.column_text(3)};
  }
  lookup.reset();
  return user;
}

}  // namespace zirn::enterprise
