#pragma once
// EnterpriseDB: the store of organisations, users, API keys and the audit
// log, in enterprise.db of the data folder. One per server process.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the writer connection and the cached state; each operation runs as
// one transaction under it (BEGIN IMMEDIATE ... COMMIT, rolled back when it
// throws), so no operation commits another's statements. Password hashing
// runs outside the lock.
//
// The per-request work stays off the writer: key and user lookups read on a
// connection of their own, and audit rows and key "last used" stamps are
// queued and committed in batches by the "zirn-audit" thread (in order,
// stamped when they were logged). Every read of the log or the keys, and
// every snapshot, commits the queue first, so callers see what they logged.
// No audited event goes unrecorded: the queue has no bound, and rows that a
// caller's cap leaves unwritten or a failed write loses are counted and
// written as "audit_dropped" rows (see audit_drops.h) DROP_REPORT_SECONDS
// after the first of them, or before the next read of the log.
// WAL checkpoints run on a thread of their own, off every commit.
//
// Errors: bad input (a role off the ladder, a duplicate, an organisation id
// of the wrong form, key permissions, the last admin) throws
// std::invalid_argument with the message the admin API answers with 400;
// other database failures throw SqliteError.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "corpus_keeper/wal_checkpointer.h"
#include "enterprise/audit_drops.h"
#include "enterprise/credentials.h"
#include "enterprise/records.h"

namespace zirn::enterprise {

inline constexpr std::string_view ENTERPRISE_DB_FILE = "enterprise.db";
inline constexpr std::string_view DEFAULT_ORG = "default";
inline constexpr std::string_view DEFAULT_ADMIN_PASSWORD = "kelpo";
// Counts of unwritten audit rows reach the log this long after the first
// of them (or before the next read of it), so a flood of junk adds few
// rows of its own.
inline constexpr double DROP_REPORT_SECONDS = 10;
// The audit actions of requests without a login: refused for want of one,
// and login attempts (a failed one names no user).
inline constexpr std::string_view UNAUTHORIZED_ACTION = "unauthorized";
inline constexpr std::string_view LOGIN_ACTION = "login";
// What one audit row stores of each text: a user name as given (anyone may
// send one to the login route) and every other text, in code points. A cut
// text ends in "…".
inline constexpr std::size_t AUDIT_NAME_MAX_CODE_POINTS = 256;
inline constexpr std::size_t AUDIT_TEXT_MAX_CODE_POINTS = 2048;
// Rows of requests without a login (action UNAUTHORIZED_ACTION) and of
// failed logins (LOGIN_ACTION, no user), each with the rows that count
// those of them left unwritten (AUDIT_DROPPED_ACTION naming the action, no
// user), keep to this share of the log;
// when the log is full they go first, so they never push out the rows of
// signed-in callers or of logins.
inline constexpr std::size_t AUDIT_SHARE_WITHOUT_LOGIN = 25000;

// A call names a user or organisation that does not exist; the message
// names the argument (the admin API answers 422 with it).
class UnknownReference : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `db` can't be taken up as enterprise.db, or nullopt when it can: it
// holds no trigger or view the store doesn't make; the schema is completed
// on it as the store does on opening (so the database changes), and then
// holds exactly the store's tables, columns and indexes (schema_difference
// in sqlite_schema.h). REQUIRES: no transaction open on `db`. Never throws.
std::optional<std::string> enterprise_schema_problem(Database& db);

// An organisation id: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_org_id(std::string_view org_id);

class EnterpriseDB {
 public:
  // Opens (creating when missing, mode 0600) enterprise.db in `data_dir`,
  // which must exist: nothing creates it here. WAL journal, foreign keys on,
  // schema created when missing. Throws SqliteError or
  // std::filesystem::filesystem_error.
  explicit EnterpriseDB(const std::filesystem::path& data_dir);
  // Commits what is queued, then stops the audit thread.
  ~EnterpriseDB();
  EnterpriseDB(const EnterpriseDB&) = delete;
  EnterpriseDB& operator=(const EnterpriseDB&) = delete;

  const std::string& data_dir() const { return data_dir_; }
  // True once at least one user exists.
  bool bootstrapped() const;

