// The SSE transport over real HTTP on loopback: open streams are bounded,
// refused clearly past the bound, and never starve messages or new sessions;
// neither do clients that trickle their heads.

#include "tool_bridge/sse_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/raw_http.h"
#include "support/wait.h"
#include "tool_bridge/mcp_server.h"

namespace zirn {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

using testing::ANSWER_WAIT;

struct Stream {
  std::unique_ptr<RawConnection> connection;
  std::string head;     // the reply's head, or the whole reply of a refusal
  std::string session;  // the session id of an open stream
};

class SseTransportTest : public ::testing::Test {
 protected:
  void start(SseOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    transport_ = std::make_unique<SseTransport>(server_, options);
    port_ = transport_->bind();
    serving_ = std::thread([this] { transport_->serve(); });
  }
  void TearDown() override {
    if (transport_) transport_->stop();
    if (serving_.joinable()) serving_.join();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // GET /sse; an open stream's first event names its session.
  Stream open_stream() {
    Stream stream{std::make_unique<RawConnection>(port_), "", ""};
    stream.connection->send("GET /sse HTTP/1.1\r\n" + host() + "Accept: text/event-stream\r\n\r\n");
    stream.head = stream.connection->read_response(ANSWER_WAIT);
    if (testing::status_of(stream.head) != 200) return stream;
    const std::string endpoint = stream.connection->read_until("\r\n\r\n", ANSWER_WAIT);
    const std::size_t at = endpoint.find("session_id=");
    if (at != std::string::npos) stream.session = endpoint.substr(at + 11, 32);
    return stream;
  }

  // A ping posted to `session`; the reply's status (0: no answer in time).
  int post_ping(const std::string& session) {
    const std::string body = R"({"jsonrpc": "2.0", "id": 7, "method": "ping"})";
    RawConnection connection(port_);
    connection.send("POST /messages/?session_id=" + session + " HTTP/1.1\r\n" + host() +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
    return testing::status_of(connection.read_response(ANSWER_WAIT));
  }

  ToolRegistry registry_;
  McpServer server_{ServerIdentity{"ZIRN", "test", ""}, registry_, [] {}};
  std::unique_ptr<SseTransport> transport_;
  std::thread serving_;
  int port_ = 0;
};

// A port another server already holds is refused with the reason, even
// when that server let others share it (SO_REUSEPORT, as httplib's default
// sets): two bridges on one port would split the clients between them.
TEST_F(SseTransportTest, APortInUseIsRefusedWithTheReason) {
  start(SseOptions{});
  for (bool sharing : {false, true}) {
    SCOPED_TRACE(sharing ? "holder shares its port" : "first bridge");
    testing::LoopbackServer holder;
    SseOptions options;
    options.host = "127.0.0.1";
    options.port = sharing ? holder.port() : port_;
    SseTransport second(server_, options);
    try {
      second.bind();
      ADD_FAILURE() << "bound port " << options.port << " twice";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": Address already in use");
    }
  }
}

// Forty clients keep their streams open: those past the bound are refused
// at once, and the open sessions' messages are still answered.
TEST_F(SseTransportTest, FortyOpenStreamsStarveNothing) {
  start(SseOptions{});
  std::vector<Stream> streams;
  int open = 0;
  int refused = 0;
  for (int idx = 0; idx < 40; ++idx) {
    streams.push_back(open_stream());
    const int status = testing::status_of(streams.back().head);
    ASSERT_TRUE(status == 200 || status == 503) << "stream " << idx << " got no answer: '" << streams.back().head << "'";
    (status == 200 ? open : refused) += 1;
  }
  EXPECT_EQ(open, SseOptions{}.max_streams);
  EXPECT_EQ(refused, 40 - SseOptions{}.max_streams);
  for (int idx : {0, open - 1}) {
    Stream& stream = streams[static_cast<std::size_t>(idx)];
    ASSERT_EQ(stream.session.size(), 32u) << idx;
    EXPECT_EQ(post_ping(stream.session), 202) << idx;
    const std::string reply = stream.connection->read_until("\r\n\r\n", ANSWER_WAIT);
    EXPECT_NE(reply.find("event: message"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"result\""), std::string::npos) << reply;
  }
}

TEST_F(SseTransportTest, PastTheBoundAStreamIsRefusedUntilOneCloses) {
  SseOptions options;
  options.max_streams = 2;
  options.worker_threads = 2;
  options.keepalive_seconds = 0.2;  // a gone client's stream is found quickly
  start(options);
  std::vector<Stream> streams;
  for (int idx = 0; idx < 2; ++idx) {
    streams.push_back(open_stream());
    ASSERT_EQ(testing::status_of(streams.back().head), 200) << idx;
  }
  Stream refused = open_stream();
  EXPECT_EQ(testing::status_of(refused.head), 503);
  EXPECT_NE(refused.head.find("Retry-After: 1"), std::string::npos) << refused.head;
  EXPECT_EQ(testing::body_of(refused.head), "Too many open streams (2 at most): close one, or try again later");
  // The client is asked to hang up rather than idle on a thread.
  EXPECT_NE(refused.head.find("Connection: close"), std::string::npos) << refused.head;
  EXPECT_EQ(post_ping(streams[1].session), 202);

  streams.front().connection.reset();  // the client goes away
  int status = 0;
  EXPECT_TRUE(zirn::testing::wait_until([&] {
    Stream again = open_stream();
    status = testing::status_of(again.head);
    if (status == 200) streams.push_back(std::move(again));
    return status == 200;
  })) << status;
  EXPECT_EQ(post_ping("0000"), 404);  // an unknown session, answered as before
}

// Sixty clients send heads that never end, more than there are threads:
// none of them holds one, so new streams open and their sessions answer
// while all sixty wait (the head deadline is far off: a held thread would
// stay held).
TEST_F(SseTransportTest, SlowHeadsHoldNoThread) {
  SseOptions options;
  options.head_timeout_seconds = 3600;
  start(options);
  constexpr int SLOW_CLIENTS = 60;
  ASSERT_GT(SLOW_CLIENTS, options.worker_threads + options.max_streams);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int idx = 0; idx < SLOW_CLIENTS; ++idx) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected()) << idx;
    ASSERT_TRUE(slow.back()->send("GET /sse HTTP/1.1\r\nX-Slow: 0\r\n")) << idx;
  }
  std::vector<Stream> streams;
  for (int attempt = 0; attempt < 4; ++attempt) {
    streams.push_back(open_stream());
    ASSERT_EQ(testing::status_of(streams.back().head), 200) << "attempt " << attempt;
    ASSERT_EQ(streams.back().session.size(), 32u) << "attempt " << attempt;
    EXPECT_EQ(post_ping(streams.back().session), 202) << "attempt " << attempt;
    for (auto& connection : slow) connection->send("X-Slow: " + std::to_string(attempt + 1) + "\r\n");
  }
  for (int idx = 0; idx < SLOW_CLIENTS; ++idx) {
    EXPECT_EQ(slow[static_cast<std::size_t>(idx)]->read_response(10ms), "") << idx << ": answered before its head ended";
  }
}

