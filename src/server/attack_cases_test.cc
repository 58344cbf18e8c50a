// What an attack run on loopback tried against every route, as tables: pages
// of other sites, of other programs on this machine and under names the
// server doesn't own, rebinding host names, bodies a browser may send
// without asking first, deep JSON, bodiless POSTs, ingest of the server's own
// data folder, what /health tells anyone of a failure. The real server over
// real HTTP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/neighbours.h"
#include "common/http_client.h"
#include "server/management_test_util.h"
#include "server/server_process_test_util.h"
#include "services/path_ingest.h"
#include "support/bind_mount.h"
#include "support/memory_probe.h"
#include "support/raw_http.h"

namespace zirn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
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
    const std::string response = connection.read_response();  // a body awaited would end at the read deadline (5 s): 408
    EXPECT_EQ(testing::status_of(response), c.status) << c.path << " " << response;
    std::optional<Json> body = parse_json(testing::body_of(response));
    ASSERT_TRUE(body && body->is_object()) << c.path << " " << response;
    if (c.status >= 400) {
      EXPECT_TRUE(body->contains("error") && body->contains("detail")) << response;
    }
  }
}

// /health answers anyone, with or without a login. A failed upkeep's text
// can hold the server's paths: /health says only that it failed, and /stats
// (behind the login in enterprise mode) has the whole text.
TEST_F(AttackTest, HealthTellsNothingOfAFailure) {
  seed();
  struct FailingGraph : TermGraphBuilder {
    explicit FailingGraph(std::string path) : path_(std::move(path)) {}
    void build_from_corpus(Database&, bool) override {
      throw std::runtime_error("cannot write " + path_ + "/graph.tmp: disk full");
    }
    std::string path_;
  };
  const std::string data = keeper().data_dir();
  keeper().attach_term_widener(std::make_shared<FailingGraph>(data));
  const fs::path more = dir_.path() / "more";
  fs::create_directories(more);
  write_file_atomic(more / "b.txt", "the egret stands in the shallows\n");
  ASSERT_EQ(post("/ingest", Json{{"paths", {more.string()}}, {"name", "more"}}).status, 200);
  keeper().settle_index();
  Reply health = get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body["status"], "error");
  EXPECT_EQ(health.raw.body.find(data), std::string::npos) << health.raw.body;
  EXPECT_EQ(health.raw.body.find("disk full"), std::string::npos) << health.raw.body;
  EXPECT_EQ(get("/stats").body["index_error"], "cannot write " + data + "/graph.tmp: disk full");
}

// An operator's console log kept in the data folder holds the first admin
// key; the databases and the key file sit beside it. No road of ingest
// reads any of them.
class DataFolderTest : public AttackTest {
 protected:
  static constexpr const char* SECRET = "kestrelsecret";

  void SetUp() override {
    AttackTest::SetUp();
    seed();
    data_ = keeper().data_dir();
    write_file_atomic(data_ / "zirn.log", std::string("  Admin API Key: zirn_defa_") + SECRET + "\n");
    fs::create_directories(data_ / "old.git");
    docs_ = dir_.path() / "docs";
    fs::create_directories(docs_);
    write_file_atomic(docs_ / "b.txt", "the osprey dives for fish\n");
    fs::create_directory_symlink(data_, dir_.path() / "data-link");
    fs::create_symlink(data_ / "zirn.log", docs_ / "log.txt");
    fs::create_hard_link(data_ / "zirn.log", docs_ / "hard.txt");
  }

  // Hits of `word` whose source lies in the data folder.
  std::vector<std::string> data_hits(const std::string& word) {
    std::vector<std::string> hits;
    for (const Json& hit : get("/search?q=" + word + "&top_k=100").body["results"]) {
      const std::string source = hit.value("source", "");
      if (source.find("/data/") != std::string::npos || source.find("data-link") != std::string::npos ||
          source.find("log.txt") != std::string::npos || source.find("hard.txt") != std::string::npos ||
          source.find("mirror") != std::string::npos) {
        hits.push_back(source);
      }
    }
    return hits;
  }

  void expect_nothing_read() {
    EXPECT_EQ(get("/search?q=" + std::string(SECRET)).body["results"], Json::array());
    EXPECT_EQ(data_hits("heron"), std::vector<std::string>{});  // corpus.db holds the heron notes
  }

  fs::path data_;
  fs::path docs_;
};

TEST_F(DataFolderTest, EverySpellingOfADataFolderPathIsRefused) {
  const std::string data = data_.string();
  const std::string root = dir_.path().string();
  const std::vector<std::vector<std::string>> refused = {
      {data},
      {data + "/"},
      {data + "/zirn.log"},
      {data + "/corpus.db"},
      {data + "/sources.json"},
      {root + "/docs/../data/zirn.log"},
      {root + "//data//zirn.log"},
      {root + "/data/./zirn.log"},
      {root + "/data-link"},
      {root + "/data-link/zirn.log"},
      {(docs_ / "log.txt").string()},
      {(docs_ / "hard.txt").string()},  // a hard link: another name of the log
      {"file://" + data + "/old.git"},
      {"file://localhost" + data + "/old.git"},  // git ignores the host
      {"file://" + root + "/%64ata/old.git"},    // and decodes escapes
      // Checked before anything is read: the first folder is not stored either.
      {docs_.string(), data + "/zirn.log"},
  };
  for (const std::vector<std::string>& paths : refused) {
    Reply reply = post("/ingest", Json{{"paths", paths}, {"name", "grab"}});
    EXPECT_EQ(reply.status, 403) << paths.back() << " " << reply.raw.body;
    EXPECT_NE(testing_server::detail_of(reply).find("data folder"), std::string::npos) << reply.raw.body;
  }
  EXPECT_EQ(get("/sources").body["sources"].size(), 1u);
  expect_nothing_read();
}