  // ---- first run -------------------------------------------------------------
  // Creates the organisation "default", the user "admin" (role admin) and
  // its first API key, in one transaction, unless a user exists already
  // (then {already_bootstrapped}). The password: `admin_password` when
  // not blank, else $ZIRN_ADMIN_PASSWORD when not blank, else "kelpo".
  // Idempotent under the store's lock: two racing calls bootstrap once.
  BootstrapResult bootstrap(const std::optional<std::string>& admin_password = std::nullopt);

  // Gives the user "admin" `password` when it still has the built-in
  // default; false (nothing changed) otherwise. Hashes twice: ~0.2 s.
  bool replace_default_admin_password(const std::string& password);

  // ---- authentication --------------------------------------------------------
  // The caller of an active key (with its user's current role), stamping
  // the key's last_used; nullopt for an unknown or revoked key.
  std::optional<UserInfo> authenticate_key(std::string_view api_key);
  // The user of a name and password, stamping last_login (queued, as key
  // stamps are, so a login writes nothing itself); nullopt for an unknown
  // name or a wrong password (an unknown name costs the same time).
  std::optional<UserInfo> authenticate_password(std::string_view username, std::string_view password);
  // The current record of a user (for callers holding an older copy).
  std::optional<UserInfo> find_user(std::string_view user_id);

  // ---- accounts --------------------------------------------------------------
  OrgRecord create_org(const std::string& org_id, const std::string& name);
  std::vector<OrgRecord> list_orgs();
  // The name is stored trimmed; throws std::invalid_argument for a name
  // username_problem refuses once trimmed, or a blank password.
  CreatedUser create_user(const std::string& username, const std::string& password,
                          const std::string& role = "viewer", const std::string& org_id = std::string(DEFAULT_ORG));
  // All users; only those of `org_id` when it is given and not empty.
  std::vector<UserRecord> list_users(const std::optional<std::string>& org_id = std::nullopt);
  // False when no user has `user_id`. Refuses to demote the last admin.
  bool update_user_role(const std::string& user_id, const std::string& role);
  // Revokes and removes the user's keys, then the user. False when no user
  // has `user_id`. Refuses to delete the last admin.
  bool delete_user(const std::string& user_id);
  // Throws std::invalid_argument for non-empty `permissions` (nothing
  // enforces them), UnknownReference when the user or organisation is
  // unknown (nothing is written).
  CreatedApiKey create_api_key(const std::string& user_id, const std::string& name,
                               const std::string& org_id = std::string(DEFAULT_ORG),
                               const std::optional<std::vector<std::string>>& permissions = std::nullopt);
  std::vector<ApiKeyRecord> list_api_keys(const std::optional<std::string>& org_id = std::nullopt);
  // Revokes every key with `key_prefix`; false when none has it.
  bool revoke_api_key(const std::string& key_prefix);

  // ---- audit -------------------------------------------------------------------
  // Queues one row, stamped now, its texts cut to AUDIT_NAME_MAX_CODE_POINTS
  // (the user name) and AUDIT_TEXT_MAX_CODE_POINTS (invalid UTF-8 repaired);
  // it is committed (and the log pruned to AUDIT_MAX_ENTRIES rows) within
  // moments, before any read of the log. The prune first keeps rows without
  // a login to their shares (AUDIT_SHARE_WITHOUT_LOGIN), then takes the
  // oldest rows: rows without a login, then failed logins, then the others,
  // an admin's changes (is_admin_change) last.
  void log_audit(const AuditRecord& record);
  // Counts the row `record` instead of writing it (the caller caps rows per
  // address, or per signed-in caller when `record.user_id` is set); the
  // counts are written as audit_dropped rows.
  void count_unwritten_audit(const AuditRecord& record);
  // Commits the queued audit rows, the counts of unwritten rows, key and
  // login stamps now. Throws SqliteError (the queued rows are then counted as
  // lost, with a console line, and the count written with a later batch).
  void flush();
  // Keeps the queued audit rows and stamps queued (no flush writes
  // them) until release_audit(), which wakes the writer: a restore's take-up
  // replaces the store, and a row written meanwhile would be lost by an undo.
  void hold_audit();
  void release_audit();
  // Newest first; empty filters filter nothing; SQLite's LIMIT/OFFSET rules
  // (a negative limit = no limit).
  std::vector<AuditEntry> query_audit(const std::optional<std::string>& action = std::nullopt,
                                      const std::optional<std::string>& username = std::nullopt,
                                      std::int64_t limit = 50, std::int64_t offset = 0);
  EnterpriseStats get_enterprise_stats();

