#pragma once
// The HTTP+SSE transport: a client opens GET /sse, an event stream whose
// first event ("endpoint") names the URL it posts its messages to,
// "/messages/?session_id=<32 hex>"; each POST is accepted with 202 and its
// reply travels on the session's stream as a "message" event. A comment
// line every 15 seconds keeps the stream alive and finds dead clients.
//
// Safety: it binds 127.0.0.1 unless told otherwise, and every request must
// name this server in its Host header (a loopback name, or the bind address)
// and, when it carries an Origin, come from this very origin: a web page
// elsewhere, or a DNS name rebound to 127.0.0.1, gets 403. It has no
// authentication, so a bind beyond loopback prints a warning.
//
// Open streams are bounded (max_streams): each one keeps a thread of its
// own, set aside beside the `worker_threads` that serve messages and new
// sessions, so streams never take those. A GET /sse past the bound is
// answered at once with 503 and Retry-After. Requests are read by one intake
// thread (common/http_intake.h) and reach a thread only once whole: a
// client slow to send its head holds none, and one whose head has not come
// within `head_timeout_seconds` gets 408 and is closed.
//
// Thread-safety: the HTTP library's threads serve the requests; each
// session's queue is locked.

#include <functional>
#include <memory>
#include <string>

namespace zirn {

class McpServer;

struct SseOptions {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: any free port
  int worker_threads = 16;  // for messages and new sessions; never held by a stream
  int max_streams = 32;     // streams open at once; each has a thread of its own
  double keepalive_seconds = 15;
  double head_timeout_seconds = 5;  // from a connection's first byte to the end of its head
};

class SseTransport {
 public:
  SseTransport(McpServer& server, SseOptions options);
  ~SseTransport();  // stops serving
  SseTransport(const SseTransport&) = delete;
  SseTransport& operator=(const SseTransport&) = delete;

  // Binds the address; the port actually bound. Throws std::runtime_error
  // when the address can't be bound.
  int bind();
  // Serves until stop(); false when serving failed.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for the Host header values a local client sends to `port`:
// 127.0.0.1, localhost, [::1] (each with or without ":port"), and `bind_host`.
bool allowed_host(const std::string& host_header, const std::string& bind_host, int port);
// True when `origin` is absent (empty) or one of this server's own origins.
bool allowed_origin(const std::string& origin, const std::string& bind_host, int port);

}  // namespace zirn
