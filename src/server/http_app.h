#pragma once
// A small layer over the HTTP framework: routes registered in order, query
// parameters declared with type, default and bounds and checked before the
// handler runs, one error body for every failure, CORS, the cross-site guard
// for routes that touch local files or state, per-route body limits (bodies
// buffered, or streamed to the handler), layers that wrap the whole chain
// (authentication, audit), and server-sent event streams.
//
// Paths are percent-decoded once, before any layer runs: layers and routes
// see the same path, and route segments are matched without decoding again.
//
// Thread-safety: routes and layers are registered before listen(); handlers
// then run concurrently on the worker threads.

#include <cstddef>
#include <cstdint>
#include <functional>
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

enum class ParamType { text, integer, number, boolean };

// One declared query (or path) parameter.
struct ParamSpec {
  std::string name;
  ParamType type = ParamType::text;
  bool required = false;
  std::optional<std::string> default_value;  // as text; absent = no default
  std::optional<double> min;                 // inclusive bounds for numbers
  std::optional<double> max;
  std::string description;
};

// Convenience makers for the common cases.
ParamSpec text_param(std::string name, bool required, std::string description = "",
                     std::optional<std::string> default_value = std::nullopt);
ParamSpec int_param(std::string name, std::optional<long long> default_value,
                    std::optional<long long> min, std::optional<long long> max,
                    std::string description = "");

// The authenticated caller of a request, attached by an authentication layer.
struct Caller {
  std::string user_id;
  std::string org_id;
  std::string username;
  std::string role;
  std::optional<double> expires;  // login-session callers: the session's end (epoch seconds)
};

// How reading a request body ended.
enum class BodyRead {
  complete,   // every byte was handed to the receiver
  too_large,  // the body passed the route's limit (nothing past it was handed on)
  stopped,    // the receiver returned false
  failed,     // the client went away or sent a malformed body
};

// Receives a body in pieces; returns false to stop reading.
using BodyReceiver = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string method;
  std::string path;  // percent-decoded by App::handle before layers and routes see it
  std::multimap<std::string, std::string> query;  // raw query parameters
  std::map<std::string, std::string> path_params; // from "{name}" segments
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;

  // Declared parameters after validation: present when given or defaulted.
  std::map<std::string, std::string> params;

  // Set by an authentication layer for the handlers that follow it.
  std::optional<Caller> caller;

  // The body still on the connection (set by the transport; unset when
  // `body` holds the whole body, as in tests). Buffered routes have it read
  // into `body` before the handler runs; streamed routes call read_body().
  std::function<BodyRead(const BodyReceiver& receiver, std::size_t limit)> body_source;
  std::size_t body_limit = 0;  // the matched route's limit, for read_body()
  bool body_taken = false;     // read_body() was called (it reads once); else the transport drains it

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  std::string text(const std::string& name) const;   // "" when absent
  long long integer(const std::string& name) const;   // REQUIRES: declared integer, present
  double number(const std::string& name) const;       // REQUIRES: declared number, present
  bool boolean(const std::string& name) const;        // REQUIRES: declared boolean, present
  // The body parsed as JSON; throws HttpError 422 when it is not JSON.
  Json json_body() const;
  // The value of cookie `name` from the Cookie headers; "" when absent.
  std::string cookie(std::string_view name) const;
  // Streams the body to `receiver` under the route's limit (routes with
  // BodyMode::streamed); at most once. The transport reads a body to its end
  // whatever the outcome (bytes past the limit are dropped). Without a
  // transport source it hands over `body` whole.
  BodyRead read_body(const BodyReceiver& receiver);
};

// Writes server-sent events (or raw chunks) to a streaming response.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // False once the client has gone away.
  virtual bool write(std::string_view data) = 0;
  bool event(std::string_view name, const Json& payload);  // "event: NAME\ndata: JSON\n\n"
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is produced by this function on the worker thread; it
  // must catch its own exceptions (the layer also catches, and ends the stream).
  std::function<void(StreamSink&)> stream;

  static Response json(const Json& value, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response text(std::string body, std::string content_type, int status = 200);
  static Response event_stream(std::function<void(StreamSink&)> producer);
};

