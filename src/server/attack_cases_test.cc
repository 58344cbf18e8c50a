// What an attack run on loopback tried against every route, as tables: pages
// of other sites, of other programs on this machine and under names the
// server doesn't own, rebinding host names, bodies a browser may send
// without asking first, deep JSON, bodiless POSTs. The real server over real
// HTTP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "server/management_test_util.h"
#include "support/raw_http.h"

namespace zirn {
namespace {

using namespace std::chrono_literals;
using testing_server::ManagementTest;
using testing_server::Reply;

struct Write {
  std::string method;
  std::string path;
  std::string body;  // JSON, or "" for none
};

class AttackTest : public ManagementTest {
 protected:
  // A corpus, a memory, an answer and instructions that a refused request
  // must leave as they are.
  void seed(const std::vector<std::string>& allowed_hosts = {}, int port = 0) {
    start(allowed_hosts, port);
    const std::filesystem::path folder = dir_.path() / "notes";
    std::filesystem::create_directories(folder);
    write_file_atomic(folder / "a.txt", "the heron waits by the reeds\n");
    ASSERT_EQ(post("/ingest", Json{{"paths", {folder.string()}}, {"name", "notes"}}).status, 200);
    auto memory = post("/memory", Json{{"text", "the heron is patient"}});
    ASSERT_EQ(memory.status, 200) << memory.raw.body;
    memory_id_ = memory.body["memory_id"];
    keeper().store_artifact("heron", "An answer.", Json::array(), 1, 1);
    ASSERT_EQ(post("/config/instructions", Json{{"instructions", "be brief"}}).status, 200);
    folder_ = folder.string();
    // Indexed through the term graph: the server is ready, and a refused
    // request must leave it so.
    keeper().settle_index();
  }

  // Every route that changes state, with a body it would accept.
  std::vector<Write> writes() const {
    return {
        {"POST", "/ingest", dumps(Json{{"paths", {folder_}}, {"name", "other"}})},
        {"POST", "/refresh?name=notes", ""},
        {"POST", "/config", dumps(Json{{"provider", "ollama"}})},
        {"POST", "/query/stream", dumps(Json{{"q", "heron"}, {"answer", false}})},
        {"POST", "/query", dumps(Json{{"q", "heron"}, {"answer", false}})},
        {"DELETE", "/sources?name=notes", ""},
        {"POST", "/search-depth?depth=7", ""},
        {"DELETE", "/artifacts", ""},
        {"POST", "/exec", dumps(Json{{"cmd", "echo pwned"}})},
        {"POST", "/config/instructions", dumps(Json{{"instructions", "pwned"}})},
        {"POST", "/config/weights", dumps(Json{{"weights", {{"bm25", 9.0}}}})},
        {"DELETE", "/config/weights", ""},
        {"POST", "/config/authority", dumps(Json{{"source_file", "/x"}, {"weight", 0.1}})},
        {"POST", "/config/authority/auto-classify", ""},
        {"POST", "/memory", dumps(Json{{"text", "pwned"}})},
        {"DELETE", "/memory/" + memory_id_, ""},
    };
  }

  void expect_untouched() {
    EXPECT_EQ(get("/sources").body["sources"].size(), 1u);
    EXPECT_EQ(get("/memories").body["total"], 1);
    EXPECT_EQ(get("/config/instructions").body["instructions"], "be brief");
    EXPECT_EQ(get("/cmd-history").body["history"], Json::array());
    EXPECT_TRUE(keeper().recall_artifact("heron").has_value());
  }

