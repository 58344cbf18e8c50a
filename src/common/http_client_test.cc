/*
 * Runs http_request end to end against an in-process loopback server. Its routes cover status and
 * headers, echoed methods and bodies, a redirect, a large body, a chunked NDJSON stream and a
 * stream that stalls. SetUp registers the routes before starting the server. The stall handler
 * blocks on a condition variable that TearDown releases, so a stalled request ends only through
 * the client's own limits. LineSplitter and redact_url_credentials are tested as plain functions.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "support/loopback_server.h"

namespace zirn {
namespace {

using testing::LoopbackServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    // Echoes X-Token and the User-Agent back, so a test can see that both its headers and the
    // user_agent option reach the server.
    http.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Echo", req.get_header_value("X-Token"));
      res.set_content("hi " + req.get_header_value("User-Agent"), "text/plain");
    });
    // Returns the method, Content-Type and body joined by colons, which shows exactly what
    // set_method and build_headers sent.
    http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.get_header_value("Content-Type") + ":" + req.body, "text/plain");
    });
    http.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    http.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    http.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // Five NDJSON lines are written in separate writes with pauses between them, so the stream
      // reaches on_body across time rather than as a single block.
      res.set_chunked_content_provider("application/x-ndjson", [](size_t offset, httplib::DataSink& sink) {
        for (int i = 0; i < 5; ++i) {
          std::string line = "{\"n\": " + std::to_string(i) + "}\n";
          if (!sink.write(line.data(), line.size())) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)offset;
        sink.done();
        return true;
      });
    });
    // One byte, then nothing until the test ends: only the client's own
    // bounds end the request.
    http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        // Blocks after the first byte until TearDown sets release_, which lets this handler
        // return.
        std::unique_lock lock(release_mutex_);
        released_.wait(lock, [this] { return release_; });
        sink.done();
        return true;
      });
    });
    server_.start();
  }
  // Releases any stalled handler, so the server is no longer held up by /stall when the fixture is
  // torn down.
  void TearDown() override {
    {
      std::lock_guard lock(release_mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  // The whole-transfer bound of these requests: a stalled one that no
  // tighter bound ends takes this long.
  static constexpr double DEFAULT_TIMEOUT_SECONDS = 120;

  // Every request gets the long default limit, so a hung test still ends, and the timing tests can
  // check that they finished well before it.
  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = server_.url(path);
    request.timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    return request;
  }

  // Declared first: the server's handlers use them until it is stopped.
  std::mutex release_mutex_;
  std::condition_variable released_;
  bool release_ = false;  // GUARDED_BY(release_mutex_)
  LoopbackServer server_;
};

// 201 counts as ok(), header lookup ignores letter case, and reason comes from the final status
// line.
TEST_F(HttpClientTest, StatusHeadersAndBody) {
  HttpRequest request = get("/hello");
  request.headers = {{"X-Token", "abc"}};
  request.user_agent = "zirn-test";
  HttpResponse response = http_request(request);
  EXPECT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hi zirn-test");
  EXPECT_EQ(response.header("x-echo"), "abc");
  EXPECT_EQ(response.header("Content-Type"), "text/plain");
  EXPECT_EQ(response.header("absent"), "");
  EXPECT_EQ(response.effective_url, server_.url("/hello"));

  // A 404 is a completed transfer: the error stays empty, the body is kept, and only ok() is
  // false.
  HttpResponse missing = http_request(get("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_EQ(response.reason, "Created");
  EXPECT_TRUE(missing.error.empty());
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body, "nope");
}

TEST_F(HttpClientTest, SendsMethodAndBody) {
  HttpRequest post = get("/echo");
  post.method = "POST";
  post.body = "{\"a\": 1}";
  post.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(http_request(post).body, "POST:application/json:{\"a\": 1}");
  HttpRequest del = get("/echo");
  del.method = "DELETE";
  del.body = "gone";
  EXPECT_EQ(http_request(del).body, "DELETE:gone");
  HttpRequest big = get("/echo");
  big.method = "POST";
  // A 2 MiB body. The echo is "POST:", an empty Content-Type, ":" and the body, so the size is 6
  // bytes more than the body. The empty Content-Type shows that build_headers suppressed curl's
  // form type.
  big.body = std::string(2 << 20, 'b');  // past curl's "Expect: 100-continue" threshold
  EXPECT_EQ(http_request(big).body.size(), 6 + (2u << 20));
}

// on_headers must run exactly once and before any body piece, and when on_body is set the response
// body stays empty.
TEST_F(HttpClientTest, StreamsPiecesAndStopsWhenConsumerSaysSo) {
  HttpRequest request = get("/stream");
  std::string seen;
  int header_calls = 0;
  request.on_headers = [&](int status, const HttpHeaders&) {
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(seen.empty());
    ++header_calls;
  };
  request.on_body = [&](std::string_view piece) {
    seen += piece;
    return true;
  };
  HttpResponse response = http_request(request);
  EXPECT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(header_calls, 1);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(seen, "{\"n\": 0}\n{\"n\": 1}\n{\"n\": 2}\n{\"n\": 3}\n{\"n\": 4}\n");

  // In the second run the line callback returns false on its second line, so feed returns false
  // and on_body returns false. The response then reports a consumer stop with no error.
  LineSplitter splitter;
  int lines = 0;
  request.on_headers = nullptr;
  request.on_body = [&](std::string_view piece) {
    return splitter.feed(piece, [&](std::string_view) { return ++lines < 2; });
  };
  HttpResponse stopped = http_request(request);
  EXPECT_TRUE(stopped.stopped_by_consumer);
  EXPECT_TRUE(stopped.error.empty()) << stopped.error;
  EXPECT_EQ(lines, 2);
}

// The thrown message reaches response.error through the catch in on_write.
TEST_F(HttpClientTest, CallbackExceptionBecomesError) {
  HttpRequest request = get("/stream");
  request.on_body = [](std::string_view) -> bool { throw std::runtime_error("bad piece"); };
  HttpResponse response = http_request(request);
  EXPECT_NE(response.error.find("bad piece"), std::string::npos) << response.error;
}

// The stall never ends by itself: the request ends by the bound under test,
// long before the default one would end it.
TEST_F(HttpClientTest, TimesOutOnStalledServer) {
  HttpRequest request = get("/stall");
  // 0.3 seconds becomes a 300 ms total limit in set_options.
  request.timeout_seconds = 0.3;
  Stopwatch watch;
  HttpResponse response = http_request(request);
  EXPECT_FALSE(response.error.empty());
  EXPECT_LT(watch.elapsed_seconds(), DEFAULT_TIMEOUT_SECONDS / 2);
}

// A limit of one byte per second over one second: the stall sends one byte and then nothing, so
// curl's low-speed check ends the request.
TEST_F(HttpClientTest, LowSpeedLimitAbortsStalledStream) {
  HttpRequest request = get("/stall");
  request.low_speed_bytes = 1;
  request.low_speed_seconds = 1;
  Stopwatch watch;
  HttpResponse response = http_request(request);
  EXPECT_FALSE(response.error.empty());
  EXPECT_LT(watch.elapsed_seconds(), DEFAULT_TIMEOUT_SECONDS / 2);
}

// /big sends 100000 bytes. A limit of 1000 aborts after the allowance, and the error names the
// limit. A limit equal to the body size passes, because the room is never exceeded.
TEST_F(HttpClientTest, MaxBodyAborts) {
  HttpRequest request = get("/big");
  request.max_body_bytes = 1000;
  HttpResponse response = http_request(request);
  EXPECT_TRUE(response.truncated);
  EXPECT_FALSE(response.ok());
  EXPECT_LE(response.body.size(), 1000u);
  EXPECT_NE(response.error.find("1000"), std::string::npos) << response.error;
  request.max_body_bytes = 100000;
  EXPECT_TRUE(http_request(request).ok());
}

// Without following, the 302 is final and its Location is visible. With following, only the 201 is
// reported, and on_headers sees only that response.
TEST_F(HttpClientTest, RedirectsOffByDefaultOnWhenAsked) {
  HttpResponse plain = http_request(get("/redirect"));
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.header("Location"), "/hello");
  HttpRequest follow = get("/redirect");
  follow.follow_redirects = true;
  int header_calls = 0;
  follow.on_headers = [&](int status, const HttpHeaders&) {
    EXPECT_EQ(status, 201);
    ++header_calls;
  };
  HttpResponse followed = http_request(follow);
  EXPECT_EQ(followed.status, 201);
  // The body is "hi " because no user_agent is set, so the server sees no User-Agent value.
  EXPECT_EQ(followed.body, "hi ");
  EXPECT_EQ(followed.header("Location"), "");
  EXPECT_EQ(followed.effective_url, server_.url("/hello"));
  EXPECT_EQ(header_calls, 1);
}

// The loopback server speaks plain http, so the protocol restriction fails the request before any
// response arrives.
TEST_F(HttpClientTest, RefusesPlainHttpWhenHttpsOnly) {
  HttpRequest request = get("/hello");
  request.https_only = true;
  HttpResponse response = http_request(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
}

// Three forms are refused: the server's own URL, the name localhost, and an IPv4-mapped IPv6
// literal that is_private_v6 unwraps to loopback.
TEST_F(HttpClientTest, BlocksPrivateAddressesWhenAsked) {
  HttpRequest request = get("/hello");
  request.block_private_addresses = true;
  HttpResponse blocked = http_request(request);
  EXPECT_EQ(blocked.status, 0);
  EXPECT_NE(blocked.error.find("refused"), std::string::npos) << blocked.error;
  request.url = "http://localhost:" + std::to_string(server_.port()) + "/hello";
  EXPECT_EQ(http_request(request).status, 0);
  request.url = "http://[::ffff:127.0.0.1]:" + std::to_string(server_.port()) + "/hello";
  EXPECT_EQ(http_request(request).status, 0);
}

// A stopped server's port refuses connections, so the status stays 0 and the failure arrives as an
// error string.
TEST_F(HttpClientTest, ConnectionRefusedIsAnErrorNotAThrow) {
  LoopbackServer closed;  // stopped: its port now refuses connections
  closed.stop();
  HttpRequest request;
  request.url = closed.url("/x");
  request.timeout_seconds = 5;
  HttpResponse response = http_request(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
}

// With a limit of 8, "abc" is joined across two feeds, and "ef" comes out only at finish. "abcdef"
// has no newline and exceeds 4 while buffering. "abc" followed by "def\n" fails once the joined
// 6-byte line is checked.
TEST(LineSplitter, SplitsAcrossPiecesAndBoundsLines) {
  LineSplitter splitter(8);
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  EXPECT_TRUE(splitter.feed("ab", collect));
  EXPECT_TRUE(splitter.feed("c\r\nd\n\nef", collect));
  EXPECT_TRUE(splitter.finish(collect));
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d", "", "ef"}));
  LineSplitter small(4);
  EXPECT_FALSE(small.feed("abcdef", collect));
  LineSplitter joined(4);
  EXPECT_TRUE(joined.feed("abc", collect));
  EXPECT_FALSE(joined.feed("def\n", collect));
}

// The "@" in the query survives because the authority ends at "/". Each URL inside a longer text
// is redacted separately.
TEST(RedactUrl, RemovesCredentials) {
  EXPECT_EQ(redact_url_credentials("https://user:pw@host:1/p?q=a@b"), "https://host:1/p?q=a@b");
  EXPECT_EQ(redact_url_credentials("http://host/x"), "http://host/x");
  EXPECT_EQ(redact_url_credentials("failed: http://a:b@h/ and https://c@d"), "failed: http://h/ and https://d");
}

}  // namespace
}  // namespace zirn
