// EnterpriseDB: the audit log and the enterprise counts.
#include <algorithm>
#include <chrono>

#include "common/clock.h"
#include "common/console.h"
#include "common/text.h"
#include "enterprise/enterprise_db.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {

namespace {

// The outcome rows (detail "status=...") of admin changes, as the request
// layer writes them (action "METHOD PATH"): what is_admin_change says of
// their method and path, as an SQL condition on the stored texts.
std::string admin_change_condition() {
  std::string paths;
  for (std::string_view method : WRITING_METHODS) {
    if (!paths.empty()) paths += " OR ";
    paths += "action GLOB '" + std::string(method) + " /admin*'";
  }
  for (const RoutePermission& row : ROUTE_PERMISSIONS) {
    if (row.min_role != "admin" || !is_admin_change(row.method, row.path)) continue;
    paths += " OR action = '" + std::string(row.method) + " " + std::string(row.path) + "'";
  }
  return "detail GLOB 'status=*' AND action != 'POST /admin/logout' AND (" + paths + ")";
}

// The rows of requests without a login and of failed logins, as SQL
// conditions and as tests of a record (the two must agree): the rows
// themselves, and the rows counting those of them left unwritten (which
// stand for more of the same, so they fall in the same share). Each
// condition walks the action index in id order.
std::string counted_rows_of(std::string_view action) {
  return "action = '" + std::string(AUDIT_DROPPED_ACTION) + "' AND resource = '" + std::string(action) +
         "' AND IFNULL(user_id, '') = ''";
}
const std::vector<std::string> WITHOUT_LOGIN_KINDS = {"action = '" + std::string(UNAUTHORIZED_ACTION) + "'",
                                                      counted_rows_of(UNAUTHORIZED_ACTION)};
const std::vector<std::string> FAILED_LOGIN_KINDS = {
    "action = '" + std::string(LOGIN_ACTION) + "' AND IFNULL(user_id, '') = ''", counted_rows_of(LOGIN_ACTION)};

bool counts_unwritten(const AuditRecord& record, std::string_view action) {
  return record.action == AUDIT_DROPPED_ACTION && record.resource == action && record.user_id.empty();
}
bool is_without_login(const AuditRecord& record) {
  return record.action == UNAUTHORIZED_ACTION || counts_unwritten(record, UNAUTHORIZED_ACTION);
}
bool is_failed_login(const AuditRecord& record) {
  return (record.action == LOGIN_ACTION && record.user_id.empty()) || counts_unwritten(record, LOGIN_ACTION);
}

std::string any_of(const std::vector<std::string>& kinds) {
  std::string condition;
  for (const std::string& kind : kinds) condition += (condition.empty() ? "(" : " OR (") + kind + ")";
  return condition;
}

// At most `max_code_points` of `text`, valid UTF-8; a cut ends in "…".
std::string bounded_text(std::string_view text, std::size_t max_code_points) {
  // No code point takes more than four bytes: nothing beyond these is kept.
  const std::string head = repair_utf8(text.substr(0, std::min(text.size(), 4 * max_code_points + 4)));
  if (code_point_count(head) <= max_code_points) return head;
  return cut_code_points(head, max_code_points - 1) + "…";
}

AuditRecord bounded_record(const AuditRecord& record) {
  AuditRecord bounded;
  bounded.action = bounded_text(record.action, AUDIT_TEXT_MAX_CODE_POINTS);
  bounded.resource = bounded_text(record.resource, AUDIT_TEXT_MAX_CODE_POINTS);
  bounded.detail = bounded_text(record.detail, AUDIT_TEXT_MAX_CODE_POINTS);
  bounded.org_id = bounded_text(record.org_id, AUDIT_TEXT_MAX_CODE_POINTS);
  bounded.user_id = bounded_text(record.user_id, AUDIT_TEXT_MAX_CODE_POINTS);
  bounded.username = bounded_text(record.username, AUDIT_NAME_MAX_CODE_POINTS);
  bounded.ip = bounded_text(record.ip, AUDIT_TEXT_MAX_CODE_POINTS);
  return bounded;
}

}  // namespace

void EnterpriseDB::log_audit(const AuditRecord& record) {
  QueuedAudit queued{utc_now_iso(), bounded_record(record)};
  {
    std::lock_guard lock(queue_mutex_);
    queued_rows_.push_back(std::move(queued));
  }
  queue_ready_.notify_one();
}

void EnterpriseDB::count_unwritten_audit(const AuditRecord& given) {
  const AuditRecord record = bounded_record(given);
  bool first = false;
  {
    std::lock_guard lock(queue_mutex_);
    first = drops_.empty();
    if (first) drops_since_ = now_epoch_seconds();
    if (record.user_id.empty()) {
      drops_.count_capped(record.action, record.ip);
    } else {
      drops_.count_caller(record);
    }
  }
  if (first) queue_ready_.notify_one();  // the audit thread times the report
}

