/*
 * Reads HTTP/1.x requests off nonblocking client sockets on one intake thread driven by epoll, and
 * hands each request on only once its head and body are complete. The requests are served on
 * worker pools by feeding the library an in-memory stream. Connections enter through adopt() or
 * resume() into a mutex-guarded arrivals list. The intake thread moves them into its own map,
 * reads and frames them with advance(), then gives ownership to the dispatch callback, which
 * queues serve() on a pool. After the reply, a kept-alive connection returns through resume() with
 * any early bytes of its next request still buffered. Malformed, oversized or late requests get a
 * JSON error reply, after which the connection's further input is discarded until it is dropped;
 * bodies the plan marks for spooling go to a file instead of memory.
 */
#include "common/http_intake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/console.h"
#include "common/json.h"
#include "common/listen_socket.h"
#include "common/thread_pool.h"
#include "common/http_head.h"
#include "common/spooled_body.h"

namespace zirn::http {

using Clock = std::chrono::steady_clock;

// One client connection, owned by the intake while it waits for a request
// and by a worker while the request is served.
struct IntakeConnection {
  // Closed by the destructor, so destroying the owning unique_ptr anywhere closes the socket.
  int fd = -1;
  std::string buffer;  // received bytes not yet handed on
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
  // Requests answered on this connection; serve() compares it with max_requests_per_connection to
  // mark the last one.
  std::size_t served = 0;

  // The request being received.
  bool receiving = false;  // some of its bytes arrived
  // Empty until a head has been parsed and accepted; advance() uses it to tell the head stage from
  // the body stage.
  std::optional<std::size_t> head_size;
  RequestHead head;
  std::optional<ChunkedScanner> chunked;
  // Lets each advance() feed the scanner only the bytes that arrived since the last call.
  std::size_t scanned = 0;  // body bytes fed to `chunked`
  BodyPlan plan;
  std::shared_ptr<SpooledBody> spool;  // a spooled body being written
  std::uint64_t spool_left = 0;        // its bytes still to come
  // Checked by sweep(): an idle, head, body or drain deadline, depending on the stage.
  Clock::time_point deadline;
  bool draining = false;  // answered with an error; discarding input until it closes

  IntakeConnection() = default;
  IntakeConnection(const IntakeConnection&) = delete;
  IntakeConnection& operator=(const IntakeConnection&) = delete;
  ~IntakeConnection() {
    if (fd >= 0) ::close(fd);
  }

  // Resets every per-request field but keeps the buffer. Leftover bytes of a pipelined request
  // count as receiving and get the head timeout; an empty buffer gets the idle timeout.
  void start_waiting(Clock::time_point now, std::chrono::milliseconds idle, std::chrono::milliseconds head_timeout) {
    head_size.reset();
    head = RequestHead();
    chunked.reset();
    scanned = 0;
    plan = BodyPlan();
    spool.reset();
    spool_left = 0;
    receiving = !buffer.empty();
    deadline = now + (receiving ? head_timeout : idle);
  }
};

namespace {

// 64 KiB, read into a stack array in on_ready().
constexpr std::size_t READ_CHUNK = 64u << 10;
// Reads of one connection per readiness event: a fast upload must not keep
// the intake from the others (epoll is level-triggered: it comes back).
constexpr int READS_PER_EVENT = 16;
// Also the epoll_wait timeout, so deadlines are checked about every 100 ms even with no traffic.
constexpr std::chrono::milliseconds SWEEP_INTERVAL{100};
// How long a refused connection's input is read and discarded before sweep() drops it.
constexpr std::chrono::milliseconds DRAIN_TIME{1000};

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

// A whole error reply, with the body every 4xx and 5xx of the server has.
std::string error_reply(int status, const std::string& detail) {
  // The same text goes under both keys.
  const std::string body = dumps(Json{{"error", detail}, {"detail", detail}});
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  reply += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  // Only IPv6 gets the larger length; any other family is given the IPv4 size.
  const auto length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length), host, sizeof host,
                  service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // On failure the ip and port keep their defaults (empty and 0).
    return;
  }
  ip = host;
  port = std::atoi(service);
}

