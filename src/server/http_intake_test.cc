// The server's socket layer over real connections: slow clients, deadlines,
// bodies without a length, the library's own refusals, keep-alive.
#include "common/http_intake.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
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

// An app with a health route and an echo of the body, served with short
// deadlines (head 3 s, body 1 s) on two workers.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(AppInfo{"ZIRN", "test", ""});
    app_->route("GET", "/health", {}, [](Request&) { return Response::json(Json{{"status", "ok"}}); });
    app_->route("POST", "/echo", {}, [](Request& request) {
      return Response::json(Json{{"size", request.body.size()}, {"body", request.body}});
    });
    ASSERT_TRUE(app_->bind("127.0.0.1", 0));
    ServerLimits limits{WORKERS, 1u << 20, 1, 5};
    limits.header_timeout_seconds = 3;
    limits.keep_alive_seconds = 2;
    server_ = std::thread([this, limits] { app_->listen_after_bind(limits); });
    port_ = app_->bound_port();
    ASSERT_TRUE(testing::wait_until([&] { return health(1.0); }, 5));
  }
  void TearDown() override {
    app_->stop();
    server_.join();
  }

  bool health(double timeout_seconds) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    request.timeout_seconds = timeout_seconds;
    return http_request(request).status == 200;
  }

  std::unique_ptr<App> app_;
  std::thread server_;
  int port_ = 0;
};

void expect_error_body(const std::string& response, int status) {
  EXPECT_EQ(status_of(response), status) << response;
  std::optional<Json> body = parse_json(body_of(response));
  ASSERT_TRUE(body && body->is_object()) << response;
  EXPECT_TRUE(body->contains("error") && body->contains("detail")) << response;
  EXPECT_EQ((*body)["error"], (*body)["detail"]);
}

// More clients trickling their heads than there are workers: the others are
// still served, and the slow ones are cut off at the head deadline.
TEST_F(IntakeTest, SlowClientsDontHoldTheWorkers) {
  constexpr int SLOW = 12;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int idx = 0; idx < SLOW; ++idx) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\n"));
  }
  for (int round = 0; round < 6; ++round) {
    for (auto& connection : slow) connection->send("X-Trickle: " + std::to_string(round) + "\r\n");
    EXPECT_TRUE(health(2.0)) << "a client was kept waiting while " << SLOW << " trickled";
    std::this_thread::sleep_for(150ms);
  }
  for (auto& connection : slow) expect_error_body(connection->read_response(6s), 408);
  EXPECT_TRUE(health(2.0));
}

TEST_F(IntakeTest, ABodyThatStopsComingIsCutOffAtTheBodyDeadline) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\""));
  EXPECT_TRUE(health(2.0));
  const std::string response = connection.read_response(4s);
  expect_error_body(response, 408);
  EXPECT_TRUE(connection.closed_within(2s));
}

TEST_F(IntakeTest, APostWithoutALengthHasAnEmptyBodyAtOnce) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Answered, not cut off at the body deadline (408): nothing waits for
  // bytes that never come.
  const std::string response = connection.read_response(10s);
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
    expect_error_body(connection.read_response(5s), c.status);
  }
}

TEST_F(IntakeTest, KeptAliveConnectionsServePipelinedAndLaterRequests) {
  RawConnection connection(port_);
  const std::string echo = "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n";
  ASSERT_TRUE(connection.send(echo + "{\"n\":1}" + echo + "{\"n\":2}" +
                              "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\n{\"n\r\n4\r\n\":3}\r\n0\r\n\r\n"));
  for (const char* body : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}) {
    const std::string response = connection.read_response(3s);
    ASSERT_EQ(status_of(response), 200) << response;
    EXPECT_EQ(parse_json(body_of(response))->at("body"), body);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(status_of(connection.read_response(3s)), 200);
  EXPECT_TRUE(connection.closed_within(4s)) << "an idle kept-alive connection is closed";
}