// REQUIRES: queue_mutex_ held.
double EnterpriseDB::drops_due_in_locked(double now) const {
  return drops_since_ + DROP_REPORT_SECONDS - now;
}

void EnterpriseDB::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void EnterpriseDB::hold_audit() {
  std::lock_guard queue(queue_mutex_);
  audit_held_ = true;
}

void EnterpriseDB::release_audit() {
  {
    std::lock_guard queue(queue_mutex_);
    audit_held_ = false;
  }
  queue_ready_.notify_all();
}

// Takes the queue under the writer's lock, so batches commit in the order
// they were logged whoever flushes them.
void EnterpriseDB::flush_locked(DropReport report) {
  std::vector<QueuedAudit> rows;
  std::unordered_map<std::string, std::string> stamps;
  std::unordered_map<std::string, std::string> logins;
  AuditDrops drops;
  {
    std::lock_guard queue(queue_mutex_);
    if (audit_held_) return;
    rows.swap(queued_rows_);
    stamps.swap(queued_stamps_);
    logins.swap(queued_logins_);
    if (report == DropReport::now || drops_due_in_locked(now_epoch_seconds()) <= 0) std::swap(drops, drops_);
  }
  if (rows.empty() && stamps.empty() && logins.empty() && drops.empty()) return;
  const std::vector<AuditRecord> drop_rows = drops.rows();
  const std::string timestamp = utc_now_iso();
  try {
    Transaction tx(db_);
    Statement& insert = *audit_insert_;
    for (const QueuedAudit& queued : rows) insert_audit_locked(queued.timestamp, queued.record);
    for (const AuditRecord& record : drop_rows) insert_audit_locked(timestamp, bounded_record(record));
    insert.reset();
    Statement& stamp = *key_stamp_;
    for (const auto& [hash, when] : stamps) {
      stamp.reset();
      stamp.bind(1, when).bind(2, hash).run();
    }
    stamp.reset();
    Statement& login = *login_stamp_;
    for (const auto& [user_id, when] : logins) {
      login.reset();
      login.bind(1, when).bind(2, user_id).run();
    }
    login.reset();
    prune_audit_locked();
    tx.commit();
  } catch (const std::exception& error) {
    recount_audit_locked();
    {
      std::lock_guard queue(queue_mutex_);
      if (drops_.empty()) drops_since_ = now_epoch_seconds();
      drops_.merge(drops);
      drops_.count_lost(rows.size(), error.what());
    }
    console_error("  [AUDIT] " + std::to_string(rows.size() + drop_rows.size()) +
                  " audit rows could not be written (they are counted): " + error.what());
    throw;
  }
}

// REQUIRES: mutex_ held, a transaction open. Counts the row.
void EnterpriseDB::insert_audit_locked(const std::string& timestamp, const AuditRecord& record) {
  Statement& insert = *audit_insert_;
  insert.reset();
  insert.bind(1, timestamp)
      .bind(2, record.org_id)
      .bind(3, record.user_id)
      .bind(4, record.username)
      .bind(5, record.action)
      .bind(6, record.resource)
      .bind(7, record.detail)
      .bind(8, record.ip)
      .run();
  ++audit_counts_.all;
  if (is_without_login(record)) ++audit_counts_.without_login;
  if (is_failed_login(record)) ++audit_counts_.failed_logins;
}

void EnterpriseDB::recount_audit_locked() {
  Statement st = db_.prepare("SELECT COUNT(*), TOTAL(" + any_of(WITHOUT_LOGIN_KINDS) + "), TOTAL(" +
                             any_of(FAILED_LOGIN_KINDS) + ") FROM audit_log");
  st.step();
  audit_counts_.all = st.column_int(0);
  audit_counts_.without_login = static_cast<std::int64_t>(st.column_double(1));
  audit_counts_.failed_logins = static_cast<std::int64_t>(st.column_double(2));
}

void EnterpriseDB::audit_loop() {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock queue(queue_mutex_);
      auto has_work = [this] {
        return stopping_ || !queued_rows_.empty() || !queued_stamps_.empty() || !queued_logins_.empty();
      };
      if (audit_held_) {
        queue_ready_.wait(queue, [this] { return stopping_ || !audit_held_; });
      } else if (drops_.empty()) {
        queue_ready_.wait(queue, [&] { return has_work() || !drops_.empty(); });
      } else {
        // Counts wait for their report time unless other work comes first.
        const double due_in = std::max(0.0, drops_due_in_locked(now_epoch_seconds()));
        queue_ready_.wait_for(queue, std::chrono::duration<double>(due_in), has_work);
      }
      stopping = stopping_;
    }
    try {
      std::lock_guard lock(mutex_);
      flush_locked(stopping ? DropReport::now : DropReport::when_due);
    } catch (...) {
      // Reported and counted by flush_locked; the next rows are tried afresh.
    }
    if (stopping) return;
  }
}