void read_addresses(IntakeConnection& connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(connection.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    address_of(address, connection.remote_ip, connection.remote_port);
  }
  length = sizeof address;
  if (getsockname(connection.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    address_of(address, connection.local_ip, connection.local_port);
  }
}

// A passed deadline gives 0, so poll returns at once; a deadline more than 60 s away is capped and
// wait_for() polls again.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, millis_until(deadline));
    // Any readiness counts except an error or an invalid descriptor.
    if (ready > 0) return (entry.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready < 0 && errno == EINTR) continue;
    // A timed-out poll before the deadline means the 60 s cap was hit; waiting resumes for the
    // rest.
    if (ready == 0 && Clock::now() < deadline) continue;  // a wait longer than one poll's limit
    return false;
  }
}

// The library's view of a request that has already arrived whole.
class ArrivedRequest : public httplib::Stream {
 public:
  ArrivedRequest(const IntakeConnection& connection, std::string bytes, std::chrono::milliseconds write_timeout)
      : connection_(connection), bytes_(std::move(bytes)), write_timeout_(write_timeout) {}

  bool is_readable() const override { return position_ < bytes_.size(); }

  bool is_writable() const override {
    // Waits up to write_timeout for room in the send buffer, then also requires that the client
    // has not gone away.
    return wait_for(connection_.fd, POLLOUT, Clock::now() + write_timeout_) && peer_open();
  }

  // Never reads the socket: what follows this request there is the next one's.
  ssize_t read(char* ptr, size_t size) override {
    // Returns 0 once the held bytes are used up, which the library sees as the end of the request.
    const std::size_t count = std::min(size, bytes_.size() - position_);
    std::memcpy(ptr, bytes_.data() + position_, count);
    position_ += count;
    return static_cast<ssize_t>(count);
  }

  // The library writes a reply's head and then its body: a whole reply's
  // head is held and goes out with the body in one send (one segment, one
  // wake-up of the client), or alone from flush().
  ssize_t write(const char* ptr, size_t size) override {
    // The first write of a whole reply is the head: it is held and reported as sent, so the
    // library goes on to write the body.
    if (!wrote_ && whole_reply_) {
      wrote_ = true;
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    wrote_ = true;
    // Nothing held: a single send that may write only part, as the library's stream contract
    // allows.
    if (held_.empty()) return send_some(ptr, size);
    const std::string head = std::move(held_);
    held_.clear();
    // Head and body go in one sendmsg. Only the body's size is returned, because the head's bytes
    // were already reported when it was held.
    return send_all(head, {ptr, size}) ? static_cast<ssize_t>(size) : -1;
  }

  // The library's response has its whole body: hold its head for it.
  void expect_whole_reply() {
    // Only before anything was written; holding later bytes would send them after ones written
    // after them.
    if (!wrote_) whole_reply_ = true;
  }

  // Sends a held head; false when the connection failed.
  bool flush() {
    // serve() calls this after the request is processed, so a reply whose head was held but never
    // followed by a body write still goes out.
    if (held_.empty()) return true;
    const std::string head = std::move(held_);
    held_.clear();
    return send_all(head, {});
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.remote_ip;
    port = connection_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.local_ip;
    port = connection_.local_port;
  }
  socket_t socket() const override { return connection_.fd; }

 private:
  // False once the client has closed the connection (a stream to it can stop).
  bool peer_open() const {
    pollfd entry{connection_.fd, POLLIN | POLLRDHUP, 0};
    // No event means nothing to read and no hangup: still open.
    if (::poll(&entry, 1, 0) <= 0) return true;
    if (entry.revents & (POLLERR | POLLHUP | POLLRDHUP)) return false;
    char byte;
    // A peeked read of 0 bytes is an orderly close; a pending byte, or -1 from an empty
    // nonblocking socket, counts as open.
    return ::recv(connection_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  ssize_t send_some(const char* ptr, size_t size) const {
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      const ssize_t sent = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      // One deadline covers all retries of this call, so a slow reader can hold the worker for at
      // most write_timeout per write.
      if (!wait_for(connection_.fd, POLLOUT, deadline)) return -1;
    }
  }

  // Sends `first` and then `second` whole, gathered into as few sends as the socket takes.
  bool send_all(std::string_view first, std::string_view second) const {
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    std::size_t done = 0;
    const std::size_t total = first.size() + second.size();
    while (done < total) {
      iovec parts[2];
      int count = 0;
      if (done < first.size()) parts[count++] = {const_cast<char*>(first.data() + done), first.size() - done};
      // Example: first 10 bytes, second 5, done 12 gives into_second 2, so only the last 3 bytes
      // of second are queued.
      const std::size_t into_second = done > first.size() ? done - first.size() : 0;
      if (into_second < second.size())
        parts[count++] = {const_cast<char*>(second.data() + into_second), second.size() - into_second};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t sent = ::sendmsg(connection_.fd, &message, MSG_NOSIGNAL);
      if (sent >= 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(connection_.fd, POLLOUT, deadline)) return false;
    }
    return true;
  }

  // A reference: serve() keeps the connection alive for as long as the stream exists.
  const IntakeConnection& connection_;
  std::string bytes_;
  std::size_t position_ = 0;
  std::chrono::milliseconds write_timeout_;
  bool whole_reply_ = false;  // set when the library's response has its whole body
  bool wrote_ = false;
  std::string held_;
};

// The stream of the request the calling worker thread is serving.
thread_local ArrivedRequest* serving_stream = nullptr;

// The spooled body of the request a worker serves, for App's dispatch.
thread_local std::shared_ptr<SpooledBody> serving_spool;

// The header fields of the request a worker serves, as sent, for App's dispatch.
thread_local std::optional<std::vector<std::pair<std::string, std::string>>> serving_fields;

// Runs the accept loop's job at once: it only hands the socket to the intake.
class InlineQueue : public httplib::TaskQueue {
 public:
  // The library's accept loop runs its per-connection job on its own thread; here that job only
  // calls adopt(), which returns at once.
  void enqueue(std::function<void()> job) override { job(); }
  void shutdown() override {}
};

}  // namespace

// ---- intake -------------------------------------------------------------------

class Intake {
 public:
  using Dispatch = std::function<void(std::unique_ptr<IntakeConnection>, std::string)>;

