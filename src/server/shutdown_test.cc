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
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "server/server_process_test_util.h"
#include "support/loopback_server.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int LINKS_PER_PAGE = 8;
// Pages served at once; every later one is held until the test lets go.
constexpr int PAGES_BEFORE_HOLD = 3;

// A site whose pages link to more pages; past the first few, a page is
// held until release(), so the crawl is in the middle of a fetch whenever
// the test wants it to be.
class HeldSite {
 public:
  HeldSite() {
    site_.http().Get(R"(/p(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::unique_lock lock(mutex_);
        ++requested_;
        if (requested_ > PAGES_BEFORE_HOLD) changed_.wait(lock, [this] { return released_; });
      }
      ++served_;
      const int page = std::stoi(request.matches[1]);
      std::string html = "<html><head><title>Page " + std::to_string(page) + "</title></head><body><p>Heron page " +
                         std::to_string(page) + " about reeds and water.</p>";
      for (int link = 1; link <= LINKS_PER_PAGE; ++link) {
        html += "<a href=\"/p" + std::to_string(page * LINKS_PER_PAGE + link) + "\">next</a>";
      }
      response.set_content(html + "</body></html>", "text/html");
    });
    site_.start();
  }
  ~HeldSite() { release(); }

  std::string base_url() const { return site_.base_url(); }
  int requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  int served() const { return served_; }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int requested_ = 0;      // GUARDED_BY(mutex_)
  bool released_ = false;  // GUARDED_BY(mutex_)
  std::atomic<int> served_{0};
  testing::LoopbackServer site_;  // declared last: stopped before what its handler uses goes
};

TEST(Shutdown, SigtermCancelsALongIngestAndExitsPromptly) {
  HeldSite site;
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
    request.timeout_seconds = testing::EVENT_WAIT_SECONDS;
    ingest_reply = http_request(request);
  });
  // The crawl waits for a held page when the stop comes; the page comes once
  // the server has cancelled its writes and stopped listening (in that
  // order), and the crawl must go no further.
  const bool fetching = testing::wait_until([&] { return site.requested() > PAGES_BEFORE_HOLD; });
  ::kill(server.pid(), SIGTERM);
  const bool stopping = testing::wait_until([&] { return !testing::RawConnection(port).connected(); });
  site.release();
  const std::optional<int> exited = server.wait_for_exit(testing::EVENT_WAIT_SECONDS);
  ASSERT_TRUE(exited.has_value()) << "the server still runs long after SIGTERM";
  const int status = *exited;
  ingest.join();
  ASSERT_TRUE(fetching) << "the crawl never reached a held page";
  ASSERT_TRUE(stopping) << "the server still listens after SIGTERM: " << server.console();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.console();
  EXPECT_LT(site.served(), 20) << "the crawl went on after the stop";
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
