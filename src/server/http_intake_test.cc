// The server's socket layer over real connections: slow clients, deadlines,
// bodies without a length, the library's own refusals, keep-alive.
#include "common/http_intake.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/http_client.h"
#include "server/http_app.h"
#include "common/http_head.h"
#include "common/spooled_body.h"
#include "support/raw_http.h"
#include "support/wait.h"

namespace zirn::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::body_of;
using testing::status_of;

constexpr std::size_t WORKERS = 2;
using testing::ANSWER_WAIT;

// An app with a health route and an echo of the body, served on two
// workers with short deadlines (head 3 s, body 1 s, idle 2 s): tests of a
// deadline wait for it to pass.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(AppInfo{"ZIRN", "test", ""});
    app_->route("GET", "/health", {}, [](Request&) { return Response::json(Json{{"status", "ok"}}); });
    app_->route("POST", "/echo", {}, [](Request& request) {
      return Response::json(Json{{"size", request.body.size()}, {"body", request.body}});
    });
    ASSERT_TRUE(app_->bind("127.0.0.1", 0));
    server_ = std::thread([this, limits = limits()] { app_->listen_after_bind(limits); });
    port_ = app_->bound_port();
    ASSERT_TRUE(testing::wait_until([&] { return health(); }));
  }
  void TearDown() override {
    app_->stop();
    server_.join();
  }

  virtual ServerLimits limits() const {
    ServerLimits limits{WORKERS, 1u << 20, 1, 5};
    limits.header_timeout_seconds = 3;
    limits.keep_alive_seconds = 2;
    return limits;
  }

  bool health() {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    request.timeout_seconds = testing::EVENT_WAIT_SECONDS;
    return http_request(request).status == 200;
  }

  std::unique_ptr<App> app_;
  std::thread server_;
  int port_ = 0;
};

// The same with deadlines no test reaches: what is checked can't be
// mistaken for a deadline that passed on a slow machine, and a worker a
// client held would stay held.
class PatientIntakeTest : public IntakeTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits limits{WORKERS, 1u << 20, 3600, 3600};
    limits.header_timeout_seconds = 3600;
    limits.keep_alive_seconds = 3600;
    return limits;
  }
};

void expect_error_body(const std::string& response, int status) {
  EXPECT_EQ(status_of(response), status) << response;
  std::optional<Json> body = parse_json(body_of(response));
  ASSERT_TRUE(body && body->is_object()) << response;
  EXPECT_TRUE(body->contains("error") && body->contains("detail")) << response;
  EXPECT_EQ((*body)["error"], (*body)["detail"]);
}

// More clients trickling their heads than there are workers, with a head
// deadline far off: the others are still served.
TEST_F(PatientIntakeTest, SlowClientsDontHoldTheWorkers) {
  constexpr int SLOW = 12;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int idx = 0; idx < SLOW; ++idx) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\n"));
  }
  for (int round = 0; round < 6; ++round) {
    for (auto& connection : slow) connection->send("X-Trickle: " + std::to_string(round) + "\r\n");
    EXPECT_TRUE(health()) << "a client was kept waiting while " << SLOW << " trickled";
  }
  for (auto& connection : slow) EXPECT_EQ(connection->read_response(std::chrono::milliseconds(10)), "");
}

// A head still trickling in at its deadline is cut off (408): the deadline
// runs from the first byte, not from the last line.
TEST_F(IntakeTest, SlowClientsAreCutOffAtTheHeadDeadline) {
  constexpr int SLOW = 12;
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<std::string> replies(SLOW);
  for (int idx = 0; idx < SLOW; ++idx) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\n"));
  }
  // A line each 150 ms from every client until each has its answer (the
  // pace only sets how often they send).
  const auto until = std::chrono::steady_clock::now() + ANSWER_WAIT;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    bool all_answered = true;
    for (int idx = 0; idx < SLOW; ++idx) {
      std::string& reply = replies[static_cast<std::size_t>(idx)];
      if (!reply.empty()) continue;
      slow[static_cast<std::size_t>(idx)]->send("X-Trickle: " + std::to_string(round) + "\r\n");
      reply = slow[static_cast<std::size_t>(idx)]->read_response(std::chrono::milliseconds(10));
      all_answered &= !reply.empty();
    }
    if (all_answered) break;
    std::this_thread::sleep_for(150ms);
  }
  for (const std::string& reply : replies) expect_error_body(reply, 408);
  EXPECT_TRUE(health());
}

