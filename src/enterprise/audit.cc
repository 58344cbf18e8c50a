// EnterpriseDB: the audit log and the enterprise counts.
#include "common/clock.h"
#include "common/console.h"
#include "enterprise/enterprise_db.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {

void EnterpriseDB::log_audit(const AuditRecord& record) {
  QueuedAudit queued{utc_now_iso(), record};
  {
    std::lock_guard lock(queue_mutex_);
    queued_rows_.push_back(std::move(queued));
  }
  queue_ready_.notify_one();
}

void EnterpriseDB::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

// Takes the queue under the writer's lock, so batches commit in the order
// they were logged whoever flushes them.
void EnterpriseDB::flush_locked() {
  std::vector<QueuedAudit> rows;
  std::unordered_map<std::string, std::string> stamps;
  {
    std::lock_guard queue(queue_mutex_);
    rows.swap(queued_rows_);
    stamps.swap(queued_stamps_);
  }
  if (rows.empty() && stamps.empty()) return;
  try {
    Transaction tx(db_);
    Statement& insert = *audit_insert_;
    for (const QueuedAudit& queued : rows) {
      const AuditRecord& record = queued.record;
      insert.reset();
      insert.bind(1, queued.timestamp)
          .bind(2, record.org_id)
          .bind(3, record.user_id)
          .bind(4, record.username)
          .bind(5, record.action)
          .bind(6, record.resource)
          .bind(7, record.detail)
          .bind(8, record.ip)
          .run();
    }
    insert.reset();
    Statement& stamp = *key_stamp_;
    for (const auto& [hash, when] : stamps) {
      stamp.reset();
      stamp.bind(1, when).bind(2, hash).run();
    }
    stamp.reset();
    audit_rows_ += static_cast<std::int64_t>(rows.size());
    prune_audit_locked();
    tx.commit();
  } catch (const std::exception& error) {
    audit_rows_ = count_locked("SELECT COUNT(*) FROM audit_log");
    console_error("  [AUDIT] " + std::to_string(rows.size()) + " audit rows could not be written: " + error.what());
    throw;
  }
}

void EnterpriseDB::audit_loop() {
  for (;;) {
    {
      std::unique_lock queue(queue_mutex_);
      queue_ready_.wait(queue, [this] { return stopping_ || !queued_rows_.empty() || !queued_stamps_.empty(); });
      if (stopping_ && queued_rows_.empty() && queued_stamps_.empty()) return;
    }
    try {
      flush();
    } catch (...) {
      // Reported by flush_locked; the next rows are tried afresh.
    }
  }
}

// Keeps the newest AUDIT_MAX_ENTRIES rows. The row count is kept in memory,
// so the common case (nothing to prune) costs no query, and a prune walks
// only the oldest rows by primary key.
void EnterpriseDB::prune_audit_locked() {
  const auto max_rows = static_cast<std::int64_t>(AUDIT_MAX_ENTRIES);
  if (audit_rows_ <= max_rows) return;
  db_.prepare("DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log ORDER BY id ASC LIMIT ?)")
      .bind(1, audit_rows_ - max_rows)
      .run();
  audit_rows_ = max_rows;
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
