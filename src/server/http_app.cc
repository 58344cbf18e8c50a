#include "server/http_app.h"

#include <httplib.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>

#include "common/listen_socket.h"
#include "common/restore_journal.h"
#include "common/text.h"
#include "common/http_intake.h"
#include "server/http_route.h"
#include "server/http_wire.h"
#include "server/loopback_hold.h"

namespace zirn::http {
namespace {

// Methods that change state; GET, HEAD and OPTIONS only read.
bool is_state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The answer layers and guards give an upload they let start.
constexpr int ADMITTED = 100;

}  // namespace

struct App::Server {
  HttpFront server;
  int port = 0;
  LoopbackHold listener;
};

App::App(AppInfo info) : info_(std::move(info)) {}
App::~App() { stop(); }

void App::add_middleware(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
void App::add_layer(Layer layer) { layers_.push_back(std::move(layer)); }
void App::set_cors_origins(std::vector<std::string> origins) { origins_.set_cors_origins(std::move(origins)); }
void App::add_allowed_host(std::string host) { origins_.add_allowed_host(std::move(host)); }
bool App::serves_host(std::string_view host) const { return origins_.serves_host(host); }
bool App::is_own_origin(const Request& request) const { return origins_.is_own_origin(request); }

std::optional<Response> App::check_guard(const Route& route, const Request& request) const {
  const bool guarded = route.options.guard == Guard::same_site || is_state_changing(route.method);
  if (guarded && origins_.from_other_origin(request)) {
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

void App::note_route(Request& request) const {
  std::map<std::string, std::string> captured;
  bool path_known = false;
  const Route* route = find_route(request, captured, path_known);
  request.route = route ? route->path : "";
}

Response App::handle(Request& request) const {
  request.path = httplib::detail::decode_url(request.path, false);
  note_route(request);
  if (auto refused = origins_.check_host(request)) return *refused;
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
  } catch (const RestoreNotUndone& refused) {
    return error_response(503, refused.what(), Json(refused.what()));
  } catch (const std::exception& error) {
    return error_response(500, "internal_error", Json(repair_utf8(error.what())));
  } catch (...) {
    return error_response(500, "internal_error", Json(""));
  }
}

App::BodyRule App::body_rule(Request& head, std::uint64_t default_limit) const {
  BodyRule rule;
  rule.max_bytes = default_limit;
  std::map<std::string, std::string> captured;
  bool path_known = false;
  head.path = httplib::detail::decode_url(head.path, false);
  const Route* route = find_route(head, captured, path_known);
  head.route = route ? route->path : "";
  if (!route) return rule;
  rule.max_bytes = route->options.max_body_bytes.value_or(default_limit);
  rule.spooled = route->options.body == BodyMode::spooled;
  rule.compute = route->options.compute_only;
  if (!rule.spooled) return rule;
  head.admission_only = true;
  Response answer;
  if (auto refused = origins_.check_host(head)) {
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
      if (!request.header("Origin").empty() && !origins_.cors_listed(request)) {
        return refusal("Cross-site request refused");
      }
      response = Response::text("", "text/plain", 200);
      response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      std::string asked = request.header("Access-Control-Request-Headers");
      response.headers.emplace_back("Access-Control-Allow-Headers", asked.empty() ? "*" : asked);
      response.headers.emplace_back("Access-Control-Max-Age", "600");
      origins_.add_cors_headers(request, response);
      return response;
    }
    for (const Middleware& middleware : middleware_) {
      if (auto early = middleware(request)) {
        origins_.add_cors_headers(request, *early);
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
      std::optional<Response> invalid = bind_params(found->params, request);
      response = invalid ? std::move(*invalid) : found->handler(request);
    }
  } catch (const HttpError& error) {
    response = error_response(error.status(), error.detail(), Json(error.detail()));
  } catch (const RestoreNotUndone& refused) {
    // A store's write after a restore that could not be undone.
    response = error_response(503, refused.what(), Json(refused.what()));
  } catch (const std::exception& error) {
    response = error_response(500, "internal_error", Json(repair_utf8(error.what())));
  } catch (...) {
    response = error_response(500, "internal_error", Json(""));
  }
  origins_.add_cors_headers(request, response);
  return response;
}

// ---- serving ----------------------------------------------------------------

bool App::bind(const std::string& host, int port) {
  server_ = std::make_unique<Server>();
  // Set before the socket exists, so accepted connections inherit it.
  // Headers and body go out in separate writes: without it the body waits
  // for the client's delayed acknowledgement (~40 ms a request).
  server_->server.set_tcp_nodelay(true);
  errno = 0;
  if (port == 0) {
    server_->port = server_->server.bind_to_any_port(host);
  } else if (server_->server.bind_to_port(host, port)) {
    server_->port = port;
  }
  if (server_->port <= 0) {
    bind_error_ = bind_failure_reason(errno);
    return false;
  }
  bind_error_.clear();
  server_->server.widen_backlog();
  // The own origin is what the socket really serves; "localhost" counts
  // only while no other program can serve it at this port.
  LoopbackHold& listener = server_->listener;
  if (listener.take(server_->server.listening_socket())) {
    origins_.set_listener(listener.address(), listener.serves_both_loopbacks(), listener.localhost_is_own());
  } else {
    origins_.set_listener(host, false, false);
  }
  return true;
}

bool App::localhost_is_own() const { return server_ && server_->listener.localhost_is_own(); }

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
      origins_.add_cors_headers(request, *rule.refusal);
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
