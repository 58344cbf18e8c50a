// EnterpriseDB: the audit log and the enterprise counts.
#include <algorithm>
#include <chrono>

#include "common/clock.h"
#include "common/console.h"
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

}  // namespace

void EnterpriseDB::log_audit(const AuditRecord& record) {
  QueuedAudit queued{utc_now_iso(), record};
  {
    std::lock_guard lock(queue_mutex_);
    queued_rows_.push_back(std::move(queued));
  }
  queue_ready_.notify_one();
}

void EnterpriseDB::count_unwritten_audit(const AuditRecord& record) {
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

// Takes the queue under the writer's lock, so batches commit in the order
// they were logged whoever flushes them.
void EnterpriseDB::flush_locked(DropReport report) {
  std::vector<QueuedAudit> rows;
  std::unordered_map<std::string, std::string> stamps;
  AuditDrops drops;
  {
    std::lock_guard queue(queue_mutex_);
    rows.swap(queued_rows_);
    stamps.swap(queued_stamps_);
    if (report == DropReport::now || drops_due_in_locked(now_epoch_seconds()) <= 0) std::swap(drops, drops_);
  }
  if (rows.empty() && stamps.empty() && drops.empty()) return;
  const std::vector<AuditRecord> drop_rows = drops.rows();
  const std::string timestamp = utc_now_iso();
  try {
    Transaction tx(db_);
    Statement& insert = *audit_insert_;
    for (const QueuedAudit& queued : rows) insert_audit_locked(queued.timestamp, queued.record);
    for (const AuditRecord& record : drop_rows) insert_audit_locked(timestamp, record);
    insert.reset();
    Statement& stamp = *key_stamp_;
    for (const auto& [hash, when] : stamps) {
      stamp.reset();
      stamp.bind(1, when).bind(2, hash).run();
    }
    stamp.reset();
    audit_rows_ += static_cast<std::int64_t>(rows.size() + drop_rows.size());
    prune_audit_locked();
    tx.commit();
  } catch (const std::exception& error) {
    audit_rows_ = count_locked("SELECT COUNT(*) FROM audit_log");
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

// REQUIRES: mutex_ held, a transaction open.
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
}

void EnterpriseDB::audit_loop() {
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock queue(queue_mutex_);
      auto has_work = [this] { return stopping_ || !queued_rows_.empty() || !queued_stamps_.empty(); };
      if (drops_.empty()) {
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

// Keeps AUDIT_MAX_ENTRIES rows: the oldest go, an admin's changes only when
// nothing else is left to go, so no flood of other rows pushes them out.
// The row count is kept in memory, so the common case (nothing to prune)
// costs no query, and a prune walks only the oldest rows by primary key.
void EnterpriseDB::prune_audit_locked() {
  const auto max_rows = static_cast<std::int64_t>(AUDIT_MAX_ENTRIES);
  if (audit_rows_ <= max_rows) return;
  static const std::string others_first =
      "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE NOT (" + admin_change_condition() +
      ") ORDER BY id ASC LIMIT ?)";
  const std::int64_t excess = audit_rows_ - max_rows;
  db_.prepare(others_first).bind(1, excess).run();
  const std::int64_t left = excess - db_.changes();
  if (left > 0) {
    db_.prepare("DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log ORDER BY id ASC LIMIT ?)")
        .bind(1, left)
        .run();
  }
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