  // ---- backup and restore --------------------------------------------------------
  // Writes a consistent copy of the whole database to `file` (online backup
  // of the live connection under the store's lock).
  void snapshot_to(const std::filesystem::path& file);
  // Replaces the whole database with the one in `file` through the live
  // connection (online backup), then recounts the audit rows and recomputes
  // bootstrapped(). REQUIRES: `file` validated (see backup.h).
  void replace_from(const std::filesystem::path& file);

 private:
  void prepare_statements_locked();
  bool has_any_user_locked();            // REQUIRES: mutex_ held
  std::int64_t count_locked(std::string_view sql);
  void prune_audit_locked();             // REQUIRES: mutex_ held, a transaction open
  // Deletes up to `limit` of the oldest rows matching any of `kinds` (SQL
  // conditions); returns how many.
  std::int64_t delete_oldest_audit_locked(const std::vector<std::string>& kinds, std::int64_t limit);
  void recount_audit_locked();           // REQUIRES: mutex_ held
  // REQUIRES: mutex_ held, a transaction open. Throws std::invalid_argument
  // when the change would leave no admin.
  void keep_an_admin_locked(const std::string& user_id, std::string_view action);

  struct QueuedAudit {
    std::string timestamp;
    AuditRecord record;
  };
  // Whether a flush writes the counts of unwritten rows: always before the
  // log is read, else once they are DROP_REPORT_SECONDS old.
  enum class DropReport : bool { when_due, now };
  void flush_locked(DropReport report = DropReport::now);  // REQUIRES: mutex_ held
  void insert_audit_locked(const std::string& timestamp, const AuditRecord& record);
  double drops_due_in_locked(double now) const;  // seconds; REQUIRES: queue_mutex_ held
  void audit_loop();

  std::string data_dir_;
  mutable std::mutex mutex_;    // the writer; lock order: mutex_ -> queue_mutex_
  Database db_;                 // GUARDED_BY(mutex_)
  bool bootstrapped_ = false;   // GUARDED_BY(mutex_)
  // Rows in audit_log, kept in memory so that a batch with nothing to prune
  // costs no count.
  struct AuditCounts {
    std::int64_t all = 0;
    std::int64_t without_login = 0;  // action UNAUTHORIZED_ACTION, and the counts of those unwritten
    std::int64_t failed_logins = 0;  // action LOGIN_ACTION, no user, and the counts of those unwritten
  };
  AuditCounts audit_counts_;    // GUARDED_BY(mutex_)
  std::optional<Statement> key_stamp_;     // GUARDED_BY(mutex_)
  std::optional<Statement> login_stamp_;   // GUARDED_BY(mutex_)
  std::optional<Statement> audit_insert_;  // GUARDED_BY(mutex_)

  std::mutex reader_mutex_;
  Database reader_;                        // GUARDED_BY(reader_mutex_): lookups of every request
  std::optional<Statement> key_lookup_;    // GUARDED_BY(reader_mutex_)
  std::optional<Statement> user_lookup_;   // GUARDED_BY(reader_mutex_)

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::vector<QueuedAudit> queued_rows_;                        // GUARDED_BY(queue_mutex_)
  std::unordered_map<std::string, std::string> queued_stamps_;  // GUARDED_BY(queue_mutex_): key hash -> time
  std::unordered_map<std::string, std::string> queued_logins_;  // GUARDED_BY(queue_mutex_): user id -> time
  AuditDrops drops_;                                            // GUARDED_BY(queue_mutex_)
  bool stopping_ = false;                                       // GUARDED_BY(queue_mutex_)
  bool audit_held_ = false;                                     // GUARDED_BY(queue_mutex_)
  double drops_since_ = 0.0;  // GUARDED_BY(queue_mutex_): epoch seconds of the first count not yet written

  std::unique_ptr<WalCheckpointer> checkpointer_;  // after db_: stops before it closes
  std::thread audit_thread_;
};

}  // namespace zirn::enterprise
