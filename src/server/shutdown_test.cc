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

// The server as a child process with its console in a file.
pid_t start_server(const fs::path& data_dir, const fs::path& console) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv("ZIRN_DATA_DIR", data_dir.c_str(), 1);
  ::setenv("ZIRN_PORT", "0", 1);
  ::setenv("ZIRN_HTTP_THREADS", "4", 1);
  const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  const std::string program = (testing::binary_dir() / "bin" / "zirn-server").string();
  ::execl(program.c_str(), program.c_str(), nullptr);
  ::_exit(127);
}

// The port from "ZIRN is running → http://127.0.0.1:<port>"; 0 until printed.
int printed_port(const fs::path& console) {
  const std::string text = read_file(console).value_or("");
  const std::string marker = "http://127.0.0.1:";
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
}

TEST(Shutdown, SigtermCancelsALongIngestAndExitsPromptly) {
  testing::LoopbackServer site;
  std::atomic<int> served{0};
  serve_slow_site(site, served);
  TempDir dir("zirn-shutdown-");
  const fs::path console = dir.path() / "console.txt";
  const pid_t server = start_server(dir.path() / "data", console);
  ASSERT_GT(server, 0);
  int port = 0;
  ASSERT_TRUE(testing::wait_until([&] { return (port = printed_port(console)) > 0; }, 60))
      << read_file(console).value_or("");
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

  ::kill(server, SIGTERM);
  int status = 0;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(server, &status, WNOHANG) == server; }, 10))
      << "the server was still running 10 s after SIGTERM";
  ingest.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(console).value_or("");
  EXPECT_LT(served.load(), 20) << "the crawl went on after the stop";
  EXPECT_EQ(ingest_reply.status, 503) << ingest_reply.body;
  const std::string printed = read_file(console).value_or("");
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
