#pragma once
// The server's own layer around the socket: requests arrive in full before
// a worker thread sees them.
//
// The HTTP library reads each request on a worker thread, so a client that
// sends its head one line every few seconds holds a worker for as long as it
// likes, and a few dozen such clients starve everyone else. HttpFront keeps
// the library's parser, router and response writer but takes the reading
// away from the workers: one intake thread (epoll) receives the head and the
// body of every connection under deadlines, answers what can't be served
// (400, 408, 413, 414, 431, 501, 503) itself with the error body, and hands
// only complete requests to the workers. Between requests of a keep-alive
// connection the connection goes back to the intake, not to a sleeping
// worker. Bodies declared larger than the buffered limit (but within the
// body limit) go to a worker after the head and are read from the socket
// there, under the body deadline: such uploads can hold a worker that long.
//
// Thread-safety: configure() before listening; the library's accept loop
// and the workers call the rest.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zirn {
class ThreadPool;
}

namespace zirn::http {

struct IntakeLimits {
  std::chrono::milliseconds head_timeout{10'000};    // from the first byte (or the accept) to the blank line
  std::chrono::milliseconds body_timeout{60'000};    // from the end of the head to the last body byte
  std::chrono::milliseconds idle_timeout{5'000};     // a kept-alive connection waiting for its next request
  std::chrono::milliseconds write_timeout{600'000};  // one write of a response
  std::size_t max_head_bytes = 64u << 10;            // 431 beyond
  std::size_t max_target_bytes = 8192;               // 414 beyond
  std::uint64_t max_body_bytes = 64u << 20;          // 413 beyond, declared or chunked
  std::uint64_t max_buffered_body = 64u << 20;       // longer declared bodies are read by the worker
  std::size_t max_buffered_total = 512u << 20;       // all connections together; 503 beyond
  std::size_t max_requests_per_connection = 1000;
};

class Intake;
struct IntakeConnection;

class HttpFront : public httplib::Server {
 public:
  HttpFront();
  ~HttpFront() override;

  // REQUIRES: called once, before listen_after_bind().
  void configure(const IntakeLimits& limits, std::size_t workers);
  // After listen_after_bind() returned: closes the connections waiting for
  // a request and waits for the requests under way.
  void finish();

 private:
  // Called by the library's accept loop for each new connection.
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<IntakeConnection> connection, std::string request, std::uint64_t unread_body);

  IntakeLimits limits_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<ThreadPool> workers_;
  std::atomic<bool> finishing_{false};
};

}  // namespace zirn::http
