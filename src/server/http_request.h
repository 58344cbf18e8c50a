#pragma once
// A request as routes and layers see it: method, decoded path, query and
// path parameters, headers, body (in memory or spooled), and the caller an
// authentication layer attached. Header names compare without ASCII case.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/http_error.h"

namespace zirn::http {

// The authenticated caller of a request, attached by an authentication layer.
struct Caller {
  std::string user_id;
  std::string org_id;
  std::string username;
  std::string role;
  std::optional<double> expires;  // login-session callers: the session's end (epoch seconds)
};

class SpooledBody;

struct Request {
  std::string method;
  std::string path;  // percent-decoded by App::handle before layers and routes see it
  // The matched route as registered ("/memory/{memory_id}"), "" when none
  // matches: set by App before any layer runs, so what a layer decides by
  // is the route the request reaches, however its path is spelled.
  std::string route;
  std::multimap<std::string, std::string> query;  // raw query parameters
  std::map<std::string, std::string> path_params; // from "{name}" segments
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;

  // Declared parameters after validation: present when given or defaulted.
  std::map<std::string, std::string> params;

  // Set by an authentication layer for the handlers that follow it.
  std::optional<Caller> caller;

  // Routes with BodyMode::spooled: the body, in a temporary file (then
  // `body` is empty). Null when the request had no body.
  std::shared_ptr<SpooledBody> spooled_body;

  // Set while the intake asks whether a spooled upload may start: the
  // request has its head only, and the route's handler won't run. Layers
  // decide as for the whole request but record no outcome.
  bool admission_only = false;

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  std::string text(const std::string& name) const;   // "" when absent
  long long integer(const std::string& name) const;   // REQUIRES: declared integer, present
  double number(const std::string& name) const;       // REQUIRES: declared number, present
  bool boolean(const std::string& name) const;        // REQUIRES: declared boolean, present
  // The body parsed as JSON; throws HttpError 422 when it is not JSON or
  // nests deeper than MAX_JSON_DEPTH.
  Json json_body() const;
  // The value of cookie `name` from the Cookie headers; "" when absent.
  std::string cookie(std::string_view name) const;
};

// True when `a` and `b` are equal but for ASCII case (header and host names).
bool iequals(std::string_view a, std::string_view b);

// `path` as routes match it: every trailing "/" removed, but "/" stays.
std::string_view route_path(std::string_view path);

}  // namespace zirn::http