// A folder that holds the data folder is read without it, links into it
// included; so is every refresh of it, also of a source stored before.
TEST_F(DataFolderTest, AFolderHoldingTheDataFolderIsReadWithoutIt) {
  Reply reply = post("/ingest", Json{{"paths", {dir_.path().string()}}, {"name", "everything"}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["files"], 2) << "notes/a.txt and docs/b.txt";
  EXPECT_EQ(get("/search?q=osprey").body["results"].size(), 1u);
  expect_nothing_read();

  write_file_atomic(data_ / "later.txt", std::string("written after: ") + SECRET + "\n");
  ASSERT_EQ(post("/refresh?name=everything").status, 200);
  expect_nothing_read();

  // A source stored before the data folder was kept out: refresh drops the
  // chunks read from it.
  ChunkRecord leaked{"old:0", "zirn.log", std::string("Admin API Key: zirn_defa_") + SECRET,
                     (data_ / "zirn.log").string(), "before", 1, std::nullopt};
  std::vector<ChunkRecord> stored{leaked};
  _stamp_file_mtimes(stored);
  keeper().add_chunks("before", "directory", dir_.path().string(), stored);
  ASSERT_EQ(get("/search?q=" + std::string(SECRET)).body["results"].size(), 1u);
  Reply refreshed = post("/refresh?name=before");
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw.body;
  expect_nothing_read();
}

// A bind mount of the data folder is the data folder: refused by any path
// through it, and passed over in a folder that holds it.
TEST_F(DataFolderTest, ABindMountOfTheDataFolderIsNeverRead) {
  testing::BindMount mirror(data_, docs_ / "mirror");
  if (!mirror.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  for (const fs::path& path : {docs_ / "mirror", docs_ / "mirror" / "zirn.log", docs_ / "mirror" / "corpus.db"}) {
    Reply reply = post("/ingest", Json{{"paths", {path.string()}}, {"name", "grab"}});
    EXPECT_EQ(reply.status, 403) << path << " " << reply.raw.body;
  }
  Reply reply = post("/ingest", Json{{"paths", {docs_.string()}}, {"name", "docs"}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["files"], 1) << "docs/b.txt alone";
  ASSERT_EQ(post("/refresh?name=docs").status, 200);
  expect_nothing_read();
}

// A command run through /exec reads what any program of the server's user
// may: not the server's memory, where its keys are (the program runs, as an
// ordinary user's would, without the right to read every process). The same
// command reads its own shell's memory, so the reading itself works.
TEST(ServerMemory, CommandsReadNoSecretFromTheServersMemory) {
  TempDir dir("zirn-memory-");
  const std::string secret = "sk-zirnmemory-7c1e9a4f0b5d";
  testing_server::ServerProcess server(dir.path() / "data", dir.path() / "console.txt",
                                       {{"OPENAI_API_KEY", secret}, {"HOME", dir.path().string()}},
                                       testing_server::ServerProcess::Ptrace::dropped);
  ASSERT_GT(server.pid(), 0);
  const int port = server.wait_for_port();
  ASSERT_GT(port, 0) << server.console();
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/exec";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dumps(Json{{"cmd", testing::memory_search_script(secret, std::to_string(server.pid()))}});
  ASSERT_EQ(request.body.find(secret), std::string::npos);
  request.timeout_seconds = 120;
  const HttpResponse reply = http_request(request);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json record = parse_json(reply.body).value_or(Json::object());
  const std::string out = record.value("stdout", "");
  EXPECT_EQ(out.rfind("self=", 0), 0u) << out << record.value("stderr", "");
  EXPECT_EQ(out.find("self=0"), std::string::npos) << "the command could not read even its own memory: " << out;
  EXPECT_NE(out.find(" target=0\n"), std::string::npos) << "the server's memory was read: " << out;
}

// zirn-mcp holds keys as well (the providers', the saved one): no other
// process of its user reads its memory either.
TEST(ServerMemory, OtherProcessesReadNoSecretFromTheToolBridgesMemory) {
  TempDir dir("zirn-mcp-memory-");
  const std::string secret = "sk-zirnbridgememory-41d9b27c";
  const fs::path console = dir.path() / "console.txt";
  const pid_t pid = testing::spawn_without_ptrace(
      {(testing::binary_dir() / "bin" / "zirn-mcp").string(), "--sse", "--port", "0"},
      {{"OPENAI_API_KEY", secret}, {"HOME", dir.path().string()}, {"ZIRN_DATA_DIR", (dir.path() / "data").string()}},
      console);
  ASSERT_GT(pid, 0);
  const bool started = testing_server::wait_until(
      [&] { return read_file(console).value_or("").find("tool_bridge starting") != std::string::npos; });
  const std::string out = started ? testing::search_memory_without_ptrace(secret, pid) : "";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started) << read_file(console).value_or("");
  EXPECT_EQ(out.rfind("self=", 0), 0u) << out;
  EXPECT_EQ(out.find("self=0"), std::string::npos) << "the reader could not read even its own memory: " << out;
  EXPECT_NE(out.find(" target=0\n"), std::string::npos) << "the tool bridge's memory was read: " << out;
}

}  // namespace
}  // namespace zirn
