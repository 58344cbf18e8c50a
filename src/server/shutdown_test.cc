// SIGTERM to a real zirn-server in the middle of a long ingest: it stops
// taking requests, cancels the ingest between pages, stores nothing of it
// and exits well within its grace period.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "server/server_process_test_util.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int LINKS_PER_PAGE = 8;

// A site whose pages come slowly and link to more pages.
void serve_slow_site(testing::LoopbackServer& site, std::atomic<int>& served) {
  site.http().Get(R"(/p(\d+))", [&served](const httplib::Request& request, httplib::Response& response) {
    std::this_thread::sleep_for(200ms);
    ++served;
    const int page = std::stoi(request.matches[1]);
    std::string html = "<html><head><title>Page " + std::to_string(page) + "</title></head><body><p>Heron page " +
                       std::to_string(page) + " about reeds and water.</p>";
    for (int link = 1; link <= LINKS_PER_PAGE; ++link) {
      html += "<a href=\"/p" + std::to_string(page * LINKS_PER_PAGE + link) + "\">next</a>";
    }
    response.set_content(html + "</body></html>", "text/html");
  });
  site.start();
}

TEST(Shutdown, SigtermCancelsALongIngestAndExitsPromptly) {
  testing::LoopbackServer site;
  std::atomic<int> served{0};
  serve_slow_site(site, served);
  TempDir dir("zirn-shutdown-");
  testing_server::ServerProcess server(dir.path() / "data", dir.path() / "console.txt");
  ASSERT_GT(server.pid(), 0);
  const int port = server.wait_for_port();
  ASSERT_GT(port, 0) << server.console();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  HttpResponse ingest_reply;
  std::thread ingest([&] {
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/ingest";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dumps(Json{{"paths", {site.base_url() + "/p0"}}, {"crawl_depth", 3}, {"max_pages", 500}});
    request.timeout_seconds = 60;
    ingest_reply = http_request(request);
  });
  ASSERT_TRUE(testing::wait_until([&] { return served >= 3; }, 30));

  ::kill(server.pid(), SIGTERM);
  const std::optional<int> exited = server.wait_for_exit(10);
  ASSERT_TRUE(exited.has_value()) << "the server was still running 10 s after SIGTERM";
  const int status = *exited;
  ingest.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.console();
  EXPECT_LT(served.load(), 20) << "the crawl went on after the stop";
  EXPECT_EQ(ingest_reply.status, 503) << ingest_reply.body;
  const std::string printed = server.console();
  EXPECT_NE(printed.find("Stopping"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("exiting now"), std::string::npos) << "exited only when the grace period forced it";
  // Nothing of the cancelled ingest was stored.
  std::optional<Json> sources = parse_json(read_file(dir.path() / "data" / "sources.json").value_or("{}"));
  EXPECT_TRUE(!sources || sources->empty()) << sources->dump();
  HttpRequest after;
  after.url = base + "/health";
  after.timeout_seconds = 2;
  EXPECT_EQ(http_request(after).status, 0) << "the server still answers";
}

}  // namespace
}  // namespace zirn
