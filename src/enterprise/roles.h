#pragma once
// The fixed vocabulary of access decisions: the role ladder, the minimum role
// of each server route, the routes served without credentials, and the
// deliverable's other constants. Read-only data; safe from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zirn::enterprise {

// The role ladder, lowest first; rank = position.
inline constexpr std::array<std::string_view, 3> ROLES = {"viewer", "editor", "admin"};

// The newest audit entries kept.
inline constexpr std::size_t AUDIT_MAX_ENTRIES = 100000;
// Lifetime of a login session, and the session cookie's Max-Age (8 hours).
inline constexpr int SESSION_TTL = 28800;
inline constexpr std::string_view SESSION_COOKIE = "zirn_session";

struct RoutePermission {
  std::string_view method;
  std::string_view path;
  std::string_view min_role;  // empty: any authenticated caller
};

// Minimum roles of the server's own routes, compared exactly (method upper
// case, path without trailing slash). The last row keeps the streamed
// question at the level of POST /query. The command runner and its history
// need an admin: a shell on this machine reads and writes enterprise.db and
// the data folder, so anyone who may run one may make themselves admin.
inline constexpr std::array<RoutePermission, 15> ROUTE_PERMISSIONS = {{
    {"GET", "/", ""},
    {"GET", "/health", ""},
    {"GET", "/licenses", ""},
    {"GET", "/formats", ""},
    {"GET", "/search", "viewer"},
    {"POST", "/query", "viewer"},
    {"GET", "/sources", "viewer"},
    {"GET", "/stats", "viewer"},
    {"GET", "/browse", "viewer"},
    {"GET", "/cmd-history", "admin"},
    {"POST", "/ingest", "editor"},
    {"POST", "/config", "editor"},
    {"POST", "/exec", "admin"},
    {"DELETE", "/sources", "admin"},
    {"POST", "/query/stream", "viewer"},
}};

// Served without credentials, role check or audit. The admin page itself
// holds no data: without a session it shows its sign-in form (the first
// run's box links to it), and everything it then reads needs an admin.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> EXEMPT_ROUTES = {{
    {"GET", "/"},
    {"GET", "/health"},
    {"GET", "/licenses"},
    {"GET", "/formats"},
    {"GET", "/models"},
    {"GET", "/admin"},
    {"POST", "/admin/login"},
}};

// Rank of `role` on the ladder; -1 when it is not on it.
int role_rank(std::string_view role);
bool is_role(std::string_view role);

// The path the decisions use, as the routes match it: every trailing "/"
// removed, except from "/" itself (a path of slashes is "/").
std::string normalise_path(std::string_view path);

// Whether a request needs no login: the pairs above, and GET of one of the
// web page's fonts (server/web_fonts.h) by its exact path.
bool is_exempt(std::string_view method, std::string_view path);

// The minimum role of a request (normalised path): "viewer" for POST
// /admin/logout (anyone signed in may sign out); "admin" for any other path
// starting with "/admin"; else the table row; else "viewer" for reading
// methods (GET, HEAD, OPTIONS) and "editor" for every other method.
std::string_view minimum_role(std::string_view method, std::string_view path);

// Methods that change state, in the order an audit condition lists them.
inline constexpr std::array<std::string_view, 4> WRITING_METHODS = {"POST", "PUT", "PATCH", "DELETE"};

// A change only an admin may make: a writing method on a route whose
// minimum role is "admin". Its audit rows are written one by one, whoever
// else floods the log, and pruned last.
bool is_admin_change(std::string_view method, std::string_view path);

// The rank test: an empty minimum passes everyone; otherwise the caller's
// rank (-1 off the ladder) must reach the minimum's (99 off the ladder).
bool role_passes(std::string_view caller_role, std::string_view min_role);

}  // namespace zirn::enterprise
