#pragma once
// A small layer over the HTTP framework: routes registered in order, query
// parameters declared with type, default and bounds and checked before the
// handler runs, one error body for every failure, CORS, the cross-site guard
// for routes that touch local files or state, per-route body limits (bodies
// buffered in memory, or spooled to a file for large uploads), layers that
// wrap the whole chain (authentication, audit), and server-sent event
// streams.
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
#include "server/http_origin.h"
#include "server/http_params.h"
#include "server/http_reply.h"
#include "server/http_request.h"

namespace zirn::http {

using Handler = std::function<Response(Request&)>;

// How a route is protected beyond CORS and the Host check (which every
// request passes: its Host must be a name the server is reached by).
enum class Guard {
  none,
  // Routes that read local files or private state: refuse requests from
  // pages of other origins (an Origin that is not the server's own, "null"
  // included; Sec-Fetch-Site "cross-site" or "same-site"). POST, PUT, PATCH
  // and DELETE routes always have it.
  same_site,
};

enum class BodyMode {
  buffered,  // received whole into Request::body (memory) before a worker runs
  // Received into a temporary file (Request::spooled_body) as it arrives;
  // needs a Content-Length. Before the first byte is stored, the request's
  // head passes the Host check, the layers (with admission_only) and the
  // route's guard: an upload they would refuse is refused at once.
  spooled,
};

struct RouteOptions {
  Guard guard = Guard::none;
  bool json_body = false;  // the body must be JSON (Content-Type checked), even when empty
  // State-changing routes accept a body only as JSON unless this is set
  // (uploads of other types).
  bool raw_body = false;
  // Largest body accepted (413 with the error body beyond it, answered by
  // the intake before the body is read); absent: the server's default.
  std::optional<std::uint64_t> max_body_bytes{};
  BodyMode body = BodyMode::buffered;
  // The handler only computes: it never waits on another service, a client
  // or a lock held for long. Served by the compute workers (ServerLimits).
  bool compute_only = false;
};

struct AppInfo {
  std::string title;
  std::string version;
  std::string description;
};

struct ServerLimits {
  std::size_t worker_threads = 32;
  std::size_t max_body_bytes = 64u << 20;  // the limit of routes without their own
  int read_timeout_seconds = 60;    // longest a request's body may take to arrive
  int write_timeout_seconds = 600;  // longest one write of a response may wait
  int header_timeout_seconds = 10;  // longest a request's head may take to arrive
  int keep_alive_seconds = 5;       // idle time between requests of one connection
  std::string spool_dir{};          // where spooled uploads are kept (empty: the temp folder)
  std::size_t compute_threads = 0;  // for compute-only routes; 0: they share worker_threads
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
  // wildcard or an echoed arbitrary origin. "*" opens replies to reading
  // only: pre-flights pass for the server's own origin and the listed ones,
  // and no origin but its own passes the same-site guard.
  void set_cors_origins(std::vector<std::string> origins);
  // Extra host names the server is reached by (ZIRN_HOST, ZIRN_ALLOWED_HOSTS),
  // for the Host check, the same-site guard and CORS. "*" admits any Host
  // header but makes no origin the server's own.
  void add_allowed_host(std::string host);
  // True when `host` (without port) is a name this server is reached by:
  // loopback or an allowed host. Case-insensitive.
  bool serves_host(std::string_view host) const;
  // True when the request's Origin is this server's own: scheme http (or
  // https, behind a proxy that ends TLS), a host the server really serves
  // (its listening address, "localhost" while that reaches it alone, a
  // named allowed host; never through "*"), and the port of the request's
  // Host header (the port the browser reached the server on; absent ports
  // are the scheme's default). A page on another port of the same machine
  // is another origin.
  bool is_own_origin(const Request& request) const;

  // Handles one request without a socket (used by tests and by the server's
  // own dispatch). Never throws.
  Response handle(Request& request) const;

  // How the body of a request whose head is `head` is received: the
  // matched route's limit (else `default_limit`) and body mode. For a
  // spooled route the Host check, the layers (admission_only) and the guard
  // run on the head first; `refusal` is their answer when they refuse.
  struct BodyRule {
    std::uint64_t max_bytes = 0;
    bool spooled = false;
    bool compute = false;
    std::optional<Response> refusal;
  };
  BodyRule body_rule(Request& head, std::uint64_t default_limit) const;

  // Binds and serves until stop(). Returns false when binding failed;
  // bind_error() then says why ("Address already in use", an unknown host). The
  // bound socket decides which origins are the server's own (http_origin.h);
  // on a loopback address it also holds the other loopback address of the
  // port (loopback_hold.h).
  bool bind(const std::string& host, int port);  // port 0 = any free port
  const std::string& bind_error() const { return bind_error_; }
  int bound_port() const;
  // After bind(): "localhost" at the bound port reaches this server alone.
  bool localhost_is_own() const;
  bool listen_after_bind(const ServerLimits& limits = {});  // blocks
  void stop();

 private:
  struct Route;
  struct Server;
  AppInfo info_;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  std::vector<Layer> layers_;
  OriginPolicy origins_;
  std::unique_ptr<Server> server_;
  std::string bind_error_;

  std::optional<Response> check_guard(const Route& route, const Request& request) const;
  Response run_layers(Request& request, std::size_t depth) const;
  Response handle_route(Request& request) const;
  void note_route(Request& request) const;  // sets request.route
  const Route* find_route(const Request& request, std::map<std::string, std::string>& captured,
                          bool& path_known) const;
};

}  // namespace zirn::http