using Handler = std::function<Response(Request&)>;

// How a route is protected beyond CORS.
enum class Guard {
  none,
  // State-changing or local-access routes: refuse an Origin that is not the
  // server's own and a Host that is not loopback or the configured host.
  same_site,
};

enum class BodyMode {
  buffered,  // read whole into Request::body before the handler runs
  streamed,  // left on the connection; the handler calls Request::read_body()
};

struct RouteOptions {
  RouteOptions() = default;
  RouteOptions(Guard route_guard, bool json = false) : guard(route_guard), json_body(json) {}  // NOLINT: {guard, json}

  Guard guard = Guard::none;
  bool json_body = false;  // the body must be JSON (Content-Type checked)
  // Largest body accepted (413 beyond it); absent: the app's default limit.
  std::optional<std::size_t> max_body_bytes;
  BodyMode body = BodyMode::buffered;
};

struct AppInfo {
  std::string title;
  std::string version;
  std::string description;
};

struct ServerLimits {
  std::size_t worker_threads = 32;
  std::size_t max_body_bytes = 64u << 20;  // the default limit of routes without their own
  int read_timeout_seconds = 60;
  int write_timeout_seconds = 600;
};

class App {
 public:
  explicit App(AppInfo info);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const { return info_; }

  // Routes match in registration order. `path` may hold "{name}" segments.
  void route(std::string method, std::string path, std::vector<ParamSpec> params, Handler handler,
             RouteOptions options = {});
  // Paths registered so far, as "METHOD /path", in order.
  std::vector<std::string> route_list() const;

  // Runs before every route (e.g. authentication); returning a response ends
  // the request with it.
  using Middleware = std::function<std::optional<Response>(Request&)>;
  void add_middleware(Middleware middleware);

  // A layer around the whole chain: it gets each request with `next`, which
  // runs the layers inside it, CORS and the route, and returns the response
  // (call it at most once). The layer added last is the outermost; every
  // layer is outside CORS and the pre-flight answer. What a layer throws is
  // answered like a handler's failure.
  using Next = std::function<Response(Request&)>;
  using Layer = std::function<Response(Request&, const Next& next)>;
  void add_layer(Layer layer);

  // CORS: allowed origins ("*" = any). Credentials are never allowed with a
  // wildcard or an echoed arbitrary origin.
  void set_cors_origins(std::vector<std::string> origins);
  // Extra host names accepted by the same-site guard (the configured host
  // and the names of ZIRN_ALLOWED_HOSTS).
  void add_allowed_host(std::string host);
  // True when `host` (without port) is a name this server is reached by:
  // loopback or an allowed host. Case-insensitive.
  bool serves_host(std::string_view host) const;
  // True when the request's Origin (when it has one) is this server itself:
  // scheme-less host[:port] equal to its Host header, with a served host.
  bool is_own_origin(const Request& request) const;

  // Handles one request without a socket (used by tests and by the server's
  // own dispatch). Never throws.
  Response handle(Request& request) const;

  // Binds and serves until stop(). Returns false when binding failed.
  bool bind(const std::string& host, int port);  // port 0 = any free port
  int bound_port() const;
  bool listen_after_bind(const ServerLimits& limits = {});  // blocks
  void stop();

 private:
  struct Route;
  struct Server;
  AppInfo info_;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  std::vector<Layer> layers_;
  std::vector<std::string> cors_origins_{"*"};
  std::vector<std::string> allowed_hosts_;
  std::unique_ptr<Server> server_;

  std::optional<Response> check_guard(const Route& route, const Request& request) const;
  void add_cors_headers(const Request& request, Response& response) const;
  Response run_layers(Request& request, std::size_t depth) const;
  Response handle_route(Request& request) const;
  std::optional<Response> read_buffered_body(const Route& route, Request& request) const;
  std::size_t largest_body_limit(std::size_t default_limit) const;
  std::size_t default_body_limit_ = 64u << 20;
};

// "host:port" -> "host" (keeps "[::1]" whole).
std::string host_without_port(std::string_view host_header);

// The error body {"error": error, "detail": detail} with `status`.
Response error_response(int status, std::string_view error, const Json& detail);

}  // namespace zirn::http