  std::string folder_;
  std::string memory_id_;
};

TEST_F(AttackTest, OtherSitesCantChangeAnything) {
  seed();
  const std::string other_port = std::to_string(app_->bound_port() == 9999 ? 9998 : 9999);
  const std::vector<std::pair<std::string, std::string>> variants[] = {
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", "https://127.0.0.1.evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}},
      // Pages of other local servers: a dev server, another app on this machine.
      {{"Origin", "http://localhost:" + other_port}},
      {{"Origin", "http://127.0.0.1:" + other_port}},
      {{"Origin", "http://[::1]:" + other_port}},
      {{"Origin", "http://localhost"}},
      {{"Sec-Fetch-Site", "same-site"}},
  };
  for (const Write& write : writes()) {
    for (const auto& variant : variants) {
      HttpHeaders headers{{"Content-Type", "application/json"}};
      for (const auto& header : variant) headers.push_back(header);
      Reply reply = send(write.method, write.path, write.body, headers);
      EXPECT_EQ(reply.status, 403) << write.method << " " << write.path << " " << variant.front().second;
      EXPECT_EQ(reply.body["error"], "Cross-site request refused") << write.path;
    }
  }
  expect_untouched();
}

// Another local page may not even ask: its pre-flight is refused on every
// write route, with no CORS leave. The server's own page, under any of its
// names on its port, keeps asking and writing.
TEST_F(AttackTest, OnlyTheServersOwnPagesPassPreflightsAndWrite) {
  seed();
  const std::string port = std::to_string(app_->bound_port());
  for (const Write& write : writes()) {
    const std::string path = write.path.substr(0, write.path.find('?'));
    for (const std::string& origin : {std::string("http://localhost:9999"), "http://127.0.0.1:" + std::to_string(app_->bound_port() + 1),
                                      std::string("http://evil.example")}) {
      Reply preflight = send("OPTIONS", path, "",
                             {{"Origin", origin}, {"Access-Control-Request-Method", write.method},
                              {"Access-Control-Request-Headers", "content-type"}});
      EXPECT_EQ(preflight.status, 403) << path << " " << origin;
      EXPECT_EQ(preflight.raw.header("Access-Control-Allow-Origin"), "") << path << " " << origin;
    }
    Reply own = send("OPTIONS", path, "", {{"Origin", "http://localhost:" + port}, {"Access-Control-Request-Method", write.method}});
    EXPECT_EQ(own.status, 200) << path;
    EXPECT_EQ(own.raw.header("Access-Control-Allow-Origin"), "http://localhost:" + port) << path;
  }
  expect_untouched();
  for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    Reply written = send("POST", "/memory", dumps(Json{{"text", "the heron seen from " + origin}}),
                         {{"Content-Type", "application/json"}, {"Origin", origin}});
    EXPECT_EQ(written.status, 200) << origin << " " << written.raw.body;
  }
  EXPECT_EQ(get("/memories").body["total"], 3);
}

// The server's own origin is what it really serves. It listens on
// 127.0.0.1, so [::1] at its port is another program's to serve, in every
// spelling; a proxy on this machine serves it as lan-box; "*" lets any Host
// header in but makes no site's origin its own. Only its own origins pass a
// pre-flight, read with credentials, or write.
TEST_F(AttackTest, OnlyOriginsTheServerReallyServesMayWrite) {
  seed({"lan-box", "*"});
  const std::string port = std::to_string(app_->bound_port());
  const std::string other_port = std::to_string(app_->bound_port() == 9999 ? 9998 : 9999);
  struct Case {
    std::string origin;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
      {"HTTP://LOCALHOST:" + port, true},
      {"http://lan-box:" + port, true},
      {"http://LAN-BOX:" + port, true},
      {"http://[::1]:" + port, false},
      {"http://[0:0:0:0:0:0:0:1]:" + port, false},
      {"http://[::ffff:127.0.0.1]:" + port, false},
      {"http://0.0.0.0:" + port, false},
      {"http://[::]:" + port, false},
      {"http://localhost.:" + port, false},
      {"http://127.0.0.1.:" + port, false},
      {"http://lan-box.:" + port, false},
      {"http://lan-box:" + other_port, false},
      {"http://lan-box", false},
      {"http://evil.example:" + port, false},
      {"https://evil.example:" + port, false},
      {"http://lan-box.evil.example:" + port, false},
  };
  int written = 0;
  for (const Case& c : cases) {
    Reply preflight = send("OPTIONS", "/memory", "",
                           {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"},
                            {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status, c.own ? 200 : 403) << c.origin;
    EXPECT_EQ(preflight.raw.header("Access-Control-Allow-Origin"), c.own ? c.origin : "") << c.origin;
    // Numbered: a memory's id ignores case, and two origins differ only in case.
    const std::string text = "the heron, case " + std::to_string(&c - cases) + ", from " + c.origin;
    Reply write = send("POST", "/memory", dumps(Json{{"text", text}}),
                       {{"Content-Type", "application/json"}, {"Origin", c.origin}});
    EXPECT_EQ(write.status, c.own ? 200 : 403) << c.origin << " " << write.raw.body;
    if (write.status == 200) ++written;
    Reply read = get("/memories", {{"Origin", c.origin}});
    EXPECT_EQ(read.raw.header("Access-Control-Allow-Credentials"), c.own ? "true" : "") << c.origin;
  }
  EXPECT_EQ(get("/memories").body["total"], 1 + written);
}

// A program that listens on [::1] at the server's port before it starts
// gets every browser that opens localhost there: pages at localhost then
// change nothing. A server that starts first holds [::1] at its port, so no
// program can take it, and connections there are refused (browsers fall back
// to 127.0.0.1, the server).
TEST_F(AttackTest, LocalhostIsTheServersOnlyWhileNoOtherProgramCanServeIt) {
  auto loopback6 = [](int port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    return address;
  };
  const int squatter = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(squatter, 0);
  sockaddr_in6 address = loopback6(0);
  if (::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(squatter);
    GTEST_SKIP() << "no IPv6 loopback here: nobody can serve [::1]";
  }
  ASSERT_EQ(::listen(squatter, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin6_port);
  seed({}, port);
  const std::string at = ":" + std::to_string(port);
  Reply from_localhost = send("POST", "/memory", dumps(Json{{"text", "pwned"}}),
                              {{"Content-Type", "application/json"}, {"Origin", "http://localhost" + at}});
  EXPECT_EQ(from_localhost.status, 403) << from_localhost.raw.body;
  Reply own = send("POST", "/memory", dumps(Json{{"text", "the heron, from 127.0.0.1"}}),
                   {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1" + at}});
  EXPECT_EQ(own.status, 200) << own.raw.body;
  ::close(squatter);
  stop_http();

  // Started first, the server holds [::1] at its port.
  start_http();
  const int served = app_->bound_port();
  const int late = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(late, 0);
  sockaddr_in6 wanted = loopback6(served);
  const int taken = ::bind(late, reinterpret_cast<sockaddr*>(&wanted), sizeof wanted);
  const int bind_error = errno;
  ::close(late);
  EXPECT_NE(taken, 0);
  EXPECT_EQ(bind_error, EADDRINUSE);
  const int visitor = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(visitor, 0);
  const int reached = ::connect(visitor, reinterpret_cast<sockaddr*>(&wanted), sizeof wanted);
  const int connect_error = errno;
  ::close(visitor);
  EXPECT_NE(reached, 0);
  EXPECT_EQ(connect_error, ECONNREFUSED);
  Reply from_localhost_now = send("POST", "/memory", dumps(Json{{"text", "the heron, from localhost"}}),
                                  {{"Content-Type", "application/json"},
                                   {"Origin", "http://localhost:" + std::to_string(served)}});
  EXPECT_EQ(from_localhost_now.status, 200) << from_localhost_now.raw.body;
  EXPECT_EQ(get("/memories").body["total"], 3);
}

// Text and form bodies need no pre-flight from a browser: no route that
// takes a body accepts them.
TEST_F(AttackTest, BodiesMustBeDeclaredJson) {
  seed();
  for (const Write& write : writes()) {
    if (write.body.empty()) continue;
    struct Case {
      const char* type;
      int status;
    };
    // A JSON text is no multipart body: the HTTP library refuses it itself.
    for (const Case& c : {Case{"text/plain", 422}, Case{"application/x-www-form-urlencoded", 422},
                          Case{"multipart/form-data; boundary=x", 400}, Case{"", 422}}) {
      HttpHeaders headers;
      if (*c.type) headers.emplace_back("Content-Type", c.type);
      Reply reply = send(write.method, write.path, write.body, headers);
      EXPECT_EQ(reply.status, c.status) << write.path << " " << c.type;
      EXPECT_TRUE(reply.body.contains("detail")) << write.path;
    }
  }
  expect_untouched();
}

// A rebinding page reaches 127.0.0.1 under its own name: nothing answers it.
TEST_F(AttackTest, RebindingHostNamesReadNothing) {
  seed();
  const std::string port = ":" + std::to_string(app_->bound_port());
  for (const char* path : {"/search?q=heron", "/memories", "/sources", "/memory?q=heron", "/cmd-history", "/config",
                           "/config/instructions", "/stats", "/health", "/browse?path=/", "/"}) {
    for (const std::string& host :
         {"evil.example" + port, std::string("attacker.localhost.evil.example"), "192.168.1.7" + port}) {
      Reply reply = get(path, {{"Host", host}});
      EXPECT_EQ(reply.status, 403) << path << " " << host;
      EXPECT_EQ(reply.raw.body.find("heron"), std::string::npos) << path;
    }
    EXPECT_NE(get(path, {{"Host", "localhost" + port}}).status, 403) << path;
  }
}

TEST_F(AttackTest, DeepJsonIsRefusedOnEveryBodyRoute) {
  seed();
  std::string deep;
  for (int level = 0; level < 50000; ++level) deep += "{\"a\":";
  deep += "1";
  for (int level = 0; level < 50000; ++level) deep += "}";
  for (const Write& write : writes()) {
    if (write.body.empty()) continue;
    Reply reply = send(write.method, write.path, deep);
    EXPECT_EQ(reply.status, 422) << write.path << " " << reply.raw.body.substr(0, 200);
    EXPECT_TRUE(reply.body.contains("detail")) << write.path;
  }
  EXPECT_EQ(get("/health").status, 200);
  expect_untouched();
}

// `curl -X POST URL` sends no body and no Content-Length: answered at once.
TEST_F(AttackTest, BodilessPostsAreAnsweredAtOnce) {
  seed();
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/refresh?name=missing", 404},
      {"/ingest", 422},
      {"/search-depth?depth=5", 200},
      {"/config/authority/auto-classify", 200},
      {"/query", 422},
  };
  for (const Case& c : cases) {
    testing::RawConnection connection(app_->bound_port());
    ASSERT_TRUE(connection.send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88\r\n\r\n"));
    const std::string response = connection.read_response(3s);  // the read deadline is 5 s
    EXPECT_EQ(testing::status_of(response), c.status) << c.path << " " << response;
    std::optional<Json> body = parse_json(testing::body_of(response));
    ASSERT_TRUE(body && body->is_object()) << c.path << " " << response;
    if (c.status >= 400) {
      EXPECT_TRUE(body->contains("error") && body->contains("detail")) << response;
    }
  }
}

}  // namespace
}  // namespace zirn
