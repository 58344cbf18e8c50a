#include "enterprise/middleware.h"

#include "enterprise/enterprise.h"
#include "enterprise/restore_route.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {

namespace {

struct Authenticated {
  UserInfo user;
  std::optional<double> expires;  // cookie callers only
};

http::Response refusal(int status, std::string_view text) {
  return http::Response::json(Json{{"error", std::string(text)}}, status);
}

bool is_unsafe_method(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// A request a browser made from this server's own page. Without an Origin
// (not a browser's unsafe request) only a cross-site fetch mark refuses it.
bool from_own_page(const http::App& app, const http::Request& request) {
  if (request.header("Origin").empty()) return request.header("Sec-Fetch-Site") != "cross-site";
  return app.is_own_origin(request);
}

std::string presented_key(const http::Request& request) {
  std::string key = request.header("X-API-Key");
  if (!key.empty()) return key;
  auto it = request.query.find("api_key");
  return it == request.query.end() ? "" : it->second;
}

// The session's user as stored now: a deleted user's sessions end here.
std::optional<Authenticated> session_caller(Enterprise& enterprise, const std::string& token) {
  auto session = enterprise.sessions.get(token);
  if (!session) return std::nullopt;
  auto current = enterprise.db.find_user(session->user.user_id);
  if (!current) {
    enterprise.sessions.remove_user(session->user.user_id);
    return std::nullopt;
  }
  return Authenticated{*current, session->expires};
}

std::optional<Authenticated> authenticate(Enterprise& enterprise, const http::Request& request) {
  const std::string key = presented_key(request);
  if (!key.empty()) {
    if (auto user = enterprise.db.authenticate_key(key)) return Authenticated{*user, std::nullopt};
  }
  const std::string token = request.cookie(SESSION_COOKIE);
  if (token.empty()) return std::nullopt;
  return session_caller(enterprise, token);
}

AuditRecord caller_row(const UserInfo& user, std::string action, std::string detail, const std::string& ip) {
  AuditRecord row;
  row.action = std::move(action);
  row.detail = std::move(detail);
  row.org_id = user.org_id;
  row.user_id = user.user_id;
  row.username = user.username;
  row.ip = ip;
  return row;
}

http::Response serve(Enterprise& enterprise, const http::App& app, http::Request& request,
                     const http::App::Next& next) {
  const std::string& method = request.method;
  const std::string path = normalise_path(request.path);
  if (is_exempt(method, path)) return next(request);
  if (enterprise.setup_failed.load()) {
    return refusal(503, "Enterprise mode is not ready: its first run failed (see the server log)");
  }
  if (method == "POST" && path == "/admin/bootstrap") {
    if (enterprise.db.bootstrapped()) return refusal(400, "Already bootstrapped");
    return through_writer_gate(enterprise, request, next);
  }
  const std::string ip = enterprise.clients.client_of(request);
  // Through a named proxy, the routes that serve only this machine's
  // clients (commands) see the client, not the proxy beside them.
  if (enterprise.clients.from_trusted_proxy(request)) request.remote_addr = ip;
  const std::string action = method + " " + path;

  // Who calls and what they may do. Asked again when a write passes the
  // restore's gate after a restore took up other accounts while it waited.
  std::optional<Authenticated> caller;
  const auto admit = [&]() -> std::optional<http::Response> {
    caller = authenticate(enterprise, request);
    if (!caller) {
      AuditRecord row;
      row.action = std::string(UNAUTHORIZED_ACTION);
      row.detail = action;
      row.ip = ip;
      write_audit_row(enterprise, row);
      return refusal(401, UNAUTHORIZED_TEXT);
    }
    const UserInfo& user = caller->user;
    const std::string_view min_role = minimum_role(method, path);
    if (!role_passes(user.role, min_role)) {
      write_audit_row(enterprise, caller_row(user, action,
                                             "forbidden (need " + std::string(min_role) + ", have " + user.role + ")",
                                             ip));
      return refusal(403, "Requires '" + std::string(min_role) + "' role. You have '" + user.role + "'.");
    }
    // A cookie rides along on requests other sites make; a key never does.
    if (caller->expires && is_unsafe_method(method) && !from_own_page(app, request)) {
      write_audit_row(enterprise, caller_row(user, action, "forbidden (cross-site request)", ip));
      return refusal(403, "Cross-site request refused");
    }
    request.caller = http::Caller{user.user_id, user.org_id, user.username, user.role, caller->expires};
    return std::nullopt;
  };
  const std::uint64_t accounts_seen = enterprise.sessions.clears();
  if (std::optional<http::Response> refused = admit()) return *refused;
  if (request.admission_only) return next(request);  // the whole request is audited when it has arrived
  // Only now may it wait for a restore, or be refused for one.
  bool refused_after_wait = false;
  http::Response response = through_writer_gate(enterprise, request, [&](http::Request& passed) {
    if (enterprise.sessions.clears() != accounts_seen) {
      if (std::optional<http::Response> refused = admit()) {
        refused_after_wait = true;
        return *refused;
      }
    }
    return next(passed);
  });
  if (refused_after_wait) return response;  // audited as refused
  AuditRecord outcome = caller_row(caller->user, action, "status=" + std::to_string(response.status), ip);
  outcome.resource = path;
  write_audit_row(enterprise, outcome, is_admin_change(method, path));
  return response;
}

}  // namespace

http::App::Layer enterprise_middleware(Enterprise& enterprise, const http::App& app) {
  return [&enterprise, &app](http::Request& request, const http::App::Next& next) {
    return serve(enterprise, app, request, next);
  };
}

}  // namespace zirn::enterprise
