// EnterpriseDB: whole-database snapshot and replacement for backup and restore.
#include "enterprise/enterprise_db.h"

namespace zirn::enterprise {

void EnterpriseDB::snapshot_to(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  flush_locked();
  vacuum_into(db_, file);
}

void EnterpriseDB::replace_from(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  flush_locked();
  copy_database_from(db_, file);
  // The cached statements were compiled against the old schema; SQLite
  // recompiles them, but fresh ones are plainer to reason about.
  prepare_statements_locked();
  bootstrapped_ = has_any_user_locked();
  recount_audit_locked();
}

}  // namespace zirn::enterprise