  Intake(const IntakeLimits& limits, Dispatch dispatch);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Any thread: a new connection, or one whose request was answered.
  void adopt(int fd);
  void resume(std::unique_ptr<IntakeConnection> connection);
  // Closes every connection waiting here; later ones are closed on arrival.
  void stop();

 private:
  void run();
  void take_arrivals();
  void on_ready(int fd);
  void advance(IntakeConnection& connection);
  void refuse(IntakeConnection& connection, int status, const std::string& detail);
  void answer_and_drain(IntakeConnection& connection, std::string_view reply);
  BodyPlan plan_for(const IntakeConnection& connection) const;
  bool open_spool(IntakeConnection& connection);
  void spool_arrived(IntakeConnection& connection);
  void hand_on(IntakeConnection& connection, std::size_t request_end);
  void drop(int fd);
  void sweep(Clock::time_point now);
  void track(std::size_t before, std::size_t after);

  const IntakeLimits limits_;
  const Dispatch dispatch_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  std::mutex mutex_;
  // Filled by adopt() and resume() on any thread and emptied by the intake thread in
  // take_arrivals().
  std::vector<std::unique_ptr<IntakeConnection>> arrivals_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                                    // GUARDED_BY(mutex_)

  // Owned by the intake thread.
  std::unordered_map<int, std::unique_ptr<IntakeConnection>> connections_;
  // Sum of the buffer sizes of connections in connections_, kept by track() and checked against
  // max_buffered_total after each read.
  std::size_t buffered_total_ = 0;
  // Tells on_ready() that the connection it was reading has left connections_ and must not be
  // touched.
  std::optional<int> dispatched_;  // fd handed on during the current event
  std::thread thread_;
};

Intake::Intake(const IntakeLimits& limits, Dispatch dispatch) : limits_(limits), dispatch_(std::move(dispatch)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "intake");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  thread_ = start_thread("zirn-intake", [this] { run(); });
}

