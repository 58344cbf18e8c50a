#pragma once
// A registered route of App and how a request's path finds it: segments
// matched in order, "{name}" segments captured, a final "{name:path}"
// taking the rest of the path. Routes match in registration order.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_app.h"

namespace zirn::http {

struct App::Route {
  std::string method;
  std::string path;
  std::vector<std::string> segments;
  std::vector<ParamSpec> params;
  Handler handler;
  RouteOptions options;

  // `request_segments` are of the decoded path: nothing is decoded again, so
  // the route matched is the one the layers saw. On a match, the "{name}"
  // (and final "{name:path}") segments' values go to `captured`.
  bool matches(const std::string& request_method, const std::vector<std::string>& request_segments,
               std::map<std::string, std::string>& captured) const;
};

// Splits "/memory/{memory_id}" into segments; "{...}" marks a parameter.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace zirn::http
