/*
 * Serves one McpServer over HTTP with server-sent events. GET /sse creates a session under a
 * random id, queues an "endpoint" frame for it, and hands the connection to a chunked provider
 * that calls pump over and over. POST /messages/ finds the session by its session_id query
 * parameter and passes the parsed JSON to the server; each reply is pushed onto that session's
 * queue as a "message" frame. The sessions map, guarded by sessions_mutex, is the shared state:
 * open_session adds to it, forget removes an entry when its stream ends, and stop closes every
 * session before stopping HTTP. bind must run before serve, since it records the port that the
 * Host and Origin checks compare against.
 */
#include "tool_bridge/sse_transport.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/console.h"
#include "common/hash.h"
#include "common/http_intake.h"
#include "common/listen_socket.h"
#include "tool_bridge/mcp_server.h"

namespace zirn {

namespace {

// The events waiting for one client's stream.
struct Session {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> events;  // GUARDED_BY(mutex): whole SSE frames
  // Once set, push drops new frames and the next pump returns false, ending the stream; forget and
  // stop set it.
  bool closed = false;             // GUARDED_BY(mutex)

  // Notifies after releasing the lock, so a woken pump does not block at once on the mutex; a
  // frame pushed after close is discarded without error.
  void push(std::string frame) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      events.push_back(std::move(frame));
    }
    wake.notify_all();
  }
};

// The data goes on a single "data:" line, so a line break inside it would split the field.
std::string frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\r\ndata: " + data + "\r\n\r\n";
}

std::vector<std::string> local_names(const std::string& bind_host) {
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  if (!bind_host.empty() && bind_host != "0.0.0.0" && bind_host != "::") {
    names.push_back(bind_host.find(':') != std::string::npos && bind_host.front() != '[' ? "[" + bind_host + "]"
                                                                                         : bind_host);
  }
  return names;
}

}  // namespace

// Matching is exact and case-sensitive. With port 8000, "localhost" and "localhost:8000" pass,
// while "LOCALHOST", "localhost:8001" and an empty header fail.
bool allowed_host(const std::string& host_header, const std::string& bind_host, int port) {
  const std::string with_port = ":" + std::to_string(port);
  for (const std::string& name : local_names(bind_host)) {
    if (host_header == name || host_header == name + with_port) return true;
  }
  return false;
}

bool allowed_origin(const std::string& origin, const std::string& bind_host, int port) {
  if (origin.empty()) return true;
  const std::string with_port = ":" + std::to_string(port);
  for (const std::string& name : local_names(bind_host)) {
    if (origin == "http://" + name + with_port) return true;
  }
  return false;
}

struct SseTransport::Impl {
  McpServer& server;
  SseOptions options;
  // Requests reach a worker only once they have arrived whole: a client
  // that trickles its head holds no thread, and is cut off (408) when late.
  http::HttpFront http;
  // Set by bind to the port actually bound, which differs from options.port when that is 0.
  int port = 0;

  std::mutex sessions_mutex;
  // Keyed by the hex id that open_stream draws; an entry lives exactly as long as its stream.
  std::map<std::string, std::shared_ptr<Session>> sessions;  // GUARDED_BY(sessions_mutex)

  Impl(McpServer& mcp, SseOptions opts) : server(mcp), options(std::move(opts)) {}

  // When either check fails, fills in a 403 reply and returns true; both handlers then return
  // without touching any session.
  bool refused(const httplib::Request& request, httplib::Response& response) {
    const std::string host = request.get_header_value("Host");
    const std::string origin = request.get_header_value("Origin");
    if (allowed_host(host, options.host, port) && allowed_origin(origin, options.host, port)) return false;
    response.status = 403;
    response.set_content("Forbidden", "text/plain");
    http::mark_whole_reply();
    return true;
  }