TEST_F(IntakeTest, ABodyThatStopsComingIsCutOffAtTheBodyDeadline) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\""));
  EXPECT_TRUE(health());
  const std::string response = connection.read_response(ANSWER_WAIT);
  expect_error_body(response, 408);
  EXPECT_TRUE(connection.closed_within(ANSWER_WAIT));
}

TEST_F(IntakeTest, APostWithoutALengthHasAnEmptyBodyAtOnce) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Answered, not cut off at the body deadline (408): nothing waits for
  // bytes that never come.
  const std::string response = connection.read_response(ANSWER_WAIT);
  ASSERT_EQ(status_of(response), 200) << response;
  EXPECT_EQ(parse_json(body_of(response))->at("size"), 0);
}

// What the server refuses before any route runs carries the error body too.
TEST_F(IntakeTest, RefusalsOfTheSocketLayerCarryTheErrorBody) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/9.9\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET /health HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      {"GET /health HTTP/1.1\r\nX-Long: " + std::string(9000, 'c') + "\r\n\r\n", 400},  // the library's own
      {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", 413},
      {"POST /echo HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 413},
      {"DELETE /nowhere HTTP/1.1\r\n\r\n", 404},
      {"TRACE /health HTTP/1.1\r\n\r\n", 400},  // the library's own refusal
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(c.request));
    SCOPED_TRACE(c.request.substr(0, 60));
    expect_error_body(connection.read_response(ANSWER_WAIT), c.status);
  }
}

TEST_F(PatientIntakeTest, KeptAliveConnectionsServePipelinedAndLaterRequests) {
  RawConnection connection(port_);
  const std::string echo = "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n";
  ASSERT_TRUE(connection.send(echo + "{\"n\":1}" + echo + "{\"n\":2}" +
                              "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\n{\"n\r\n4\r\n\":3}\r\n0\r\n\r\n"));
  for (const char* body : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}) {
    const std::string response = connection.read_response(ANSWER_WAIT);
    ASSERT_EQ(status_of(response), 200) << response;
    EXPECT_EQ(parse_json(body_of(response))->at("body"), body);
  }
  ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(status_of(connection.read_response(ANSWER_WAIT)), 200);
}

TEST_F(IntakeTest, AnIdleKeptAliveConnectionIsClosed) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(status_of(connection.read_response(ANSWER_WAIT)), 200);
  EXPECT_TRUE(connection.closed_within(ANSWER_WAIT)) << "an idle kept-alive connection is closed";
}

TEST_F(PatientIntakeTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                              "Content-Length: 2\r\n\r\n"));
  EXPECT_EQ(status_of(connection.read_response(ANSWER_WAIT)), 100);
  ASSERT_TRUE(connection.send("{}"));
  const std::string response = connection.read_response(ANSWER_WAIT);
  EXPECT_EQ(status_of(response), 200) << response;
  EXPECT_EQ(parse_json(body_of(response))->at("body"), "{}");
}

TEST_F(IntakeTest, AConnectionThatSendsNothingIsClosed) {
  RawConnection idle(port_);
  EXPECT_TRUE(idle.closed_within(ANSWER_WAIT));
  EXPECT_EQ(idle.read_response(10ms), "");  // nothing was asked, nothing is answered
}

