#include "server/http_app.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <exception>

#include "common/console.h"
#include "common/text.h"
#include "server/http_head.h"
#include "server/http_intake.h"
#include "server/spooled_body.h"

namespace zirn::http {
namespace {

constexpr std::string_view kEventStream = "text/event-stream";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits "/memory/{memory_id}" into segments; "{...}" marks a parameter.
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

bool is_param_segment(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::optional<bool> parse_bool(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// A validation failure: 422 with the error body shape.
Response validation_error(std::string detail) {
  return error_response(422, "validation_error", Json(std::move(detail)));
}

// Checks one parameter value against its declaration; the problem text, or
// nullopt when it is acceptable.
std::optional<std::string> check_value(const ParamSpec& param, const std::string& value) {
  std::string where = "query parameter '" + param.name + "'";
  double number = 0;
  switch (param.type) {
    case ParamType::text:
      return std::nullopt;
    case ParamType::boolean:
      if (!parse_bool(value)) return where + ": must be a boolean";
      return std::nullopt;
    case ParamType::integer: {
      auto parsed = parse_py_int(value);
      if (!parsed) return where + ": must be an integer";
      number = static_cast<double>(*parsed);
      break;
    }
    case ParamType::number: {
      auto parsed = parse_py_float(value);
      if (!parsed || !std::isfinite(*parsed)) return where + ": must be a number";
      number = *parsed;
      break;
    }
  }
  auto shown = [&](double bound) {
    if (param.type == ParamType::integer) return std::to_string(static_cast<long long>(bound));
    return Json(bound).dump();
  };
  if (param.min && number < *param.min) return where + ": must be at least " + shown(*param.min);
  if (param.max && number > *param.max) return where + ": must be at most " + shown(*param.max);
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// "host:port" -> "port"; "" without one.
std::string_view port_of(std::string_view authority) {
  std::size_t close = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return authority.substr(colon + 1);
}

// An Origin header split up: "http://host:port" -> {"http", "host:port"}.
// Nullopt for anything else ("null", a path, another scheme).
struct OriginParts {
  std::string_view scheme;
  std::string_view authority;
};
std::optional<OriginParts> split_origin(std::string_view origin) {
  const std::size_t mark = origin.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  OriginParts parts{origin.substr(0, mark), origin.substr(mark + 3)};
  if (!iequals(parts.scheme, "http") && !iequals(parts.scheme, "https")) return std::nullopt;
  if (parts.authority.empty() || parts.authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return parts;
}

// The port of an authority; `scheme`'s default when it names none.
std::string_view port_or_default(std::string_view authority, std::string_view scheme) {
  std::string_view port = port_of(authority);
  if (!port.empty()) return port;
  return iequals(scheme, "https") ? "443" : "80";
}

// Methods that change state; GET, HEAD and OPTIONS only read.
bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Response refusal(std::string_view why) { return error_response(403, why, Json(std::string(why))); }

// The answer layers and guards give an upload they let start.
constexpr int ADMITTED = 100;

// A final route segment "{name:path}" captures the rest of the path.
bool is_rest_segment(const std::string& segment) {
  return is_param_segment(segment) && segment.size() > 7 && segment.ends_with(":path}");
}

std::string param_name(const std::string& segment) {
  std::string name = segment.substr(1, segment.size() - 2);
  if (name.ends_with(":path")) name.resize(name.size() - 5);
  return name;
}

// Whole "name=value" pairs of one Cookie header; quotes around a value dropped.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name) {
  for (const std::string& part : split(header, ";")) {
    std::string_view pair = strip(part);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (strip(pair.substr(0, equals)) != name) continue;
    std::string_view value = strip(pair.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string host_without_port(std::string_view host_header) {
  if (host_header.empty()) return "";
  if (host_header.front() == '[') {
    std::size_t close = host_header.find(']');
    if (close == std::string_view::npos) return std::string(host_header);
    return std::string(host_header.substr(0, close + 1));
  }
  std::size_t colon = host_header.rfind(':');
  if (colon == std::string_view::npos) return std::string(host_header);
  return std::string(host_header.substr(0, colon));
}

// ---- parameters -------------------------------------------------------------

ParamSpec text_param(std::string name, bool required, std::string description,
                     std::optional<std::string> default_value) {
  ParamSpec param;
  param.name = std::move(name);
  param.type = ParamType::text;
  param.required = required;
  param.description = std::move(description);
  param.default_value = std::move(default_value);
  return param;
}

ParamSpec int_param(std::string name, std::optional<long long> default_value,
                    std::optional<long long> min, std::optional<long long> max,
                    std::string description) {
  ParamSpec param;
  param.name = std::move(name);
  param.type = ParamType::integer;
  param.required = !default_value.has_value();
  if (default_value) param.default_value = std::to_string(*default_value);
  if (min) param.min = static_cast<double>(*min);
  if (max) param.max = static_cast<double>(*max);
  param.description = std::move(description);
  return param;
}

// ---- request ----------------------------------------------------------------

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

std::string Request::text(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

long long Request::integer(const std::string& name) const {
  return parse_py_int(text(name)).value_or(0);
}

double Request::number(const std::string& name) const {
  return parse_py_float(text(name)).value_or(0.0);
}

bool Request::boolean(const std::string& name) const {
  return parse_bool(text(name)).value_or(false);
}

Json Request::json_body() const {
  if (json_nesting_exceeds(body)) {
    throw HttpError(422, "Request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  auto parsed = parse_json(body);
  if (!parsed) throw HttpError(422, "Request body must be valid JSON");
  return std::move(*parsed);
}

std::string Request::cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "Cookie")) continue;
    if (auto found = find_cookie(value, name)) return *found;
  }
  return "";
}

// ---- responses --------------------------------------------------------------

bool StreamSink::event(std::string_view name, const Json& payload) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += dumps(payload);
  frame += "\n\n";
  return write(frame);
}

Response Response::json(const Json& value, int status) {
  Response response;
  response.status = status;
  response.body = dumps(value);
  return response;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

Response Response::event_stream(std::function<void(StreamSink&)> producer) {
  Response response;
  response.content_type = std::string(kEventStream);
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("X-Accel-Buffering", "no");
  response.stream = std::move(producer);
  return response;
}

Response error_response(int status, std::string_view error, const Json& detail) {
  Json body = Json::object();
  body["error"] = std::string(error);
  body["detail"] = detail;
  return Response::json(body, status);
}

// ---- app --------------------------------------------------------------------

struct App::Route {
  std::string method;
  std::string path;
  std::vector<std::string> segments;
  std::vector<ParamSpec> params;
  Handler handler;
  RouteOptions options;

  // `request_segments` are of the decoded path: nothing is decoded again, so
  // the route matched is the one the layers saw.
  bool matches(const std::string& request_method, const std::vector<std::string>& request_segments,
               std::map<std::string, std::string>& captured) const {
    if (method != request_method) return false;
    const bool rest = !segments.empty() && is_rest_segment(segments.back());
    if (rest ? request_segments.size() < segments.size() : request_segments.size() != segments.size())
      return false;
    std::map<std::string, std::string> values;
    for (std::size_t idx = 0; idx < segments.size(); ++idx) {
      if (rest && idx + 1 == segments.size()) {
        std::string tail = request_segments[idx];
        for (std::size_t more = idx + 1; more < request_segments.size(); ++more) tail += "/" + request_segments[more];
        if (tail.empty()) return false;
        values[param_name(segments[idx])] = std::move(tail);
      } else if (is_param_segment(segments[idx])) {
        if (request_segments[idx].empty()) return false;
        values[param_name(segments[idx])] = request_segments[idx];
      } else if (segments[idx] != request_segments[idx]) {
        return false;
      }
    }
    captured = std::move(values);
    return true;
  }
};

struct App::Server {
  HttpFront server;
  int port = 0;
};

App::App(AppInfo info) : info_(std::move(info)) {}
App::~App() { stop(); }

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

void App::add_middleware(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
void App::add_layer(Layer layer) { layers_.push_back(std::move(layer)); }
void App::set_cors_origins(std::vector<std::string> origins) { cors_origins_ = std::move(origins); }
void App::add_allowed_host(std::string host) { allowed_hosts_.push_back(std::move(host)); }

bool App::serves_host(std::string_view host) const {
  if (is_loopback_host(host)) return true;
  for (const std::string& allowed : allowed_hosts_) {
    if (allowed == "*" || iequals(allowed, host)) return true;
  }
  return false;
}

bool App::is_own_origin(const Request& request) const {
  const std::string origin = request.header("Origin");
  const std::string host_header = request.header("Host");
  if (origin.empty() || host_header.empty()) return false;
  const std::optional<OriginParts> parts = split_origin(origin);
  if (!parts) return false;
  // The browser put the port it reached this server on into Host: a page of
  // this server has that port too, whatever name it was loaded under.
  return serves_host(host_without_port(parts->authority)) &&
         port_or_default(parts->authority, parts->scheme) == port_or_default(host_header, parts->scheme);
}

bool App::from_other_origin(const Request& request) const {
  // "same-site" is another port or subdomain of this host: another page.
  const std::string fetch_site = request.header("Sec-Fetch-Site");
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return true;
  return !request.header("Origin").empty() && !is_own_origin(request);
}

bool App::cors_listed(const Request& request) const {
  if (is_own_origin(request)) return true;
  const std::string origin = request.header("Origin");
  for (const std::string& allowed : cors_origins_) {
    if (allowed != "*" && allowed == origin) return true;
  }
  return false;
}

std::optional<Response> App::check_host(const Request& request) const {
  // A browser sends the name it resolved: any other name is a rebinding
  // page reaching this server through a name of its own.
  std::string host = host_without_port(request.header("Host"));
  if (host.empty() || serves_host(host)) return std::nullopt;
  return refusal("Host not allowed");
}

std::optional<Response> App::check_guard(const Route& route, const Request& request) const {
  if ((route.options.guard == Guard::same_site || is_state_changing(route.method)) && from_other_origin(request)) {
    return refusal("Cross-site request refused");
  }
  // A page of another site may post text or forms without asking first;
  // only JSON needs the pre-flight that the guard's checks rely on.
  const bool has_body = !request.body.empty();
  if (route.options.json_body || (has_body && is_state_changing(route.method) && !route.options.raw_body)) {
    std::string type = ascii_lower(request.header("Content-Type"));
    if (type.rfind("application/json", 0) != 0) {
      return validation_error("Request body must be JSON (Content-Type: application/json)");
    }
  }
  return std::nullopt;
}

void App::add_cors_headers(const Request& request, Response& response) const {
  std::string origin = request.header("Origin");
  if (origin.empty()) return;
  const bool wildcard = std::find(cors_origins_.begin(), cors_origins_.end(), "*") != cors_origins_.end();
  if (cors_listed(request)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    response.headers.emplace_back("Vary", "Origin");
  } else if (wildcard) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  }
}

Response App::handle(Request& request) const {
  request.path = httplib::detail::decode_url(request.path, false);
  if (auto refused = check_host(request)) return *refused;
  return run_layers(request, layers_.size());
}

// Layer `depth - 1` around the layers inside it; depth 0 is the route itself.
Response App::run_layers(Request& request, std::size_t depth) const {
  if (depth == 0) return handle_route(request);
  const Next next = [this, depth](Request& inner) { return run_layers(inner, depth - 1); };
  try {
    return layers_[depth - 1](request, next);
  } catch (const HttpError& error) {
    return error_response(error.status(), error.detail(), Json(error.detail()));
  } catch (const std::exception& error) {
    return error_response(500, "internal_error", Json(repair_utf8(error.what())));
  } catch (...) {
    return error_response(500, "internal_error", Json(""));
  }
}

const App::Route* App::find_route(const Request& request, std::map<std::string, std::string>& captured,
                                  bool& path_known) const {
  // A trailing "/" names the same route (as the layers' decisions read it).
  std::string_view route_path = request.path;
  while (route_path.size() > 1 && route_path.back() == '/') route_path.remove_suffix(1);
  const std::vector<std::string> segments = path_segments(route_path);
  path_known = false;
  for (const Route& route : routes_) {
    if (route.matches(request.method, segments, captured)) return &route;
  }
  std::map<std::string, std::string> ignored;
  for (const Route& route : routes_) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      if (route.matches(method, segments, ignored)) path_known = true;
    }
  }
  return nullptr;
}

App::BodyRule App::body_rule(Request& head, std::uint64_t default_limit) const {
  BodyRule rule;
  rule.max_bytes = default_limit;
  std::map<std::string, std::string> captured;
  bool path_known = false;
  head.path = httplib::detail::decode_url(head.path, false);
  const Route* route = find_route(head, captured, path_known);
  if (!route) return rule;
  rule.max_bytes = route->options.max_body_bytes.value_or(default_limit);
  rule.spooled = route->options.body == BodyMode::spooled;
  rule.compute = route->options.compute_only;
  if (!rule.spooled) return rule;
  head.admission_only = true;
  Response answer;
  if (auto refused = check_host(head)) {
    answer = std::move(*refused);
  } else {
    answer = run_layers(head, layers_.size());
  }
  if (answer.status != ADMITTED) rule.refusal = std::move(answer);
  return rule;
}

Response App::handle_route(Request& request) const {
  Response response;
  try {
    if (request.method == "OPTIONS") {
      // Another origin's pre-flight gets no leave: the "*" of open reads
      // would let any page (another local app on another port among them)
      // send JSON with headers of its choosing.
      if (!request.header("Origin").empty() && !cors_listed(request)) return refusal("Cross-site request refused");
      response = Response::text("", "text/plain", 200);
      response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      std::string asked = request.header("Access-Control-Request-Headers");
      response.headers.emplace_back("Access-Control-Allow-Headers", asked.empty() ? "*" : asked);
      response.headers.emplace_back("Access-Control-Max-Age", "600");
      add_cors_headers(request, response);
      return response;
    }
    for (const Middleware& middleware : middleware_) {
      if (auto early = middleware(request)) {
        add_cors_headers(request, *early);
        return *early;
      }
    }
    std::map<std::string, std::string> captured;
    bool path_known = false;
    const Route* found = find_route(request, captured, path_known);
    if (found) request.path_params = std::move(captured);
    if (!found) {
      response = path_known ? error_response(405, "Method Not Allowed", Json("Method Not Allowed"))
                            : error_response(404, "Not Found", Json("Not Found"));
    } else if (auto refused = check_guard(*found, request)) {
      response = std::move(*refused);
    } else if (request.admission_only) {
      response.status = ADMITTED;
    } else {
      request.params.clear();
      std::optional<Response> invalid;
      for (const ParamSpec& param : found->params) {
        auto it = request.query.find(param.name);
        if (it == request.query.end()) {
          auto path_it = request.path_params.find(param.name);
          if (path_it != request.path_params.end()) {
            request.params[param.name] = path_it->second;
            continue;
          }
          if (param.default_value) {
            request.params[param.name] = *param.default_value;
          } else if (param.required) {
            invalid = validation_error("query parameter '" + param.name + "': field required");
            break;
          }
          continue;
        }
        if (auto problem = check_value(param, it->second)) {
          invalid = validation_error(*problem);
          break;
        }
        request.params[param.name] = param.type == ParamType::text ? repair_utf8(it->second) : it->second;
      }
      response = invalid ? std::move(*invalid) : found->handler(request);
    }
  } catch (const HttpError& error) {
    response = error_response(error.status(), error.detail(), Json(error.detail()));
  } catch (const std::exception& error) {
    response = error_response(500, "internal_error", Json(repair_utf8(error.what())));
  } catch (...) {
    response = error_response(500, "internal_error", Json(""));
  }
  add_cors_headers(request, response);
  return response;
}

// ---- serving ----------------------------------------------------------------

namespace {

class HttplibSink : public StreamSink {
 public:
  explicit HttplibSink(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view data) override {
    if (!open_) return false;
    if (sink_.is_writable && !sink_.is_writable()) {
      open_ = false;
      return false;
    }
    open_ = sink_.write(data.data(), data.size());
    return open_;
  }

 private:
  httplib::DataSink& sink_;
  bool open_ = true;
};

// The path as sent, before any decoding: App::handle decodes it once.
std::string raw_path(const httplib::Request& raw) {
  if (raw.target.empty()) return raw.path;
  return raw.target.substr(0, raw.target.find('?'));
}

Request to_request(const httplib::Request& raw) {
  Request request;
  request.method = raw.method;
  request.path = raw_path(raw);
  for (const auto& [key, value] : raw.params) request.query.emplace(key, value);
  for (const auto& [key, value] : raw.headers) request.headers.emplace_back(key, value);
  request.body = raw.body;
  request.remote_addr = raw.remote_addr;
  request.spooled_body = take_spooled_body();
  return request;
}

// A request as far as its head tells, for App::body_rule.
Request head_request(const RequestHead& head, std::string_view head_bytes, const std::string& remote_ip) {
  Request request;
  request.method = head.method;
  const std::size_t query = head.target.find('?');
  request.path = head.target.substr(0, query);
  if (query != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(head.target.substr(query + 1), params);
    for (const auto& [key, value] : params) request.query.emplace(key, value);
  }
  request.headers = head_fields(head_bytes);
  request.remote_addr = remote_ip;
  return request;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A whole HTTP reply for the intake to send (the connection then closes).
std::string reply_bytes(const Response& response) {
  std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) +
                      "\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [key, value] : response.headers) reply += key + ": " + value + "\r\n";
  return reply + "\r\n" + response.body;
}

void write_response(Response response, httplib::Response& raw) {
  raw.status = response.status;
  for (const auto& [key, value] : response.headers) raw.set_header(key, value);
  if (!response.stream) {
    raw.set_content(response.body, response.content_type);
    return;
  }
  auto producer = std::make_shared<std::function<void(StreamSink&)>>(std::move(response.stream));
  raw.set_chunked_content_provider(response.content_type, [producer](std::size_t, httplib::DataSink& sink) {
    HttplibSink adapter(sink);
    try {
      (*producer)(adapter);
    } catch (const std::exception& error) {
      console_error(std::string("  [HTTP] stream failed: ") + error.what());
    } catch (...) {
      console_error("  [HTTP] stream failed");
    }
    sink.done();
    return true;
  });
}

IntakeLimits intake_limits(const ServerLimits& limits) {
  IntakeLimits intake;
  intake.head_timeout = std::chrono::seconds(limits.header_timeout_seconds);
  intake.body_timeout = std::chrono::seconds(limits.read_timeout_seconds);
  intake.idle_timeout = std::chrono::seconds(limits.keep_alive_seconds);
  intake.write_timeout = std::chrono::seconds(limits.write_timeout_seconds);
  intake.max_buffered_body = limits.max_body_bytes;
  intake.spool_dir = limits.spool_dir;
  return intake;
}

Response library_error(int status) {
  std::string detail;
  switch (status) {
    case 400: detail = "Bad request"; break;
    case 404: detail = "Not Found"; break;
    case 405: detail = "Method Not Allowed"; break;
    case 413: detail = "Request body too large"; break;
    case 414: detail = "Request URI too long"; break;
    case 416: detail = "Range not satisfiable"; break;
    default: detail = "HTTP error " + std::to_string(status); break;
  }
  return error_response(status, detail, Json(detail));
}

}  // namespace

bool App::bind(const std::string& host, int port) {
  server_ = std::make_unique<Server>();
  // Set before the socket exists, so accepted connections inherit it.
  // Headers and body go out in separate writes: without it the body waits
  // for the client's delayed acknowledgement (~40 ms a request).
  server_->server.set_tcp_nodelay(true);
  if (port == 0) {
    server_->port = server_->server.bind_to_any_port(host);
  } else if (server_->server.bind_to_port(host, port)) {
    server_->port = port;
  }
  if (server_->port <= 0) return false;
  server_->server.widen_backlog();
  return true;
}

int App::bound_port() const { return server_ ? server_->port : 0; }

bool App::listen_after_bind(const ServerLimits& limits) {
  if (!server_) return false;
  HttpFront& server = server_->server;
  IntakeLimits intake = intake_limits(limits);
  intake.plan_body = [this, default_limit = intake.max_buffered_body](
                         const RequestHead& head, std::string_view head_bytes, const std::string& remote_ip) {
    Request request = head_request(head, head_bytes, remote_ip);
    BodyRule rule = body_rule(request, default_limit);
    BodyPlan plan;
    plan.max_bytes = rule.max_bytes;
    plan.spool = rule.spooled;
    plan.compute = rule.compute;
    if (rule.refusal) {
      add_cors_headers(request, *rule.refusal);
      plan.refusal = reply_bytes(*rule.refusal);
    }
    return plan;
  };
  server.configure(intake, limits.worker_threads, limits.compute_threads);
  // Bodies reach the library only once the intake took them under their
  // route's limit (spooled ones as none at all).
  server.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  server.set_write_timeout(limits.write_timeout_seconds, 0);
  auto dispatch = [this](const httplib::Request& raw, httplib::Response& out) {
    Request request = to_request(raw);
    write_response(handle(request), out);
    if (!out.content_provider_) mark_whole_reply();
  };
  for (const char* pattern : {".*"}) {
    server.Get(pattern, dispatch);
    server.Post(pattern, dispatch);
    server.Put(pattern, dispatch);
    server.Delete(pattern, dispatch);
    server.Patch(pattern, dispatch);
    server.Options(pattern, dispatch);
  }
  server.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
    Response response = error_response(500, "internal_error", Json("internal error"));
    write_response(std::move(response), out);
  });
  // Answers the library makes itself (a malformed request, a body over the
  // limit) get the error body every other failure has.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& out) {
        if (!out.body.empty() || out.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
        write_response(library_error(out.status), out);
        return httplib::Server::HandlerResponse::Handled;
      }));
  const bool served = server.listen_after_bind();
  server.finish();
  return served;
}

void App::stop() {
  if (server_) server_->server.stop();
}

}  // namespace zirn::http
