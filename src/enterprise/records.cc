/*
 * Converts the store's records to JSON objects with fixed keys and exports audit entries as CSV.
 * Optional texts become JSON null. audit_csv quotes every field through csv_field, which also
 * neutralizes values a spreadsheet would run as formulas.
 */
#include "enterprise/records.h"

#include <string_view>

namespace zirn::enterprise {

namespace {

// An absent value becomes null, not "", so clients can tell "never" from an empty text.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A spreadsheet opening the CSV evaluates a cell that begins with one of
// these (after blanks, for some) as a formula; anyone may choose a login
// name. Such a cell gets a leading "'", which shows the text as it is.
bool reads_as_formula(std::string_view value) {
  if (value.empty()) return false;
  // A leading tab, CR or LF is flagged on its own, before any space-skipping.
  if (value.front() == '\t' || value.front() == '\r' || value.front() == '\n') return true;
  // Spaces are skipped before the check: "  =SUM(A1)" gives first = 2, the character there is '=',
  // so the value is flagged; "a=1" is not flagged.
  const std::size_t first = value.find_first_not_of(' ');
  return first != std::string_view::npos && std::string_view("=+-@").find(value[first]) != std::string_view::npos;
}

// Given a"b, it produces "a""b"; given =1, it produces "'=1", with the apostrophe inside the
// opening quote.
std::string csv_field(const std::string& value) {
  std::string quoted = "\"";
  if (reads_as_formula(value)) quoted += '\'';
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

Json to_json(const BootstrapResult& result) {
  // Only the flag is sent; the other fields are not set in this case and are left out.
  if (result.already_bootstrapped) return Json{{"already_bootstrapped", true}};
  return Json{{"org_id", result.org_id},
              {"user_id", result.user_id},
              {"username", result.username},
              {"api_key", result.api_key},
              {"key_prefix", result.key_prefix}};
}

Json to_json(const OrgRecord& record) {
  return Json{{"org_id", record.org_id}, {"name", record.name}, {"created_at", record.created_at}};
}

Json to_json(const UserRecord& record) {
  return Json{{"user_id", record.user_id},     {"org_id", record.org_id},
              {"username", record.username},   {"role", record.role},
              {"created_at", record.created_at}, {"last_login", optional_text(record.last_login)}};
}

Json to_json(const CreatedUser& record) {
  return Json{{"user_id", record.user_id},
              {"username", record.username},
              {"role", record.role},
              {"org_id", record.org_id}};
}

Json to_json(const ApiKeyRecord& record) {
  return Json{{"prefix", record.prefix},
              {"org_id", record.org_id},
              {"user_id", record.user_id},
              {"name", record.name},
              {"created_at", record.created_at},
              {"last_used", optional_text(record.last_used)},
              {"revoked", record.revoked},
              {"username", record.username}};
}

Json to_json(const CreatedApiKey& record) {
  return Json{{"api_key", record.api_key}, {"prefix", record.prefix}, {"name", record.name}};
}

Json to_json(const AuditEntry& entry) {
  return Json{{"timestamp", entry.timestamp}, {"org_id", entry.org_id}, {"user_id", entry.user_id},
              {"username", entry.username},   {"action", entry.action}, {"resource", entry.resource},
              {"detail", entry.detail},       {"ip", entry.ip}};
}

Json to_json(const EnterpriseStats& stats) {
  return Json{{"users", stats.users},
              {"active_api_keys", stats.active_api_keys},
              {"organizations", stats.organizations},
              {"audit_entries", stats.audit_entries}};
}

std::string audit_csv(const std::vector<AuditEntry>& entries) {
  std::string csv = "timestamp,org_id,user_id,username,action,resource,detail,ip";
  for (const AuditEntry& entry : entries) {
    csv += '\n';
    // The pointers avoid copying each field just to loop over the eight values.
    const std::string* fields[] = {&entry.timestamp, &entry.org_id, &entry.user_id, &entry.username,
                                   &entry.action,    &entry.resource, &entry.detail, &entry.ip};
    for (std::size_t idx = 0; idx < std::size(fields); ++idx) {
      if (idx > 0) csv += ',';
      csv += csv_field(*fields[idx]);
    }
  }
  return csv;
}

}  // namespace zirn::enterprise
