#include "enterprise/admin_routes.h"

#include <stdexcept>

#include "common/hash.h"
#include "common/text.h"
#include "embedded/zirn_enterprise_web.h"
#include "enterprise/account_rules.h"
#include "enterprise/enterprise.h"
#include "enterprise/roles.h"
#include "enterprise/restore_route.h"
#include "server/http_app.h"
#include "server/management_common.h"

namespace zirn::enterprise {

namespace {

using http::Request;
using http::Response;

// JSON bodies must say so: a page on another site can send a form or
// text/plain without asking, but not application/json.
const http::RouteOptions JSON_BODY{http::Guard::none, true};

// A text member read as the admin API reads it: absent, null or empty gives
// `fallback`; any other type is refused.
std::string text_or(const Json& body, const char* key, std::string fallback) {
  auto value = optional_text_member(body, key);
  return value && !value->empty() ? *value : fallback;
}

// A required text member: absent -> 400 with the key's name in quotes.
std::string required_text(const Json& body, const char* key) {
  if (!body.contains(key)) throw HttpError(400, "'" + std::string(key) + "'");
  auto value = optional_text_member(body, key);
  if (!value) throw HttpError(400, std::string(key) + " must be a string");
  return *value;
}

std::optional<std::vector<std::string>> permissions_of(const Json& body) {
  auto it = body.find("permissions");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw HttpError(400, "permissions must be a list of names");
  std::vector<std::string> names;
  for (const Json& name : *it) names.push_back(value_text(name));
  return names;
}

// Runs a store call, answering its refusals of bad input with 400, and
// names of users or organisations that don't exist with 422.
template <typename Call>
auto refusing_bad_input(Call&& call) {
  try {
    return call();
  } catch (const std::invalid_argument& error) {
    throw HttpError(400, error.what());
  } catch (const UnknownReference& error) {
    throw HttpError(422, error.what());
  }
}

std::string session_cookie(const std::string& token) {
  return std::string(SESSION_COOKIE) + "=" + token + "; HttpOnly; Max-Age=" + std::to_string(SESSION_TTL) +
         "; Path=/; SameSite=Lax";
}

// Deletes the session cookie: empty, expired, no longer kept.
constexpr std::string_view EXPIRED_SESSION_COOKIE =
    "zirn_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; SameSite=Lax";

const http::Caller& caller_of(const Request& request) {
  if (!request.caller) throw std::logic_error("no caller attached to an admin request");
  return *request.caller;
}

Response admin_bootstrap(Enterprise& enterprise, Request& request) {
  std::optional<std::string> password;
  if (!strip(request.body).empty()) {
    if (ascii_lower(request.header("Content-Type")).rfind("application/json", 0) != 0) {
      throw HttpError(422, "Request body must be JSON (Content-Type: application/json)");
    }
    auto given = optional_text_member(json_object_body(request), "password");
    if (given && !strip(*given).empty()) password = given;
  }
  return Response::json(to_json(enterprise.db.bootstrap(password)));
}

// The login limiter's key: the address's key and the user name (as a
// digest, so long names cost no memory).
std::string login_attempt_key(const std::string& address, std::string_view username) {
  return address + " " + sha256_hex(username);
}

// One login attempt's audit row: who tried (the name as given, never the
// password), from where, and how it ended.
void audit_login(Enterprise& enterprise, const std::string& username, const std::string& ip, std::string outcome,
                 const std::optional<UserInfo>& user = std::nullopt) {
  AuditRecord row;
  row.action = std::string(LOGIN_ACTION);
  row.resource = "/admin/login";
  row.detail = std::move(outcome);
  row.username = username;
  row.ip = ip;
  if (user) {
    row.user_id = user->user_id;
    row.org_id = user->org_id;
  }
  write_audit_row(enterprise, row);
}

// Checks of one login's password when restores replace the accounts meanwhile.
constexpr int LOGIN_CHECKS = 2;

// Every attempt that reaches the password check costs one full check,
// whatever the name or password: unknown names are checked against a dummy
// hash, and the built-in password (refused beyond loopback) is checked like
// any other and refused after it.
Response admin_login(Enterprise& enterprise, Request& request) {
  const Json body = json_object_body(request);
  const std::string username = optional_text_member(body, "username").value_or("");
  const std::string password = optional_text_member(body, "password").value_or("");
  const std::string ip = enterprise.clients.client_of(request);
  // An IPv6 client has its whole /64: its allowance is the prefix's.
  const std::string address = address_key(ip);
  if (username.empty() || password.empty()) {
    audit_login(enterprise, username, ip, "refused (no user name or password)");
    throw HttpError(422, "username and password are required");
  }
  // Counted before the check, in one step with its test: parallel guesses
  // each take a place or are refused. The address's count covers every name
  // it tries; the name's count keeps one user's lock-out its own.
  if (!enterprise.login_addresses.try_acquire(address)) {
    audit_login(enterprise, username, ip, "refused (too many failed logins from this address)");
    throw HttpError(429, "Too many failed logins from this address; try again in a few minutes");
  }
  const std::string attempt = login_attempt_key(address, username);
  if (!enterprise.login_attempts.try_acquire(attempt)) {
    enterprise.login_addresses.release(address);  // not checked: costs the address nothing
    audit_login(enterprise, username, ip, "refused (too many failed logins for this user from this address)");
    throw HttpError(429, "Too many failed logins for this user from this address; try again in a few minutes");
  }
  // A login passes no write gate: a restore may replace the accounts (and
  // end every session) while it checks. Its session is then opened only if
  // the accounts in force take the password too.
  std::optional<UserInfo> user;
  std::optional<std::string> token;
  for (int check = 0; check < LOGIN_CHECKS && !token; ++check) {
    const std::uint64_t accounts_seen = enterprise.sessions.clears();
    user = enterprise.db.authenticate_password(username, password);
    // Beyond loopback the built-in password opens no account, whatever holds it.
    if (user && enterprise.default_password_refused.load() && password == DEFAULT_ADMIN_PASSWORD) user.reset();
    if (!user) {
      audit_login(enterprise, username, ip, "failed");
      throw HttpError(401, "Invalid credentials");
    }
    if (enterprise.login_checked_hook) enterprise.login_checked_hook();
    token = enterprise.sessions.create_unless_cleared(*user, accounts_seen);
  }
  enterprise.login_attempts.release(attempt);
  enterprise.login_addresses.release(address);
  if (!token) {
    // Nothing was opened and no password refused: it costs no allowance.
    audit_login(enterprise, username, ip, "refused (the accounts were restored during the login)");
    throw HttpError(503, "The accounts were restored during the login; log in again");
  }
  audit_login(enterprise, user->username, ip, "success", user);
  Response response = Response::json(Json{{"username", user->username}, {"role", user->role}, {"org_id", user->org_id}});
  response.headers.emplace_back("Set-Cookie", session_cookie(*token));
  return response;
}

Response admin_logout(Enterprise& enterprise, Request& request) {
  const std::string token = request.cookie(SESSION_COOKIE);
  if (!token.empty()) enterprise.sessions.remove(token);
  Response response = Response::json(Json{{"logged_out", true}});
  response.headers.emplace_back("Set-Cookie", std::string(EXPIRED_SESSION_COOKIE));
  return response;
}

Response admin_create_user(Enterprise& enterprise, Request& request) {
  const Json body = json_object_body(request);
  const std::string username(strip(required_text(body, "username")));
  const std::string password = required_text(body, "password");
  // A blank name or password would be an account anyone could open.
  if (username.empty()) throw HttpError(422, "username must not be empty");
  if (auto problem = username_problem(username)) throw HttpError(422, *problem);
  if (strip(password).empty()) throw HttpError(422, "password must not be empty");
  const std::string role = text_or(body, "role", "viewer");
  const std::string org_id = text_or(body, "org_id", std::string(DEFAULT_ORG));
  return Response::json(
      to_json(refusing_bad_input([&] { return enterprise.db.create_user(username, password, role, org_id); })));
}

Response admin_delete_user(Enterprise& enterprise, Request& request) {
  const std::string user_id = request.path_params.at("user_id");
  if (!refusing_bad_input([&] { return enterprise.db.delete_user(user_id); })) throw HttpError(404, "User not found");
  enterprise.sessions.remove_user(user_id);
  return Response::json(Json{{"deleted", user_id}});
}

Response admin_update_user(Enterprise& enterprise, Request& request) {
  const std::string user_id = request.path_params.at("user_id");
  const Json body = json_object_body(request);
  auto role = body.find("role");
  if (role != body.end()) {
    const std::string wanted = role->is_string() ? role->get<std::string>() : value_text(*role);
    if (!refusing_bad_input([&] { return enterprise.db.update_user_role(user_id, wanted); })) {
      throw HttpError(404, "User not found");
    }
  }
  return Response::json(Json{{"updated", user_id}});
}

Response admin_create_key(Enterprise& enterprise, Request& request) {
  const http::Caller& caller = caller_of(request);
  const Json body = json_object_body(request);
  const std::string user_id = text_or(body, "user_id", caller.user_id);
  const std::string name = text_or(body, "name", "unnamed");
  const std::string org_id = text_or(body, "org_id", caller.org_id.empty() ? std::string(DEFAULT_ORG) : caller.org_id);
  const auto permissions = permissions_of(body);
  return Response::json(
      to_json(refusing_bad_input([&] { return enterprise.db.create_api_key(user_id, name, org_id, permissions); })));
}

Response admin_revoke_key(Enterprise& enterprise, Request& request) {
  const std::string prefix = request.path_params.at("prefix");
  if (!enterprise.db.revoke_api_key(prefix)) throw HttpError(404, "Key not found");
  return Response::json(Json{{"revoked", prefix}});
}

Response admin_create_org(Enterprise& enterprise, Request& request) {
  const Json body = json_object_body(request);
  const std::string org_id = required_text(body, "org_id");
  const std::string name = body.contains("name") ? optional_text_member(body, "name").value_or("") : org_id;
  return Response::json(to_json(refusing_bad_input([&] { return enterprise.db.create_org(org_id, name); })));
}

std::optional<std::string> filter_param(const Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  return request.text(name);
}

Response admin_audit(Enterprise& enterprise, Request& request) {
  auto entries = enterprise.db.query_audit(filter_param(request, "action"), filter_param(request, "username"),
                                           request.integer("limit"), request.integer("offset"));
  if (request.text("format") == "csv") {
    Response response = Response::text(audit_csv(entries), "text/csv; charset=utf-8");
    response.headers.emplace_back("Content-Disposition", "attachment; filename=audit_log.csv");
    return response;
  }
  return Response::json(Json{{"audit", to_json_list(entries)}, {"count", entries.size()}});
}

}  // namespace

std::string_view _admin_html() { return web::admin_html; }

const std::string& admin_page_csp() {
  // The build's "script-src <hash>" and "style-src <hash>" lines.
  static const std::string csp = [] {
    std::string policy = "default-src 'none'";
    for (const std::string& line : split(std::string(web::admin_html_csp), "\n")) {
      if (!strip(line).empty()) policy += "; " + std::string(strip(line));
    }
    // The backup downloads through a form posted to this server.
    return policy + "; connect-src 'self'; img-src 'self' data:; form-action 'self'; base-uri 'none'; "
                    "frame-ancestors 'none'";
  }();
  return csp;
}

void mount_admin_routes(http::App& app, Enterprise& enterprise, Services& services) {
  Enterprise& ent = enterprise;
  app.route("POST", "/admin/bootstrap", {}, [&ent](Request& request) { return admin_bootstrap(ent, request); });
  // Anyone may send a login: its body is bounded well below the default.
  app.route("POST", "/admin/login", {}, [&ent](Request& request) { return admin_login(ent, request); },
            http::RouteOptions{http::Guard::none, true, false, LOGIN_MAX_BODY_BYTES});
  app.route("POST", "/admin/logout", {}, [&ent](Request& request) { return admin_logout(ent, request); });
  app.route("GET", "/admin/users", {},
            [&ent](Request&) { return Response::json(Json{{"users", to_json_list(ent.db.list_users())}}); });
  app.route("POST", "/admin/users", {}, [&ent](Request& request) { return admin_create_user(ent, request); },
            JSON_BODY);
  app.route("DELETE", "/admin/users/{user_id}", {},
            [&ent](Request& request) { return admin_delete_user(ent, request); });
  app.route("PATCH", "/admin/users/{user_id}", {},
            [&ent](Request& request) { return admin_update_user(ent, request); }, JSON_BODY);
  app.route("GET", "/admin/api-keys", {},
            [&ent](Request&) { return Response::json(Json{{"api_keys", to_json_list(ent.db.list_api_keys())}}); });
  app.route("POST", "/admin/api-keys", {}, [&ent](Request& request) { return admin_create_key(ent, request); },
            JSON_BODY);
  // Prefixes hold whatever their organisation id held: the rest of the
  // path is the prefix, so every key can be revoked.
  app.route("DELETE", "/admin/api-keys/{prefix:path}", {},
            [&ent](Request& request) { return admin_revoke_key(ent, request); });
  app.route("GET", "/admin/orgs", {},
            [&ent](Request&) { return Response::json(Json{{"organizations", to_json_list(ent.db.list_orgs())}}); });
  app.route("POST", "/admin/orgs", {}, [&ent](Request& request) { return admin_create_org(ent, request); },
            JSON_BODY);
  app.route("GET", "/admin/audit",
            {http::text_param("action", false), http::text_param("username", false),
             http::int_param("limit", 50, std::nullopt, std::nullopt),
             http::int_param("offset", 0, std::nullopt, std::nullopt), http::text_param("format", false, "", "json")},
            [&ent](Request& request) { return admin_audit(ent, request); });
  app.route("GET", "/admin/stats", {},
            [&ent](Request&) { return Response::json(to_json(ent.db.get_enterprise_stats())); });
  mount_backup_routes(app, ent, services);
  app.route("GET", "/admin", {}, [](Request&) {
    Response page = Response::html(std::string(_admin_html()));
    page.headers.emplace_back("Content-Security-Policy", admin_page_csp());
    page.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // Not "no-referrer": under it a browser posts the backup form with
    // "Origin: null", which the cross-site rule refuses. "same-origin" still
    // tells other sites nothing.
    page.headers.emplace_back("Referrer-Policy", "same-origin");
    page.headers.emplace_back("Cache-Control", "no-cache");
    return page;
  });
}

}  // namespace zirn::enterprise
