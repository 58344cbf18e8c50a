// EnterpriseDB: organisations, users and API keys.
#include <stdexcept>

#include "common/clock.h"
#include "common/text.h"
#include "enterprise/account_rules.h"
#include "enterprise/enterprise_db.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {

namespace {

// SQLite's extended codes keep the primary code in the low byte. A unique or foreign key failure
// therefore counts too: the unique one's extended code 2067 gives 2067 & 0xff = 19.
bool is_constraint_failure(const SqliteError& error) { return (error.code() & 0xff) == 19; }  // SQLITE_CONSTRAINT

// Turns an absent or empty organisation id into no filter at all. So "" lists every organisation's
// rows rather than the rows whose id is empty.
std::optional<std::string> filter_of(const std::optional<std::string>& org_id) {
  if (!org_id || org_id->empty()) return std::nullopt;
  return org_id;
}

// Throws UnknownReference unless `sql` (one parameter) finds a row for `value`.
void require_row(Database& db, std::string_view sql, const std::string& value, std::string_view field,
                 std::string_view what) {
  Statement st = db.prepare(sql);
  st.bind(1, value);
  if (st.step()) return;
  // The id quoted in the message is cut to 64 code points, so an overlong value doesn't make an
  // overlong error.
  throw UnknownReference("Unknown " + std::string(field) + ": no " + std::string(what) + " has the id '" +
                         cut_code_points(value, 64) + "'");
}

// Joins names with ", " for the refusal message: {"search", "admin"} gives "search, admin", and an
// empty list gives "".
std::string permissions_text(const std::vector<std::string>& permissions) {
  std::string names;
  for (const std::string& name : permissions) names += (names.empty() ? "" : ", ") + name;
  return names;
}

}  // namespace

// Validation and the timestamp come before the lock, so a bad id is refused without touching the
// database. The returned record carries the same created_at that is stored.
OrgRecord EnterpriseDB::create_org(const std::string& org_id, const std::string& name) {
  if (auto problem = org_problem(org_id)) throw std::invalid_argument(*problem);
  OrgRecord record{org_id, name, utc_now_iso()};
  std::lock_guard lock(mutex_);
  try {
    Transaction tx(db_);
    db_.prepare("INSERT INTO organizations (org_id, name, created_at) VALUES (?, ?, ?)")
        .bind(1, org_id)
        .bind(2, name)
        .bind(3, record.created_at)
        .run();
    tx.commit();
  } catch (const SqliteError& error) {
    // Any other SQLite error propagates unchanged; every constraint failure on this insert is
    // reported as an id that already exists.
    if (!is_constraint_failure(error)) throw;
    throw std::invalid_argument("Organization '" + org_id + "' already exists");
  }
  return record;
}

// Holds mutex_ for the whole read. With no ORDER BY, rows come in whatever order SQLite yields
// them.
std::vector<OrgRecord> EnterpriseDB::list_orgs() {
  std::lock_guard lock(mutex_);
  std::vector<OrgRecord> orgs;
  Statement st = db_.prepare("SELECT org_id, name, created_at FROM organizations");
  while (st.step()) orgs.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  return orgs;
}

CreatedUser EnterpriseDB::create_user(const std::string& given_name, const std::string& password,
                                      const std::string& role, const std::string& org_id) {
  // The role is checked before the name is stripped. The password is only tested for non-blank
  // content and is hashed as given, surrounding spaces included.
  if (auto problem = role_problem(role)) throw std::invalid_argument(*problem);
  const std::string username(strip(given_name));
  if (auto problem = username_problem(username)) throw std::invalid_argument(*problem);
  if (strip(password).empty()) throw std::invalid_argument("A user needs a password");
  CreatedUser created{make_user_id(), username, role, org_id};
  const auto [hash, salt] = hash_password(password);  // before the lock: it takes a tenth of a second
  // user_problem validates the whole row, hash and salt included, before the lock is taken.
  if (auto problem = user_problem({created.user_id, org_id, username, hash, salt, role})) {
    throw std::invalid_argument(*problem);
  }
  std::lock_guard lock(mutex_);
  try {
    Transaction tx(db_);
    db_.prepare(
           "INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, created.user_id)
        .bind(2, org_id)
        .bind(3, username)
        .bind(4, hash)
        .bind(5, salt)
        .bind(6, role)
        .bind(7, utc_now_iso())
        .run();
    tx.commit();
  } catch (const SqliteError& error) {
    // A constraint failure is told apart by a second query under the same lock. If the name is
    // already held it is a duplicate; otherwise the insert is reported as naming an organisation
    // that doesn't exist.
    if (!is_constraint_failure(error)) throw;
    Statement taken = db_.prepare("SELECT 1 FROM users WHERE username = ?");
    taken.bind(1, username);
    if (taken.step()) throw std::invalid_argument("Username '" + username + "' already exists");
    throw std::invalid_argument("Organization '" + org_id + "' does not exist");
  }
  // Set only after a commit, so a refused user leaves bootstrapped_ as it was.
  bootstrapped_ = true;
  return created;
}

// An empty or absent org_id lists every user. Otherwise a placeholder is appended and bound, so
// the id never enters the SQL text; a NULL last_login becomes an empty optional.
std::vector<UserRecord> EnterpriseDB::list_users(const std::optional<std::string>& org_id) {
  const auto filter = filter_of(org_id);
  std::lock_guard lock(mutex_);
  std::string sql = "SELECT user_id, org_id, username, role, created_at, last_login FROM users";
  if (filter) sql += " WHERE org_id = ?";
  Statement st = db_.prepare(sql);
  if (filter) st.bind(1, *filter);
  std::vector<UserRecord> users;
  while (st.step()) {
    users.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4),
                     st.column_optional_text(5)});
  }
  return users;
}