Intake::~Intake() {
  stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Intake::adopt(int fd) {
  auto connection = std::make_unique<IntakeConnection>();
  connection->fd = fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  read_addresses(*connection);
  // A new connection gets the head timeout even before its first byte, not the longer idle
  // timeout.
  connection->start_waiting(Clock::now(), limits_.head_timeout, limits_.head_timeout);
  resume(std::move(connection));
}

void Intake::resume(std::unique_ptr<IntakeConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    // Returning drops the unique_ptr, which closes the socket.
    if (stopping_) return;  // the connection closes here
    arrivals_.push_back(std::move(connection));
  }
  const std::uint64_t one = 1;
  // The eventfd counter only needs to become nonzero; run() reads it back to zero.
  [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void Intake::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
  // Joining from the intake thread itself would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Intake::run() {
  epoll_event events[64];
  Clock::time_point next_sweep = Clock::now() + SWEEP_INTERVAL;
  for (;;) {
    const int count = ::epoll_wait(epoll_fd_, events, 64, static_cast<int>(SWEEP_INTERVAL.count()));
    for (int idx = 0; idx < count; ++idx) {
      if (events[idx].data.fd == wake_fd_) {
        std::uint64_t ignored;
        [[maybe_unused]] ssize_t got = ::read(wake_fd_, &ignored, sizeof ignored);
        continue;
      }
      // May hand the connection on or drop it.
      on_ready(events[idx].data.fd);
    }
    {
      std::lock_guard lock(mutex_);
      // Checked after the events are handled, so a stop wakes the loop and ends it within the same
      // turn.
      if (stopping_) break;
    }
    take_arrivals();
    const Clock::time_point now = Clock::now();
    if (now >= next_sweep) {
      sweep(now);
      next_sweep = now + SWEEP_INTERVAL;
    }
  }
  // Destroying the connections closes their sockets.
  connections_.clear();  // closes them
  std::lock_guard lock(mutex_);
  arrivals_.clear();
}

void Intake::take_arrivals() {
  std::vector<std::unique_ptr<IntakeConnection>> arrived;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the lock is not held during advance(), which can call dispatch_.
    arrived.swap(arrivals_);
  }
  for (auto& connection : arrived) {
    const int fd = connection->fd;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) continue;  // closes it
    // The buffer counts toward the total only while the connection sits in connections_; hand_on()
    // subtracted it when it left.
    buffered_total_ += connection->buffer.size();
    // Taken before the move, since connection is empty afterwards.
    IntakeConnection& held = *connection;
    connections_[fd] = std::move(connection);
    // A kept-alive client may have sent its next request with the last one.
    if (!held.buffer.empty()) advance(held);
  }
}

// Callers pass a buffer's size before and after a change, so the total follows it without
// recounting.
void Intake::track(std::size_t before, std::size_t after) { buffered_total_ = buffered_total_ - before + after; }

void Intake::on_ready(int fd) {
  auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  IntakeConnection& connection = *found->second;
  char chunk[READ_CHUNK];
  for (int reads = 0; reads < READS_PER_EVENT; ++reads) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      // A draining connection is still read, to empty the socket and reach EOF or the drain
      // deadline, but its bytes are thrown away.
      if (connection.draining) continue;
      const std::size_t before = connection.buffer.size();
      connection.buffer.append(chunk, static_cast<std::size_t>(got));
      track(before, connection.buffer.size());
      // The first byte after an idle wait switches the deadline to the head timeout.
      if (!connection.receiving) {
        connection.receiving = true;
        connection.deadline = Clock::now() + limits_.head_timeout;
      }
      // Cleared before each advance() so only a hand-off during this read is seen.
      dispatched_.reset();
      advance(connection);
      // After hand_on() or drop() the reference no longer points at an owned connection, so
      // reading stops here.
      if (dispatched_ || !connections_.contains(fd)) return;  // handed on or closed: stop reading here
      // Refusal drains this connection and frees its buffer, bringing the total back down.
      if (buffered_total_ > limits_.max_buffered_total) return refuse(connection, 503, "Server busy");
      continue;
    }
    if (got == 0) return drop(fd);  // a request still incomplete will never be completed
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Any other receive error drops the connection.
    return drop(fd);
  }
}

BodyPlan Intake::plan_for(const IntakeConnection& connection) const {
  BodyPlan plan;
  // Without plan_body every body is held in memory up to max_buffered_body.
  plan.max_bytes = limits_.max_buffered_body;
  if (!limits_.plan_body) return plan;
  try {
    // The callback sees the parsed head, the raw head bytes only (no body) and the client address.
    return limits_.plan_body(connection.head, std::string_view(connection.buffer).substr(0, *connection.head_size),
                             connection.remote_ip);
  } catch (const std::exception& error) {
    console_error(std::string("  [HTTP] request refused: ") + error.what());
    // A throwing callback turns into a 500 reply through answer_and_drain().
    plan.refusal = error_reply(500, "Request could not be checked");
    return plan;
  }
}

