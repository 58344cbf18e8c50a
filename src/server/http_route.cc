/*
 * Matches request paths to routes. App::route splits each registered path into segments once.
 * find_route splits the request path, trailing slashes removed, and tries routes in registration
 * order with Route::matches, which compares literal segments, captures "{name}" segments and lets
 * a final "{name:path}" take the rest. When nothing matches, a second pass sets path_known if the
 * path matches a route under GET, POST, PUT, DELETE or PATCH, so a caller can tell a wrong method
 * from an unknown path.
 */
#include "server/http_route.h"

namespace zirn::http {
namespace {

bool is_param_segment(const std::string& segment) {
  // The size check makes "{}" a literal segment, not a parameter.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// A final route segment "{name:path}" captures the rest of the path.
bool is_rest_segment(const std::string& segment) {
  // "{x:path}" has 8 characters, so more than 7 means the name before ":path" has at least one
  // character.
  return is_param_segment(segment) && segment.size() > 7 && segment.ends_with(":path}");
}

std::string param_name(const std::string& segment) {
  std::string name = segment.substr(1, segment.size() - 2);
  // "{rest:path}" gives "rest"; "{id}" gives "id".
  if (name.ends_with(":path")) name.resize(name.size() - 5);
  return name;
}

}  // namespace

// A leading "/" yields an empty first segment and "<=" keeps a trailing empty one: "/memory/abc"
// gives "", "memory", "abc"; "/" gives "", ""; "" gives "".
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

bool App::Route::matches(const std::string& request_method, const std::vector<std::string>& request_segments,
                         std::map<std::string, std::string>& captured) const {
  if (method != request_method) return false;
  const bool rest = !segments.empty() && is_rest_segment(segments.back());
  // A rest route needs at least as many segments as it has; any other route needs exactly as many.
  if (rest ? request_segments.size() < segments.size() : request_segments.size() != segments.size())
    return false;
  std::map<std::string, std::string> values;
  for (std::size_t idx = 0; idx < segments.size(); ++idx) {
    if (rest && idx + 1 == segments.size()) {
      std::string tail = request_segments[idx];
      // The remaining segments are joined back with "/": route "/files/{p:path}" and path
      // "/files/a/b" give p = "a/b".
      for (std::size_t more = idx + 1; more < request_segments.size(); ++more) tail += "/" + request_segments[more];
      if (tail.empty()) return false;
      values[param_name(segments[idx])] = std::move(tail);
    } else if (is_param_segment(segments[idx])) {
      // An empty segment, as in "/memory//x", never fills a parameter.
      if (request_segments[idx].empty()) return false;
      values[param_name(segments[idx])] = request_segments[idx];
    } else if (segments[idx] != request_segments[idx]) {
      return false;
    }
  }
  // Written only on success, so a failed attempt leaves `captured` as it was.
  captured = std::move(values);
  return true;
}

std::string_view route_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

void App::route(std::string method, std::string path, std::vector<ParamSpec> params, Handler handler,
                RouteOptions options) {
  Route route;
  route.method = std::move(method);
  route.segments = path_segments(path);
  route.path = std::move(path);
  route.params = std::move(params);
  route.handler = std::move(handler);
  route.options = options;
  routes_.push_back(std::move(route));
}

std::vector<std::string> App::route_list() const {
  std::vector<std::string> list;
  for (const Route& route : routes_) list.push_back(route.method + " " + route.path);
  return list;
}

const App::Route* App::find_route(const Request& request, std::map<std::string, std::string>& captured,
                                  bool& path_known) const {
  // A trailing "/" names the same route.
  const std::vector<std::string> segments = path_segments(route_path(request.path));
  path_known = false;
  for (const Route& route : routes_) {
    if (route.matches(request.method, segments, captured)) return &route;
  }
  // A separate map, so matches in this pass can't overwrite `captured`.
  std::map<std::string, std::string> ignored;
  for (const Route& route : routes_) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      if (route.matches(method, segments, ignored)) path_known = true;
    }
  }
  return nullptr;
}

}  // namespace zirn::http