TEST_F(IntakeTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                              "Content-Length: 2\r\n\r\n"));
  EXPECT_EQ(status_of(connection.read_response(2s)), 100);
  ASSERT_TRUE(connection.send("{}"));
  const std::string response = connection.read_response(2s);
  EXPECT_EQ(status_of(response), 200) << response;
  EXPECT_EQ(parse_json(body_of(response))->at("body"), "{}");
}

TEST_F(IntakeTest, AConnectionThatSendsNothingIsClosed) {
  RawConnection idle(port_);
  EXPECT_TRUE(idle.closed_within(8s));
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
  const std::string response = connection.read_response(3s);
  for (int fd : filler) ::close(fd);
  EXPECT_EQ(status_of(response), 200) << response;
}

// The kernel's count of connections it dropped because the accept queue was
// full (0 when the counter can't be read).
long listen_overflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value)
      if (name == "ListenOverflows") return std::stol(value);
  }
  return 0;
}

// Many clients connecting at once all get in without waiting for their
// handshake to be tried again (a second each) because the queue of
// connections not yet accepted was full.
TEST_F(IntakeTest, ABurstOfNewConnectionsIsQueuedWhole) {
  constexpr int BURST = 256;
  const long overflows = listen_overflows();
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int idx = 0; idx < BURST; ++idx) burst.push_back(std::make_unique<RawConnection>(port_));
  for (auto& connection : burst) ASSERT_TRUE(connection->connected() && connection->send("GET /health HTTP/1.1\r\n\r\n"));
  for (auto& connection : burst) EXPECT_EQ(status_of(connection->read_response(10s)), 200);
  EXPECT_EQ(listen_overflows(), overflows);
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
  ASSERT_TRUE(testing::wait_until([&] { std::lock_guard lock(mutex); return waiting == 2; }, 60));
  std::vector<std::unique_ptr<RawConnection>> works;
  for (int n = 0; n < 6; ++n) {
    works.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(works.back()->send("GET /work?n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n"));
    if (n == 0) {
      ASSERT_TRUE(testing::wait_until([&] { std::lock_guard lock(mutex); return !order.empty(); }, 60));
    }
    std::this_thread::sleep_for(30ms);  // arrives after the one before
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

// A spooled body goes to a file as it arrives: an upload many times what
// all connections may buffer together is taken whole, and a stalled one
// ends at the body deadline with its file gone.
TEST(HttpFront, SpooledBodiesStayOutOfMemory) {
  TempDir spool_dir;
  HttpFront front;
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
  limits.body_timeout = 1s;
  limits.spool_dir = spool_dir.path();
  limits.plan_body = [](const RequestHead&, std::string_view, const std::string&) {
    BodyPlan plan;
    plan.max_bytes = 64u << 20;
    plan.spool = true;
    return plan;
  };
  front.configure(limits, 1);
  const int port = front.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { front.listen_after_bind(); });
  ASSERT_TRUE(testing::wait_until([&] { return front.is_running(); }, 5));

  constexpr std::size_t SIZE = 8u << 20;
  RawConnection sized(port);
  ASSERT_TRUE(sized.send("POST /size HTTP/1.1\r\nContent-Length: " + std::to_string(SIZE) + "\r\n\r\n"));
  for (std::size_t sent = 0; sent < SIZE; sent += 1u << 20) {
    ASSERT_TRUE(sized.send(std::string((1u << 20) - 1, 'x') + "z"));
  }
  const std::string response = sized.read_response(5s);
  EXPECT_EQ(status_of(response), 200) << response;
  EXPECT_EQ(body_of(response), std::to_string(SIZE) + "/0/z");

  RawConnection stalled(port);
  ASSERT_TRUE(stalled.send("POST /size HTTP/1.1\r\nContent-Length: 10240\r\n\r\n" + std::string(2000, 'y')));
  EXPECT_EQ(status_of(stalled.read_response(4s)), 408);
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir.path()));

  front.stop();
  server.join();
  front.finish();
}

}  // namespace
}  // namespace zirn::http