bool Intake::open_spool(IntakeConnection& connection) {
  try {
    // An empty spool_dir falls back to the system temporary directory.
    connection.spool = std::make_shared<SpooledBody>(
        limits_.spool_dir.empty() ? std::filesystem::temp_directory_path() : limits_.spool_dir);
  } catch (const std::exception& error) {
    console_error(std::string("  [HTTP] ") + error.what());
    refuse(connection, 507, "Upload could not be stored");
    return false;
  }
  // Counts down in spool_arrived() until the declared body has been written.
  connection.spool_left = connection.head.content_length;
  return true;
}

// Moves the body bytes that arrived from memory to the spool file.
void Intake::spool_arrived(IntakeConnection& connection) {
  const std::size_t head_size = *connection.head_size;
  // Takes the body bytes after the head, but no more than the spool still expects, so bytes of a
  // following request stay in the buffer. Example: head 100, buffer 250, spool_left 120 gives take
  // 120, leaving 30 bytes after the head.
  const std::size_t take = static_cast<std::size_t>(
      std::min<std::uint64_t>(connection.buffer.size() - head_size, connection.spool_left));
  if (take > 0) {
    if (!connection.spool->append(std::string_view(connection.buffer).substr(head_size, take))) {
      console_error("  [HTTP] an upload could not be written (disk full?)");
      return refuse(connection, 507, "Upload could not be stored");
    }
    const std::size_t before = connection.buffer.size();
    // The head stays at the front; once the spool is full the buffer holds the head and whatever
    // followed the body.
    connection.buffer.erase(head_size, take);
    track(before, connection.buffer.size());
    connection.spool_left -= take;
  }
  // The request ends at the head, since its body travels as the file.
  if (connection.spool_left == 0) hand_on(connection, head_size);
}

void Intake::advance(IntakeConnection& connection) {
  if (connection.draining) return;
  if (!connection.head_size) {
    const std::optional<std::size_t> end = head_end(connection.buffer);
    if (!end) {
      // No blank line yet, but the buffer is already over the limit: refused without waiting for
      // more.
      if (connection.buffer.size() > limits_.max_head_bytes) refuse(connection, 431, "Request header too large");
      return;
    }
    // A head that did end but past the limit is refused the same way.
    if (*end > limits_.max_head_bytes) return refuse(connection, 431, "Request header too large");
    connection.head = parse_head(std::string_view(connection.buffer).substr(0, *end), limits_.max_target_bytes);
    if (connection.head.refusal_status != 0) {
      return refuse(connection, connection.head.refusal_status, connection.head.refusal);
    }
    // Set only for an accepted head; refused connections drain and never reach the body stage.
    connection.head_size = *end;
    const RequestHead& head = connection.head;
    connection.plan = plan_for(connection);
    const BodyPlan& plan = connection.plan;
    if (!plan.refusal.empty()) return answer_and_drain(connection, plan.refusal);
    // A declared length over the plan's limit is refused before any body bytes are read.
    if (head.body == BodyKind::length && head.content_length > plan.max_bytes) {
      return refuse(connection, 413, "Request body too large");
    }
    if (head.body == BodyKind::chunked) {
      // Spooling counts down a declared length, so a chunked upload to a spooling route gets 411.
      if (plan.spool) return refuse(connection, 411, "This upload needs a Content-Length");
      connection.chunked.emplace(plan.max_bytes);
    }
    // open_spool() has already refused the request when it returns false.
    if (head.body == BodyKind::length && head.content_length > 0 && plan.spool && !open_spool(connection)) return;
    // The body timeout replaces the head timeout for the rest of the request.
    if (head.body != BodyKind::none) connection.deadline = Clock::now() + limits_.body_timeout;
    if (head.body != BodyKind::none && head.expects_continue) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      // Sent only after every refusal above, so a client waiting for permission gets the error
      // instead; the send is a single attempt whose result is ignored.
      [[maybe_unused]] ssize_t sent = ::send(connection.fd, CONTINUE.data(), CONTINUE.size(), MSG_NOSIGNAL);
    }
  }
  const std::size_t head_size = *connection.head_size;
  // Each call moves the newly arrived body bytes into the file.
  if (connection.spool) return spool_arrived(connection);
  switch (connection.head.body) {
    case BodyKind::none:
      return hand_on(connection, head_size);
    case BodyKind::length: {
      // Computed in 64 bits; content_length has already been held to plan.max_bytes.
      const std::uint64_t total = head_size + connection.head.content_length;
      if (connection.buffer.size() >= total) hand_on(connection, static_cast<std::size_t>(total));
      return;
    }
    case BodyKind::chunked: {
      // Only bytes not yet fed. After done, the request ends at consumed(), so bytes past it
      // remain for the next request.
      const std::string_view fresh = std::string_view(connection.buffer).substr(head_size + connection.scanned);
      connection.scanned += fresh.size();
      switch (connection.chunked->feed(fresh)) {
        case ChunkedScanner::State::more:
          return;
        case ChunkedScanner::State::done:
          return hand_on(connection, head_size + connection.chunked->consumed());
        case ChunkedScanner::State::bad:
          return refuse(connection, 400, "Malformed chunked body");
        case ChunkedScanner::State::too_large:
          return refuse(connection, 413, "Request body too large");
      }
    }
  }
}

