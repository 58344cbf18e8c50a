#pragma once
// The records the enterprise store returns, and their JSON forms (keys in
// the order the admin API sends them). No record carries a password hash, a
// salt or a key hash; only CreatedApiKey and BootstrapResult carry a key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zirn::enterprise {

struct BootstrapResult {
  bool already_bootstrapped = false;  // then nothing else is set
  std::string org_id;
  std::string user_id;
  std::string username;
  std::string api_key;
  std::string key_prefix;
};

struct OrgRecord {
  std::string org_id;
  std::string name;
  std::string created_at;
};

struct UserRecord {
  std::string user_id;
  std::string org_id;
  std::string username;
  std::string role;
  std::string created_at;
  std::optional<std::string> last_login;
};

struct CreatedUser {
  std::string user_id;
  std::string username;
  std::string role;
  std::string org_id;
};

struct ApiKeyRecord {
  std::string prefix;
  std::string org_id;
  std::string user_id;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_used;
  bool revoked = false;
  std::string username;
};

struct CreatedApiKey {
  std::string api_key;
  std::string prefix;
  std::string name;
};

// One audit row as written; every field not given is the empty text.
struct AuditRecord {
  std::string action;
  std::string resource;
  std::string detail;
  std::string org_id;
  std::string user_id;
  std::string username;
  std::string ip;
};

// One audit row as read back (stored texts; null reads as empty).
struct AuditEntry {
  std::string timestamp;
  std::string org_id;
  std::string user_id;
  std::string username;
  std::string action;
  std::string resource;
  std::string detail;
  std::string ip;
};

struct EnterpriseStats {
  std::int64_t users = 0;
  std::int64_t active_api_keys = 0;
  std::int64_t organizations = 0;
  std::int64_t audit_entries = 0;
};

Json to_json(const BootstrapResult& result);
Json to_json(const OrgRecord& record);
Json to_json(const UserRecord& record);
Json to_json(const CreatedUser& record);
Json to_json(const ApiKeyRecord& record);
Json to_json(const CreatedApiKey& record);
Json to_json(const AuditEntry& entry);
Json to_json(const EnterpriseStats& stats);

template <typename Record>
Json to_json_list(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(to_json(record));
  return list;
}

// The audit CSV: a fixed header line, then one line per entry with every
// value double-quoted (quotes doubled), lines joined by "\n", no final break.
// A value a spreadsheet would run as a formula (it begins with "=", "+",
// "-" or "@", maybe after spaces, or with a tab or line break) is written
// with a leading "'".
std::string audit_csv(const std::vector<AuditEntry>& entries);

}  // namespace zirn::enterprise
