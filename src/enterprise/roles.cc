#include "enterprise/roles.h"

#include "server/http_request.h"
#include "server/web_fonts.h"

namespace zirn::enterprise {

namespace {

constexpr int RANK_ABOVE_EVERY_ROLE = 99;

bool is_reading_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

int role_rank(std::string_view role) {
  for (std::size_t rank = 0; rank < ROLES.size(); ++rank) {
    if (ROLES[rank] == role) return static_cast<int>(rank);
  }
  return -1;
}

bool is_role(std::string_view role) { return role_rank(role) >= 0; }

std::string normalise_path(std::string_view path) { return std::string(http::route_path(path)); }

bool is_exempt(std::string_view method, std::string_view path) {
  // The page's fonts, by their exact paths: the page before a login uses them.
  if (method == "GET" && web_font(path)) return true;
  for (const auto& [exempt_method, exempt_path] : EXEMPT_ROUTES) {
    if (exempt_method == method && exempt_path == path) return true;
  }
  return false;
}

std::string_view minimum_role(std::string_view method, std::string_view path) {
  // Everyone who signed in may sign out: under the /admin rule alone a
  // viewer's or editor's logout would be refused and the session live on.
  if (method == "POST" && path == "/admin/logout") return "viewer";
  if (path.starts_with("/admin")) return "admin";
  for (const RoutePermission& row : ROUTE_PERMISSIONS) {
    if (row.method == method && row.path == path) return row.min_role;
  }
  return is_reading_method(method) ? "viewer" : "editor";
}

bool is_admin_change(std::string_view method, std::string_view path) {
  bool writing = false;
  for (std::string_view writing_method : WRITING_METHODS) writing = writing || method == writing_method;
  return writing && minimum_role(method, path) == "admin";
}

bool role_passes(std::string_view caller_role, std::string_view min_role) {
  if (min_role.empty()) return true;
  const int needed = is_role(min_role) ? role_rank(min_role) : RANK_ABOVE_EVERY_ROLE;
  return role_rank(caller_role) >= needed;
}

}  // namespace zirn::enterprise