  // Returns a shared copy, so the session stays valid for the caller even if forget erases it
  // meanwhile; an unknown or empty id gives nullptr.
  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard lock(sessions_mutex);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  // Erases the entry under sessions_mutex, then marks the session closed under its own mutex,
  // never holding both at once. A second call for the same id finds nothing and returns. A pump
  // still waiting wakes and ends its stream.
  void forget(const std::string& id) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(sessions_mutex);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      session = it->second;
      sessions.erase(it);
    }
    std::lock_guard lock(session->mutex);
    session->closed = true;
    session->wake.notify_all();
  }

  // Every session has its stream open (a session ends with its stream), so
  // the sessions are the streams to count.
  std::shared_ptr<Session> open_session(const std::string& id) {
    std::lock_guard lock(sessions_mutex);
    // The count check and the insertion share one lock, so concurrent GETs cannot overshoot the
    // bound. With max_streams 2 and two sessions open, a third call gets nullptr.
    if (sessions.size() >= static_cast<std::size_t>(options.max_streams)) return nullptr;
    auto session = std::make_shared<Session>();
    sessions[id] = session;
    return session;
  }

  void open_stream(const httplib::Request& request, httplib::Response& response) {
    if (refused(request, response)) return;
    const std::string id = random_hex(16);
    std::shared_ptr<Session> session = open_session(id);
    if (!session) {
      response.status = 503;
      // A stream whose client went away is found, and its place freed, at
      // its next keep-alive.
      const int retry_after = std::max(1, static_cast<int>(std::ceil(options.keepalive_seconds)));
      response.set_header("Retry-After", std::to_string(retry_after));
      // Closing the connection keeps a refused client from idling on a worker thread.
      response.set_header("Connection", "close");
      response.set_content("Too many open streams (" + std::to_string(options.max_streams) +
                               " at most): close one, or try again later",
                           "text/plain");
      http::mark_whole_reply();
      return;
    }
    // Queued before streaming starts, so the first pump finds it and sends it without waiting.
    session->push(frame("endpoint", "/messages/?session_id=" + id));
    response.set_header("Cache-Control", "no-store");
    // The provider captures the session shared, so the Session outlives its map entry while the
    // stream runs. The release callback calls forget whenever the stream ends, which frees its
    // slot under the bound.
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, session](std::size_t, httplib::DataSink& sink) { return pump(*session, sink); },
        [this, id](bool) { forget(id); });
  }

  // Sends what is queued, or a keep-alive comment after a quiet spell;
  // false ends the stream.
  bool pump(Session& session, httplib::DataSink& sink) {
    // Waits at most keepalive_seconds; the predicate covers spurious wakeups and frames queued
    // before the wait began.
    std::unique_lock lock(session.mutex);
    session.wake.wait_for(lock, std::chrono::duration<double>(options.keepalive_seconds),
                          [&] { return session.closed || !session.events.empty(); });
    if (session.closed) return false;
    // Clearing after the move leaves the deque in a known empty state for later pushes, since a
    // moved-from deque is unspecified.
    std::deque<std::string> ready = std::move(session.events);
    session.events.clear();
    lock.unlock();
    // An SSE comment line, which clients ignore; writing it is also how a vanished client is
    // detected.
    if (ready.empty()) ready.push_back(": ping\r\n\r\n");
    for (const std::string& text : ready) {
      // Returning false here ends the provider, which triggers the release callback and forget.
      if (!sink.is_writable() || !sink.write(text.data(), text.size())) return false;
    }
    return true;
  }

  void post_message(const httplib::Request& request, httplib::Response& response) {
    if (refused(request, response)) return;
    std::shared_ptr<Session> session = find(request.get_param_value("session_id"));
    if (!session) {
      response.status = 404;
      response.set_content("Could not find session", "text/plain");
      http::mark_whole_reply();
      return;
    }
    std::optional<Json> message = parse_json(request.body);
    if (!message) {
      response.status = 400;
      response.set_content("Could not parse message", "text/plain");
      http::mark_whole_reply();
      return;
    }
    // A weak reference, so a late reply neither keeps a closed stream's Session alive nor fails:
    // it is simply dropped.
    std::weak_ptr<Session> target = session;
    server.handle(*message, [target](const Json& reply) {
      if (auto alive = target.lock()) alive->push(frame("message", dumps(reply)));
    });
    // Answered 202 at once; the actual reply arrives separately on the stream whenever the server
    // produces it.
    response.status = 202;
    response.set_content("Accepted", "text/plain");
    http::mark_whole_reply();
  }
};

SseTransport::SseTransport(McpServer& server, SseOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {
  // A stream holds its thread as long as it is open: the bound on streams
  // keeps `worker_threads` of the pool free for everything else.
  const auto threads = static_cast<std::size_t>(impl_->options.worker_threads + impl_->options.max_streams);
  http::IntakeLimits limits;
  // Fractional seconds are kept: 5 gives 5000 ms, and 0.5 gives 500 ms.
  limits.head_timeout = std::chrono::milliseconds(static_cast<long long>(impl_->options.head_timeout_seconds * 1000));
  limits.write_timeout = std::chrono::seconds(5);  // a stream whose client stopped reading ends
  impl_->http.configure(limits, threads);
  // Event frames and short replies go out at once, not after the client's delayed acknowledgement.
  impl_->http.set_tcp_nodelay(true);
  impl_->http.set_payload_max_length(limits.max_buffered_body);
  impl_->http.Get("/sse", [this](const httplib::Request& request, httplib::Response& response) {
    impl_->open_stream(request, response);
  });
  impl_->http.Post("/messages/", [this](const httplib::Request& request, httplib::Response& response) {
    impl_->post_message(request, response);
  });
}

SseTransport::~SseTransport() { stop(); }

int SseTransport::bind() {
  const std::string& host = impl_->options.host;
  const int port = impl_->options.port;
  errno = 0;
  // Port 0 asks for any free port, and bind_to_any_port returns it. A fixed port returns itself or
  // -1. errno is cleared first, so the reason reported comes from this attempt.
  const int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + bind_failure_reason(errno));
  }
  impl_->http.widen_backlog();
  impl_->port = bound;
  return bound;
}

bool SseTransport::serve() {
  const bool served = impl_->http.listen_after_bind();
  // Runs once listening has returned, whether serving stopped or failed.
  impl_->http.finish();
  return served;
}

// Closes every session so each waiting pump wakes and returns false, freeing its stream thread. It
// locks sessions_mutex and then each session's mutex; forget never holds both, so the order cannot
// deadlock. Calling it twice, as the destructor may, only repeats the closing.
void SseTransport::stop() {
  {
    std::lock_guard lock(impl_->sessions_mutex);
    for (auto& [id, session] : impl_->sessions) {
      std::lock_guard session_lock(session->mutex);
      session->closed = true;
      session->wake.notify_all();
    }
  }
  impl_->http.stop();
}

}  // namespace zirn