// Descriptors past FD_SETSIZE (1024) can't go through select(): a busy
// server's connections must be served all the same.
TEST_F(IntakeTest, ConnectionsOnHighDescriptorsAreServed) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 1200) {
    if (files.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1200";
    files.rlim_cur = 1200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  std::vector<int> filler;
  while (filler.size() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_GE(filler.size(), 1100u);
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\n\r\n"));
  const std::string response = connection.read_response(ANSWER_WAIT);
  for (int fd : filler) ::close(fd);
  EXPECT_EQ(status_of(response), 200) << response;
}

// Segments this connection sent again (its SYN among them) because no
// answer came in time; -1 when it can't be read.
long retransmitted(const RawConnection& connection) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(connection.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return static_cast<long>(info.tcpi_total_retrans);
}

// Many clients connecting at once all get in without waiting for their
// handshake to be tried again (a second each) because the queue of
// connections not yet accepted was full: none of them sent anything twice.
// (Each connection's own count: other programs' connections can't move it.)
TEST_F(PatientIntakeTest, ABurstOfNewConnectionsIsQueuedWhole) {
  constexpr int BURST = 256;
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int idx = 0; idx < BURST; ++idx) burst.push_back(std::make_unique<RawConnection>(port_));
  for (auto& connection : burst) ASSERT_TRUE(connection->connected() && connection->send("GET /health HTTP/1.1\r\n\r\n"));
  for (auto& connection : burst) EXPECT_EQ(status_of(connection->read_response(ANSWER_WAIT)), 200);
  for (std::size_t idx = 0; idx < burst.size(); ++idx) EXPECT_EQ(retransmitted(*burst[idx]), 0) << idx;
}

// True once the server has read all that was sent on `connection`: none of
// it waits unacknowledged on the client's socket (it reached the server's),
// and nothing waits unread on the server's end, which lives in this process.
// The intake hands a request on in the same step as it reads its last byte,
// on its one thread: a request sent after this is true is handed on later.
bool server_read_all(const RawConnection& connection) {
  int unacknowledged = 0;
  if (::ioctl(connection.fd(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  sockaddr_in client{};
  socklen_t client_length = sizeof client;
  if (::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&client), &client_length) != 0) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer.sin_family != AF_INET ||
        peer.sin_port != client.sin_port || peer.sin_addr.s_addr != client.sin_addr.s_addr) {
      continue;
    }
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  return false;  // not accepted yet
}

// Compute-only requests run on their own workers, as many at once as there
// are of them and in the order they arrived, while requests that wait (on a
// model, say) hold the other workers.
TEST(HttpFront, ComputeRoutesHaveTheirOwnWorkersInArrivalOrder) {
  App app(AppInfo{"ZIRN", "test", ""});
  std::mutex mutex;
  std::condition_variable changed;
  bool first_may_end = false, waiters_may_end = false;
  int waiting = 0, running = 0, most_running = 0;
  std::vector<std::string> order;
  app.route("GET", "/wait", {}, [&](Request&) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return waiters_may_end; });
    return Response::json(Json{{"waited", true}});
  });
  app.route(
      "GET", "/work", {text_param("n", true)},
      [&](Request& request) {
        std::unique_lock lock(mutex);
        most_running = std::max(most_running, ++running);
        order.push_back(request.params.at("n"));
        if (order.size() == 1) changed.wait(lock, [&] { return first_may_end; });
        --running;
        return Response::json(Json{{"n", request.params.at("n")}});
      },
      RouteOptions{.compute_only = true});
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  ServerLimits limits{2, 1u << 20, 5, 5};
  limits.compute_threads = 1;
  std::thread server([&] { app.listen_after_bind(limits); });
  // However the test ends, the handlers are let go and the server joined.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finish{[&] {
    {
      std::lock_guard lock(mutex);
      first_may_end = waiters_may_end = true;
    }
    changed.notify_all();
    app.stop();
    server.join();
  }};
  const int port = app.bound_port();

  std::vector<std::unique_ptr<RawConnection>> waits;  // every other worker held
  for (int idx = 0; idx < 2; ++idx) {
    waits.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(waits.back()->send("GET /wait HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(testing::wait_until([&] { std::lock_guard lock(mutex); return waiting == 2; }));
  std::vector<std::unique_ptr<RawConnection>> works;
  for (int n = 0; n < 6; ++n) {
    works.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(works.back()->send("GET /work?n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n"));
    if (n == 0) {
      ASSERT_TRUE(testing::wait_until([&] { std::lock_guard lock(mutex); return !order.empty(); }));
    }
    // Read by the server before the next is sent: it arrived after the one before.
    ASSERT_TRUE(testing::wait_until([&] { return server_read_all(*works.back()); })) << n;
  }
  {
    std::lock_guard lock(mutex);
    first_may_end = true;
  }
  changed.notify_all();
  for (int n = 0; n < 6; ++n) EXPECT_NE(body_of(works[n]->read_response(60s)).find("\"n\": \"" + std::to_string(n)), std::string::npos);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(most_running, 1);
    waiters_may_end = true;
  }
  changed.notify_all();
  for (auto& connection : waits) EXPECT_EQ(status_of(connection->read_response(60s)), 200);
}

// A front that spools every body to `spool_dir` and answers
// "<spooled size>/<size in memory>/<last byte>" (one worker, `body_timeout`).
void configure_size_front(HttpFront& front, const std::filesystem::path& spool_dir,
                          std::chrono::milliseconds body_timeout) {
  front.Post("/size", [](const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<SpooledBody> spooled = take_spooled_body();
    char last = 0;
    if (spooled) ::pread(spooled->fd(), &last, 1, static_cast<off_t>(spooled->size()) - 1);
    response.set_content(std::to_string(spooled ? spooled->size() : 0) + "/" + std::to_string(request.body.size()) +
                             "/" + std::string(1, last),
                         "text/plain");
  });
  IntakeLimits limits;
  limits.max_buffered_total = 256u << 10;
  limits.body_timeout = body_timeout;
  limits.spool_dir = spool_dir;
  limits.plan_body = [](const RequestHead&, std::string_view, const std::string&) {
    BodyPlan plan;
    plan.max_bytes = 64u << 20;
    plan.spool = true;
    return plan;
  };
  front.configure(limits, 1);
}

// A spooled body goes to a file as it arrives: an upload many times what
// all connections may buffer together is taken whole (with a body deadline
// no slow disk reaches), and a stalled one ends at the body deadline with
// its file gone.
TEST(HttpFront, SpooledBodiesStayOutOfMemory) {
  TempDir spool_dir;
  {
    HttpFront front;
    configure_size_front(front, spool_dir.path(), std::chrono::hours(1));
    const int port = front.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread server([&] { front.listen_after_bind(); });
    EXPECT_TRUE(testing::wait_until([&] { return front.is_running(); }));  // so that stop() is not early
    constexpr std::size_t SIZE = 8u << 20;
    RawConnection sized(port);
    bool sent = sized.send("POST /size HTTP/1.1\r\nContent-Length: " + std::to_string(SIZE) + "\r\n\r\n");
    for (std::size_t part = 0; sent && part < SIZE; part += 1u << 20) {
      sent = sized.send(std::string((1u << 20) - 1, 'x') + "z");
    }
    const std::string response = sent ? sized.read_response(ANSWER_WAIT) : "";
    front.stop();
    server.join();
    front.finish();
    ASSERT_TRUE(sent);
    EXPECT_EQ(status_of(response), 200) << response;
    EXPECT_EQ(body_of(response), std::to_string(SIZE) + "/0/z");
  }
  HttpFront front;
  configure_size_front(front, spool_dir.path(), std::chrono::seconds(1));
  const int port = front.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { front.listen_after_bind(); });
  EXPECT_TRUE(testing::wait_until([&] { return front.is_running(); }));
  RawConnection stalled(port);
  const bool sent = stalled.send("POST /size HTTP/1.1\r\nContent-Length: 10240\r\n\r\n" + std::string(2000, 'y'));
  const std::string response = sent ? stalled.read_response(ANSWER_WAIT) : "";
  front.stop();
  server.join();
  front.finish();
  ASSERT_TRUE(sent);
  EXPECT_EQ(status_of(response), 408) << response;
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir.path()));
}

}  // namespace
}  // namespace zirn::http