void Intake::refuse(IntakeConnection& connection, int status, const std::string& detail) {
  answer_and_drain(connection, error_reply(status, detail));
}

void Intake::answer_and_drain(IntakeConnection& connection, std::string_view reply) {
  connection.spool.reset();  // removes the file
  [[maybe_unused]] ssize_t sent = ::send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(connection.fd, SHUT_WR);
  // Read what the client still sends for a moment: closing with unread
  // input would reset the connection and could lose the reply.
  connection.draining = true;
  // The discarded buffer leaves the intake-wide total.
  track(connection.buffer.size(), 0);
  connection.buffer.clear();
  connection.buffer.shrink_to_fit();
  // sweep() drops a draining connection at this deadline rather than answering it again.
  connection.deadline = Clock::now() + DRAIN_TIME;
}

void Intake::hand_on(IntakeConnection& connection, std::size_t request_end) {
  const int fd = connection.fd;
  auto found = connections_.find(fd);
  // Ownership leaves the map here and passes to dispatch_; the connection reference becomes
  // invalid.
  std::unique_ptr<IntakeConnection> owned = std::move(found->second);
  connections_.erase(found);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  const std::string_view buffer = owned->buffer;
  // A spooled body reaches the handler as a file; the library sees none.
  std::string request = head_for_library(buffer.substr(0, *owned->head_size), owned->head, owned->spool != nullptr);
  request.append(buffer.substr(*owned->head_size, request_end - *owned->head_size));
  track(owned->buffer.size(), 0);
  // Only the bytes past this request remain, to be parsed when the connection returns.
  owned->buffer.erase(0, request_end);  // the next request's first bytes, if any
  dispatched_ = fd;
  // Runs on the intake thread; the callback set in configure() only queues serve() on a pool.
  dispatch_(std::move(owned), std::move(request));
}

void Intake::drop(int fd) {
  auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  // Its buffer leaves the total; erasing the entry closes the socket.
  track(found->second->buffer.size(), 0);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  connections_.erase(found);
}

void Intake::sweep(Clock::time_point now) {
  std::vector<int> expired;
  // Collected first because refuse() and drop() change the map.
  for (const auto& [fd, connection] : connections_) {
    if (now >= connection->deadline) expired.push_back(fd);
  }
  for (int fd : expired) {
    IntakeConnection& connection = *connections_.at(fd);
    // A request caught mid-arrival gets 408; an idle connection or one already drained is closed
    // without a reply.
    if (connection.receiving && !connection.draining) {
      refuse(connection, 408, "Request not received in time");
    } else {
      drop(fd);
    }
  }
}

// ---- front --------------------------------------------------------------------

std::shared_ptr<SpooledBody> take_spooled_body() { return std::move(serving_spool); }