std::int64_t EnterpriseDB::delete_oldest_audit_locked(const std::vector<std::string>& kinds, std::int64_t limit) {
  if (limit <= 0) return 0;
  // The oldest of each kind by its own index walk, then the oldest of those:
  // no kind's rows are all gathered and sorted.
  std::string oldest;
  for (const std::string& kind : kinds) {
    if (!oldest.empty()) oldest += " UNION ALL ";
    oldest += "SELECT id FROM (SELECT id FROM audit_log WHERE " + kind + " ORDER BY id ASC LIMIT ?1)";
  }
  db_.prepare("DELETE FROM audit_log WHERE id IN (" + oldest + " ORDER BY id ASC LIMIT ?1)").bind(1, limit).run();
  const std::int64_t deleted = db_.changes();
  audit_counts_.all -= deleted;
  return deleted;
}

// Keeps rows without a login and failed logins each to their share, and the
// whole log to AUDIT_MAX_ENTRIES rows: the oldest go, those without a login
// first, then failed logins, then the others, an admin's changes only when
// nothing else is left to go. So a flood of junk from any number of
// addresses pushes out neither signed-in callers' rows nor logins, and no
// flood pushes out the admin's changes. The counts are kept in memory, so
// the common case (nothing to prune) costs no query, and a prune walks only
// the oldest rows (by the action index or the primary key).
void EnterpriseDB::prune_audit_locked() {
  const auto share = static_cast<std::int64_t>(AUDIT_SHARE_WITHOUT_LOGIN);
  audit_counts_.without_login -=
      delete_oldest_audit_locked(WITHOUT_LOGIN_KINDS, audit_counts_.without_login - share);
  audit_counts_.failed_logins -=
      delete_oldest_audit_locked(FAILED_LOGIN_KINDS, audit_counts_.failed_logins - share);
  const auto max_rows = static_cast<std::int64_t>(AUDIT_MAX_ENTRIES);
  if (audit_counts_.all <= max_rows) return;
  audit_counts_.without_login -= delete_oldest_audit_locked(WITHOUT_LOGIN_KINDS, audit_counts_.all - max_rows);
  audit_counts_.failed_logins -= delete_oldest_audit_locked(FAILED_LOGIN_KINDS, audit_counts_.all - max_rows);
  static const std::string not_admin_change = "NOT (" + admin_change_condition() + ")";
  delete_oldest_audit_locked({not_admin_change}, audit_counts_.all - max_rows);
  delete_oldest_audit_locked({"1"}, audit_counts_.all - max_rows);
}

std::vector<AuditEntry> EnterpriseDB::query_audit(const std::optional<std::string>& action,
                                                  const std::optional<std::string>& username, std::int64_t limit,
                                                  std::int64_t offset) {
  std::string sql = "SELECT timestamp, org_id, user_id, username, action, resource, detail, ip FROM audit_log";
  std::vector<std::string> values;
  std::vector<std::string> conditions;
  if (action && !action->empty()) {
    conditions.push_back("action = ?");
    values.push_back(*action);
  }
  if (username && !username->empty()) {
    conditions.push_back("username = ?");
    values.push_back(*username);
  }
  for (std::size_t idx = 0; idx < conditions.size(); ++idx) sql += (idx == 0 ? " WHERE " : " AND ") + conditions[idx];
  sql += " ORDER BY id DESC LIMIT ? OFFSET ?";

  std::lock_guard lock(mutex_);
  flush_locked();
  Statement st = db_.prepare(sql);
  int param = 1;
  for (const std::string& value : values) st.bind(param++, value);
  st.bind(param, limit);
  st.bind(param + 1, offset);
  std::vector<AuditEntry> entries;
  while (st.step()) {
    entries.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                       st.column_text(4), st.column_text(5), st.column_text(6), st.column_text(7)});
  }
  return entries;
}

EnterpriseStats EnterpriseDB::get_enterprise_stats() {
  std::lock_guard lock(mutex_);
  flush_locked();
  EnterpriseStats stats;
  stats.users = count_locked("SELECT COUNT(*) FROM users");
  stats.active_api_keys = count_locked("SELECT COUNT(*) FROM api_keys WHERE revoked = 0");
  stats.organizations = count_locked("SELECT COUNT(*) FROM organizations");
  stats.audit_entries = count_locked("SELECT COUNT(*) FROM audit_log");
  return stats;
}

}  // namespace zirn::enterprise