// Callers hold mutex_ and an open transaction, so the role read and the admin count see the same
// state as the change that follows. An unknown user or a non-admin passes. An admin passes only
// while more than one admin exists across all organisations: two admins give a count of 2 and the
// call returns.
void EnterpriseDB::keep_an_admin_locked(const std::string& user_id, std::string_view action) {
  Statement role = db_.prepare("SELECT role FROM users WHERE user_id = ?");
  role.bind(1, user_id);
  if (!role.step() || role.column_text(0) != "admin") return;
  if (count_locked("SELECT COUNT(*) FROM users WHERE role = 'admin'") > 1) return;
  throw std::invalid_argument("The last admin can't be " + std::string(action));
}

// The role_problem message is discarded; the refusal says "Invalid role: " followed by the role.
bool EnterpriseDB::update_user_role(const std::string& user_id, const std::string& role) {
  if (role_problem(role)) throw std::invalid_argument("Invalid role: " + role);
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // Making someone an admin can't lose an admin, so only other roles run the last-admin check.
  if (role != "admin") keep_an_admin_locked(user_id, "demoted");
  Statement st = db_.prepare("UPDATE users SET role = ? WHERE user_id = ?");
  st.bind(1, role).bind(2, user_id).run();
  // SQLite counts a matched row even when its role already had this value, so re-setting a role
  // returns true. Only an unknown user_id returns false.
  const bool found = db_.changes() > 0;
  tx.commit();
  return found;
}

// One transaction holds the last-admin check, then the user's keys, then the user.
bool EnterpriseDB::delete_user(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  keep_an_admin_locked(user_id, "deleted");
  // The key rows go too: their reference to the user has no delete action
  // on databases made by the declared schema.
  db_.prepare("UPDATE api_keys SET revoked = 1 WHERE user_id = ?").bind(1, user_id).run();
  db_.prepare("DELETE FROM api_keys WHERE user_id = ?").bind(1, user_id).run();
  db_.prepare("DELETE FROM users WHERE user_id = ?").bind(1, user_id).run();
  // Read straight after the user DELETE, so it counts only that statement's row, not the key rows.
  const bool deleted = db_.changes() > 0;
  tx.commit();
  // Recomputed after the commit while the lock is still held, so deleting the last user clears
  // bootstrapped_.
  bootstrapped_ = has_any_user_locked();
  return deleted;
}

CreatedApiKey EnterpriseDB::create_api_key(const std::string& user_id, const std::string& name,
                                           const std::string& org_id,
                                           const std::optional<std::vector<std::string>>& permissions) {
  // A permission that nothing enforces would read as a restriction while
  // granting the user's whole role.
  if (permissions && !permissions->empty()) {
    // An empty list counts as no list; any name at all is refused, with every name listed in the
    // message.
    throw std::invalid_argument("Key permissions are not supported (" + permissions_text(*permissions) +
                                "): a key acts with its user's role");
  }
  // The key and its prefix are made before the lock. Only the hash and the prefix are stored, so
  // the full key exists only in the returned value.
  const std::string key = make_api_key(org_id);
  CreatedApiKey created{key, key_prefix(key), name};
  if (auto problem = api_key_problem({hash_api_key(key), created.prefix, org_id, user_id, std::nullopt, 0})) {
    throw std::invalid_argument(*problem);
  }
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  // Checked first, to name what is missing (a foreign key failure doesn't).
  require_row(db_, "SELECT 1 FROM users WHERE user_id = ?", user_id, "user_id", "user");
  // The user is checked before the organisation, so when both are missing the user is the one
  // reported.
  require_row(db_, "SELECT 1 FROM organizations WHERE org_id = ?", org_id, "org_id", "organization");
  db_.prepare(
         "INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, permissions, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind(1, hash_api_key(key))
      .bind(2, created.prefix)
      .bind(3, org_id)
      .bind(4, user_id)
      .bind(5, name)
      .bind(6, nullptr)
      .bind(7, utc_now_iso())
      .run();
  tx.commit();
  return created;
}

std::vector<ApiKeyRecord> EnterpriseDB::list_api_keys(const std::optional<std::string>& org_id) {
  const auto filter = filter_of(org_id);
  std::lock_guard lock(mutex_);
  // flush_locked runs first under the same lock, so the query sees what it writes. The JOIN leaves
  // out any key whose user row is gone, and revoked is read as an integer and turned into a bool.
  flush_locked();
  std::string sql =
      "SELECT k.key_prefix, k.org_id, k.user_id, k.name, k.created_at, k.last_used, k.revoked, u.username "
      "FROM api_keys k JOIN users u ON k.user_id = u.user_id";
  if (filter) sql += " WHERE k.org_id = ?";
  Statement st = db_.prepare(sql);
  if (filter) st.bind(1, *filter);
  std::vector<ApiKeyRecord> keys;
  while (st.step()) {
    keys.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4),
                    st.column_optional_text(5), st.column_int(6) != 0, st.column_text(7)});
  }
  return keys;
}

// A key already revoked still matches, so revoking it again returns true; only a prefix that
// matches no row returns false. Every row with exactly this prefix is marked.
bool EnterpriseDB::revoke_api_key(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  db_.prepare("UPDATE api_keys SET revoked = 1 WHERE key_prefix = ?").bind(1, prefix).run();
  const bool found = db_.changes() > 0;
  tx.commit();
  return found;
}

}  // namespace zirn::enterprise