std::optional<std::vector<std::pair<std::string, std::string>>> take_head_fields() {
  // A moved-from optional stays engaged, hence the explicit reset.
  std::optional<std::vector<std::pair<std::string, std::string>>> fields = std::move(serving_fields);
  serving_fields.reset();
  return fields;
}

void mark_whole_reply() {
  // Does nothing outside serve(), where no stream is set.
  if (serving_stream) serving_stream->expect_whole_reply();
}

HttpFront::HttpFront() {
  set_socket_options([this](socket_t sock) {
    set_listen_socket_options(sock);
    // Remembered so widen_backlog() can call listen again on the library's listening socket.
    listening_ = sock;
  });
}

void HttpFront::widen_backlog() {
  // Calling listen again on a listening socket changes only its backlog, here to SOMAXCONN.
  if (listening_ != INVALID_SOCKET) ::listen(listening_, SOMAXCONN);
}

HttpFront::~HttpFront() { finish(); }

void HttpFront::configure(const IntakeLimits& limits, std::size_t workers, std::size_t compute_workers) {
  limits_ = limits;
  // At least one worker, so requests always have a pool.
  workers_ = std::make_unique<ThreadPool>(std::max<std::size_t>(workers, 1), "zirn-http");
  if (compute_workers > 0) compute_ = std::make_unique<ThreadPool>(compute_workers, "zirn-compute");
  intake_ = std::make_unique<Intake>(limits_, [this](std::unique_ptr<IntakeConnection> connection,
                                                     std::string request) {
    // The compute pool is used only when the plan asks for it and one was configured.
    ThreadPool& pool = connection->plan.compute && compute_ ? *compute_ : *workers_;
    pool.submit([this, connection = std::move(connection), request = std::move(request)]() mutable {
      serve(std::move(connection), std::move(request));
    });
  });
  // With InlineQueue the library calls process_and_close_socket() on its accept thread.
  new_task_queue = [] { return new InlineQueue(); };
  // What the library writes into Keep-Alive headers.
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  // At least 1 second, so an idle timeout under a second does not become 0.
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count()));
}

bool HttpFront::process_and_close_socket(socket_t sock) {
  // Before configure() or after finish() a new socket is closed at once.
  if (!intake_ || finishing_) {
    ::close(sock);
    return false;
  }
  intake_->adopt(sock);
  return true;
}

void HttpFront::serve(std::unique_ptr<IntakeConnection> connection, std::string request) {
  try {
    // The fields come from the head as rewritten for the library; with no head end, value_or(0)
    // gives an empty head and no fields.
    serving_fields = head_fields(std::string_view(request).substr(0, head_end(request).value_or(0)));
    ArrivedRequest stream(*connection, std::move(request), limits_.write_timeout);
    // Example: with a limit of 100 and 99 requests served, 99 + 1 >= 100 makes this the last one.
    const bool last = finishing_ || !connection->head.keep_alive ||
                      connection->served + 1 >= limits_.max_requests_per_connection;
    bool closed_by_client = false;
    serving_spool = std::move(connection->spool);
    serving_stream = &stream;
    bool answered = process_request(stream, last, closed_by_client, nullptr);
    serving_stream = nullptr;
    serving_fields.reset();
    serving_spool.reset();  // the handler may still hold it (a response streamed from it)
    // A held head that cannot be sent counts as not answered, so the connection is closed.
    if (!stream.flush()) answered = false;
    ++connection->served;
    // Returning destroys the connection, which closes its socket.
    if (!answered || last || closed_by_client) return;  // closes it
    // Back to the idle timeout, or the head timeout when the next request's bytes already arrived.
    connection->start_waiting(std::chrono::steady_clock::now(), limits_.idle_timeout, limits_.head_timeout);
    // Closed instead if the intake is stopping.
    intake_->resume(std::move(connection));
  } catch (const std::exception& error) {
    console_error(std::string("  [HTTP] request failed: ") + error.what());
  } catch (...) {
    console_error("  [HTTP] request failed");
  }
}

void HttpFront::finish() {
  finishing_ = true;
  if (intake_) intake_->stop();  // joins the intake thread: nothing is dispatched after this
  workers_.reset();              // runs the requests already received, then joins
  // Queued compute requests also run before this pool joins.
  compute_.reset();
  // Destroyed only after both pools have joined, since serve() calls intake_->resume().
  intake_.reset();
}

}  // namespace zirn::http