// A head still coming at its deadline is answered 408 and cut off, however
// steadily its lines trickle in: the deadline runs from its first byte.
TEST_F(SseTransportTest, AHeadPastItsDeadlineIs408EvenWhileItTrickles) {
  SseOptions options;
  options.head_timeout_seconds = 1;
  start(options);
  constexpr int SLOW_CLIENTS = 8;
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<std::string> replies(SLOW_CLIENTS);
  for (int idx = 0; idx < SLOW_CLIENTS; ++idx) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected()) << idx;
    slow.back()->send("GET /sse HTTP/1.1\r\n");
  }
  // A line each tenth of a second from every client until each has its
  // answer (the pace only sets how often they send; any pace would do).
  const auto until = std::chrono::steady_clock::now() + ANSWER_WAIT;
  for (int line = 0; std::chrono::steady_clock::now() < until; ++line) {
    bool all_answered = true;
    for (int idx = 0; idx < SLOW_CLIENTS; ++idx) {
      std::string& reply = replies[static_cast<std::size_t>(idx)];
      if (!reply.empty()) continue;
      slow[static_cast<std::size_t>(idx)]->send("X-Slow: " + std::to_string(line) + "\r\n");
      reply = slow[static_cast<std::size_t>(idx)]->read_response(10ms);
      all_answered &= !reply.empty();
    }
    if (all_answered) break;
    std::this_thread::sleep_for(100ms);
  }
  for (int idx = 0; idx < SLOW_CLIENTS; ++idx) {
    EXPECT_EQ(testing::status_of(replies[static_cast<std::size_t>(idx)]), 408) << idx << ": " << replies[static_cast<std::size_t>(idx)];
    EXPECT_TRUE(slow[static_cast<std::size_t>(idx)]->closed_within(ANSWER_WAIT)) << idx;
  }
}

}  // namespace
}  // namespace zirn
