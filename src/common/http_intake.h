#pragma once
// The HTTP servers' own layer around the socket (zirn-server's, and
// zirn-mcp's over SSE): requests arrive in full before a worker thread sees
// them.
//
// The HTTP library reads each request on a worker thread, so a client that
// sends its head one line every few seconds holds a worker for as long as it
// likes, and a few dozen such clients starve everyone else. HttpFront keeps
// the library's parser, router and response writer but takes the reading
// away from the workers: one intake thread (epoll) receives the head and the
// body of every connection under deadlines, answers what can't be served
// (400, 408, 413, 414, 431, 501, 503) itself with the error body
// {"error": ..., "detail": ...}, and hands
// only complete requests to the workers. Between requests of a keep-alive
// connection the connection goes back to the intake, not to a sleeping
// worker. The intake is the only reader of the sockets.
//
// What happens to a body is decided per request from its head (`plan_body`,
// the app's routes): its limit (413 beyond, declared or chunked), and
// whether it is kept in memory or spooled to a temporary file as it arrives
// (uploads that may be gigabytes: memory stays at one read per connection,
// and the worker gets the file). A spooled body needs a Content-Length
// (411 without), and its head is checked before any byte is stored: the
// plan may answer the request at once (an upload nobody may make).
//
// Thread-safety: configure() before listening; the library's accept loop
// and the workers call the rest.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirn {
class ThreadPool;
}

namespace zirn::http {

struct RequestHead;
class SpooledBody;

// What the intake does with one request: its body, and who serves it.
struct BodyPlan {
  std::uint64_t max_bytes = 64u << 20;  // 413 beyond
  bool spool = false;                   // written to a file in IntakeLimits::spool_dir, not kept in memory
  std::string refusal;                  // when set: a whole reply sent instead of reading the body
  bool compute = false;                 // served by the compute workers, when there are any
};

// Decides a request's BodyPlan from its head (the intake thread calls it).
using BodyPlanner =
    std::function<BodyPlan(const RequestHead& head, std::string_view head_bytes, const std::string& remote_ip)>;

struct IntakeLimits {
  std::chrono::milliseconds head_timeout{10'000};    // from the first byte (or the accept) to the blank line
  std::chrono::milliseconds body_timeout{60'000};    // from the end of the head to the last body byte
  std::chrono::milliseconds idle_timeout{5'000};     // a kept-alive connection waiting for its next request
  std::chrono::milliseconds write_timeout{600'000};  // one write of a response
  std::size_t max_head_bytes = 64u << 10;            // 431 beyond
  std::size_t max_target_bytes = 8192;               // 414 beyond
  std::uint64_t max_buffered_body = 64u << 20;       // a body's limit when no plan says otherwise
  std::size_t max_buffered_total = 512u << 20;       // all connections together; 503 beyond
  std::size_t max_requests_per_connection = 1000;
  BodyPlanner plan_body;                             // absent: every body buffered under max_buffered_body
  std::filesystem::path spool_dir;                   // where spooled bodies go (empty: the temp folder)
};

// The spooled body of the request the calling worker thread is serving
// (taken once; null when it has none).
std::shared_ptr<SpooledBody> take_spooled_body();
// The header fields of the request the calling worker thread is serving, as
// they were sent: the library percent-decodes every value but Location and
// Referer ("fe80::1%10" reaches its handlers as "fe80::1\x10"). Taken once;
// nullopt outside a request the intake handed on.
std::optional<std::vector<std::pair<std::string, std::string>>> take_head_fields();
// Called by the handler on a worker thread once the library's response holds
// its whole body (no content provider): its head then goes out with the body
// in one send.
void mark_whole_reply();

class Intake;
struct IntakeConnection;

class HttpFront : public httplib::Server {
 public:
  HttpFront();
  ~HttpFront() override;

  // REQUIRES: called once, before listen_after_bind().
  // Requests whose plan says `compute` go to their own `compute_workers`
  // (0: to the others). They only compute, so a few threads, one per core,
  // serve them in arrival order with their caches warm; more threads would
  // share the cores among more requests at once, each taking longer, and
  // the last of a burst waiting for all. The other workers are for requests
  // that wait (on a model, a client, the disk).
  void configure(const IntakeLimits& limits, std::size_t workers, std::size_t compute_workers = 0);
  // After a bind: lets the kernel queue as many new connections as it
  // allows. The library listens with a backlog of 5, so a burst of clients
  // overflows it and each connection dropped waits a second to try again.
  void widen_backlog();
  // The socket the library bound (INVALID_SOCKET before a bind).
  socket_t listening_socket() const { return listening_; }
  // After listen_after_bind() returned: closes the connections waiting for
  // a request and waits for the requests under way.
  void finish();

 private:
  // Called by the library's accept loop for each new connection.
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<IntakeConnection> connection, std::string request);

  IntakeLimits limits_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> compute_;  // null: compute requests go to workers_
  std::atomic<bool> finishing_{false};
  socket_t listening_ = INVALID_SOCKET;  // the last socket the library bound
};

}  // namespace zirn::http
