// A real zirn-server whose reader workers crash, hang and swell on purpose
// (zirn-read-worker-faults, through the pool's test hook) or meet a hostile
// PDF: every way a file reaches a reader, the server stays up, answers
// meanwhile, skips only those files with the reason, stops without waiting
// for a hanging worker and leaves no worker, zombie or descriptor behind.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/hash.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/process.h"
#include "ingest/git_source.h"
#include "ingest/reader_pool.h"
#include "server/server_process_test_util.h"
#include "server/server_test_util.h"
#include "support/child_processes.h"
#include "support/hostile_pdf.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using testing_server::ServerProcess;

// Small bounds and the worker whose readers fail by the file's name
// ("crash.json" crashes, "sleep.xml" hangs, ...). A file of a few bytes may
// use 3 s of CPU; its worker is killed after 6 s.
Env faulty_workers(const std::string& cpu_seconds = "2") {
  return {{TEST_WORKER_VARIABLE, (testing::binary_dir() / "bin" / "zirn-read-worker-faults").string()},
          {"ZIRN_READER_MEMORY_MB", "320"},
          {"ZIRN_READER_MEMORY_BUDGET_MB", "1280"},
          {"ZIRN_READER_CPU_SECONDS", cpu_seconds},
          {"ZIRN_READER_CPU_SECONDS_PER_MB", "0.001"}};
}

struct Reply {
  int status = 0;
  Json body;
  std::string raw;
};

Reply send(const std::string& base, const std::string& method, const std::string& path, const Json& body = {},
           double timeout_seconds = 300) {
  HttpRequest request;
  request.method = method;
  request.url = base + path;
  if (method == "POST") {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.is_null() ? "{}" : dumps(body);
  }
  request.timeout_seconds = timeout_seconds;
  const HttpResponse response = http_request(request);
  return {response.status, parse_json(response.body).value_or(Json()), response.body};
}

// The source files of the hits for `query`.
std::vector<std::string> found(const std::string& base, const std::string& query) {
  std::vector<std::string> sources;
  const Reply reply = send(base, "GET", "/search?q=" + query + "&top_k=10", {}, 30);
  if (reply.status != 200 || !reply.body.contains("results")) return {"(search answered " + reply.raw + ")"};
  for (const Json& hit : reply.body["results"]) sources.push_back(hit.value("source", ""));
  return sources;
}

// GET /health answers (503 while the corpus indexes).
bool answers_health(const std::string& base) {
  const int status = send(base, "GET", "/health", {}, 10).status;
  return status == 200 || status == 503;
}

// Changes `path` as an editor would, a while later than now.
void change(const fs::path& path) {
  std::ofstream(path, std::ios::app) << " ";
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(10));
}

bool has(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string skip_line(const fs::path& path, const std::string& reason) {
  return "  [SKIP] " + path.string() + ": " + std::string(READER_ERROR) + ": " + reason;
}

// The descriptors `pid` holds open, less the two (socket and pidfd) it holds
// for each live worker and the corpus database's files, which the server's
// threads open as each first needs them.
long descriptors_beside_workers(pid_t pid) {
  const std::vector<std::string> open = testing::open_files_of(pid);
  const long database = std::count_if(open.begin(), open.end(), [](const std::string& file) {
    return file.find("/corpus.db") != std::string::npos;
  });
  return static_cast<long>(open.size()) - database - 2 * static_cast<long>(testing::children_of(pid).size());
}

class ReaderWorkersTest : public ::testing::Test {
 protected:
  fs::path write(const fs::path& relative, const std::string& text = "[1]") {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A server on data folder `data` (under the test's folder); its base URL
  // in base_.
  std::unique_ptr<ServerProcess> start(const std::string& data, Env env, int number = 0) {
    auto server = std::make_unique<ServerProcess>(dir_.path() / data,
                                                  dir_.path() / ("console-" + std::to_string(number) + ".txt"),
                                                  std::move(env));
    EXPECT_GT(server->pid(), 0);
    const int port = server->wait_for_port();
    EXPECT_GT(port, 0) << server->console();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    return server;
  }

  Reply ingest(const Json& paths, Json extra = Json::object()) {
    extra["paths"] = paths;
    return send(base_, "POST", "/ingest", extra);
  }

  TempDir dir_{"zirn-reader-workers-"};
  std::string base_;
};

// Ordinary files beside every way a worker fails, a dozen crashes at once,
// and two real PDFs that refer to themselves.
TEST_F(ReaderWorkersTest, AFolderOfHostileFilesIsIngestedWhileTheServerAnswersAndEachIsSkippedWithItsReason) {
  const fs::path known = write("known/heron.txt", "Grey herons stalk the marsh at dawn.");
  const fs::path otters = write("mixed/otters.json", R"({"otters": "sea otters hold hands while they sleep"})");
  const fs::path reeds = write("mixed/reeds.html", "<html><body><p>Bulrush reeds sway in the wind.</p></body></html>");
  const fs::path kingfishers = write("mixed/kingfishers.txt", "Kingfishers dive for minnows.");
  struct Hostile {
    fs::path path;
    std::string reason_start;
  };
  std::vector<Hostile> hostile = {
      {write("mixed/crash.json"), "the reader crashed (signal 11)"},
      {write("mixed/abort.csv", "a,b\n"), "the reader crashed (signal 6)"},
      {write("mixed/spin.json"), "the reader passed its time limit of "},
      {write("mixed/sleep.xml", "<a/>"), "the reader passed its time limit of 12 s"},
      {write("mixed/swell.json"), "the reader passed its memory limit of 320 MB"},
      {write("mixed/grow.yaml", "a: 1\n"), "the reader passed its memory limit of 320 MB"},
      {write("mixed/exit.yaml", "a: 1\n"), "the reader ended without an answer (exit 3)"},
  };
  for (int copy = 0; copy < 12; ++copy) {
    hostile.push_back({write("mixed/many/" + std::to_string(copy) + "/crash.json"), "the reader crashed (signal 11)"});
  }
  const std::vector<fs::path> pdfs = {write("mixed/length.pdf", testing::self_referring_pdf("/Length")),
                                      write("mixed/filter.pdf", testing::self_referring_pdf("/Length 10 /Filter"))};

  // A hanging file's worker is killed after 12 s: time enough to search.
  std::unique_ptr<ServerProcess> server = start("data", faulty_workers("5"));
  ASSERT_EQ(ingest({known.parent_path().string()}).status, 200);

  std::atomic<bool> answered{false};
  Reply reply;
  std::thread ingesting([&] {
    reply = ingest({otters.parent_path().string()});
    answered = true;
  });
  const fs::path hanging = dir_.path() / "mixed" / "sleep.xml";
  pid_t busy = 0;
  ASSERT_TRUE(testing::wait_until([&] { return (busy = testing::child_holding(server->pid(), hanging)) > 0; }, 120))
      << server->console();
  const testing::ProcessEnd busy_end(busy);
  ASSERT_TRUE(busy_end.watching());
  // Answered while that worker still hangs.
  EXPECT_TRUE(has(found(base_, "herons"), known.string()));
  EXPECT_FALSE(busy_end.ended()) << "the hanging worker was gone before the search was answered";
  EXPECT_FALSE(answered.load());
  ingesting.join();

  ASSERT_EQ(reply.status, 200) << reply.raw << "\n" << server->console();
  EXPECT_EQ(reply.body["files"], 3) << reply.raw;
  EXPECT_TRUE(busy_end.wait(30)) << "the hanging worker outlived its deadline";
  const std::string console = server->console();
  for (const Hostile& file : hostile) {
    EXPECT_NE(console.find(skip_line(file.path, file.reason_start)), std::string::npos) << file.path << "\n" << console;
  }
  for (const fs::path& pdf : pdfs) {
    EXPECT_NE(console.find("  [SKIP] " + pdf.string() + ": "), std::string::npos) << pdf << "\n" << console;
  }
  EXPECT_TRUE(has(found(base_, "otters"), otters.string()));
  EXPECT_TRUE(has(found(base_, "bulrush"), reeds.string()));
  EXPECT_TRUE(has(found(base_, "kingfishers"), kingfishers.string()));

  EXPECT_FALSE(server->wait_for_exit(0).has_value()) << "the server ended";
  EXPECT_TRUE(answers_health(base_));
  const std::vector<pid_t> workers = testing::children_of(server->pid());
  EXPECT_LE(workers.size(), 4u) << "more workers than the memory budget allows";
  for (const pid_t worker : workers) EXPECT_NE(testing::state_of(worker), 'Z') << "worker " << worker << " is a zombie";
}

// A single file, a git repository cloned from a file:// remote and the
// documents of a crawled loopback site reach the workers too.
TEST_F(ReaderWorkersTest, SingleFilesRepositoriesAndWebDocumentsAreReadInWorkers) {
  std::unique_ptr<ServerProcess> server = start("data", faulty_workers());

  const fs::path lone = write("lone/crash.json");
  const Reply single = ingest({lone.string()});
  EXPECT_EQ(single.status, 200) << single.raw;
  EXPECT_EQ(single.body["sources_added"], 0) << single.raw;
  EXPECT_NE(server->console().find(skip_line(lone, "the reader crashed (signal 11)")), std::string::npos)
      << server->console();

  const std::string repo_name = "zirn-workers-" + sha256_hex(dir_.path().string()).substr(0, 8) + ".git";
  const fs::path repo = dir_.path() / repo_name;
  write(fs::path(repo_name) / "README.md", "# Tool\n\nThe axolotl keeps its gills for life.");
  write(fs::path(repo_name) / "crash.json");
  write(fs::path(repo_name) / "length.pdf", testing::self_referring_pdf("/Length"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"add", "."}, {"commit", "-q", "-m", "first"}}) {
    ProcessOptions options;
    options.argv = {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.org"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout_seconds = 30;
    const ProcessResult result = run_process(options);
    ASSERT_EQ(result.exit_code, 0) << result.err << result.error;
  }
  const std::string url = "file://" + repo.string();
  const fs::path clone = testing::binary_dir() / "_repos" / repository_name(url);
  const Reply cloned = ingest({url});
  EXPECT_EQ(cloned.status, 200) << cloned.raw;
  EXPECT_EQ(cloned.body["files"], 1) << cloned.raw;
  EXPECT_TRUE(has(found(base_, "axolotl"), (clone / "README.md").string()));
  EXPECT_NE(server->console().find(skip_line(clone / "crash.json", "the reader crashed (signal 11)")),
            std::string::npos)
      << server->console();
  std::error_code ignored;
  fs::remove_all(clone, ignored);

  testing::LoopbackServer site;
  site.http().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body><p>Index of documents about wading birds.</p>"
                         "<a href=\"/docs/egrets.json\">egrets</a><a href=\"/docs/length.pdf\">loop</a>"
                         "<a href=\"/docs/filter.pdf\">loop</a></body></html>",
                         "text/html");
  });
  site.http().Get("/docs/egrets.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"egrets": "little egrets shuffle their yellow feet"})", "application/json");
  });
  site.http().Get(R"(/docs/(\w+)\.pdf)", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(testing::self_referring_pdf(request.matches[1] == "length" ? "/Length" : "/Length 10 /Filter"),
                         "application/pdf");
  });
  site.start();
  const Reply crawled = ingest({site.base_url() + "/"}, Json{{"crawl_depth", 1}});
  EXPECT_EQ(crawled.status, 200) << crawled.raw << "\n" << server->console();
  EXPECT_TRUE(has(found(base_, "egrets"), site.base_url() + "/docs/egrets.json"));
  EXPECT_TRUE(has(found(base_, "wading"), site.base_url() + "/"));

  EXPECT_FALSE(server->wait_for_exit(0).has_value()) << "the server ended";
  EXPECT_TRUE(answers_health(base_));
}

// SIGTERM while a worker hangs on a file: the read is cancelled (the worker
// killed) rather than waited for until its deadline, 122 s here, and no
// worker outlives the server. Each way a file is read under a request.
TEST_F(ReaderWorkersTest, AStoppedServerKillsAHangingWorkerAndLeavesNone) {
  struct Case {
    std::string name;
    std::string request;  // "folder", "file" or "refresh"
  };
  const Case cases[] = {{"a folder's ingest", "folder"}, {"a single file's ingest", "file"}, {"a refresh", "refresh"}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "stop-" + std::to_string(number);
    write(folder + "/notes.txt", "Curlews call over the estuary.");
    const fs::path hanging = dir_.path() / folder / "sleep.xml";
    if (c.request != "refresh") write(hanging, "<a/>");
    std::unique_ptr<ServerProcess> server = start("data-" + std::to_string(number), faulty_workers("60"), number);
    ++number;
    const fs::path root = dir_.path() / folder;
    if (c.request == "refresh") {
      ASSERT_EQ(ingest({root.string()}).status, 200);
      write(hanging, "<a/>");
    }
    Reply reply;
    std::thread asking([&] {
      if (c.request == "refresh") {
        reply = send(base_, "POST", "/refresh?name=" + folder);
      } else {
        reply = ingest({c.request == "file" ? hanging.string() : root.string()});
      }
    });
    pid_t busy = 0;
    const bool hung = testing::wait_until([&] { return (busy = testing::child_holding(server->pid(), hanging)) > 0; }, 120);
    if (!hung) {
      asking.join();
      FAIL() << "no worker took the file\n" << server->console();
    }
    const testing::ProcessEnd busy_end(busy);
    ASSERT_TRUE(busy_end.watching());

    ::kill(server->pid(), SIGTERM);
    const std::optional<int> status = server->wait_for_exit(15);
    asking.join();
    ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM\n" << server->console();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server->console();
    EXPECT_EQ(server->console().find("exiting now"), std::string::npos)
        << "the stop waited out its grace period\n" << server->console();
    EXPECT_TRUE(busy_end.wait(10)) << "the worker outlived the server";
    EXPECT_NE(reply.status, 200) << reply.raw;
  }
}

// Many reads with workers replaced along the way leave the server with the
// same descriptors, and no worker unreaped.
TEST_F(ReaderWorkersTest, ManyReadsLeakNoDescriptorAndNoZombie) {
  for (int index = 0; index < 24; ++index) {
    write("many/" + std::to_string(index) + "/data.json", R"({"n": )" + std::to_string(index) + "}");
    if (index % 3 == 0) write("many/" + std::to_string(index) + "/crash.json");
    if (index % 4 == 0) write("many/" + std::to_string(index) + "/exit.yaml", "a: 1\n");
  }
  std::unique_ptr<ServerProcess> server = start("data", faulty_workers());
  const std::string folder = (dir_.path() / "many").string();
  // The first two rounds open what the server keeps open (the kept
  // refusals); from then on the count holds.
  long baseline = 0;
  for (int round = 0; round < 5; ++round) {
    const Reply reply = ingest({folder});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    ASSERT_EQ(reply.body["files"], 24) << reply.raw;
    for (const pid_t worker : testing::children_of(server->pid())) {
      EXPECT_NE(testing::state_of(worker), 'Z') << "worker " << worker << " is a zombie";
    }
    if (round < 2) {
      baseline = std::max(baseline, descriptors_beside_workers(server->pid()));
      continue;
    }
    // Closed HTTP connections may take a moment to leave the server.
    EXPECT_TRUE(testing::wait_until([&] { return descriptors_beside_workers(server->pid()) <= baseline; }, 20))
        << "round " << round << ": " << descriptors_beside_workers(server->pid()) << " descriptors beside the "
        << "workers', " << baseline << " after the first two rounds:\n"
        << [&] {
             std::string open;
             for (const std::string& file : testing::open_files_of(server->pid())) open += file + "\n";
             return open;
           }();
  }
}

// The files a worker failed on are kept in the data folder: a server started
// again on it does not hand the same unchanged file to a worker, and reads
// it again once it changed. A wrapper around the fault worker counts the
// workers started.
TEST_F(ReaderWorkersTest, ARestartedServerDoesNotSpendAWorkerOnAnUnchangedRefusedFile) {
  const fs::path log = dir_.path() / "started.log";
  const fs::path wrapper = write("count-workers.sh", "#!/bin/sh\necho \"$$\" >> '" + log.string() + "'\nexec '" +
                                                         (testing::binary_dir() / "bin" / "zirn-read-worker-faults").string() +
                                                         "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Env env = faulty_workers();
  env[0].second = wrapper.string();
  auto started = [&] {
    const std::string lines = read_file(log).value_or("");
    return std::count(lines.begin(), lines.end(), '\n');
  };
  write("watched/notes.txt", "Avocets sweep their bills through the mud.");
  const fs::path refused = write("watched/crash.json");
  const std::string folder = (dir_.path() / "watched").string();
  {
    std::unique_ptr<ServerProcess> first = start("data", env, 0);
    ASSERT_EQ(ingest({folder}).status, 200);
    EXPECT_EQ(started(), 1);
    ::kill(first->pid(), SIGTERM);
    ASSERT_TRUE(first->wait_for_exit(15).has_value());
  }
  const std::string kept = read_file(dir_.path() / "data" / READER_REFUSALS_FILE).value_or("");
  EXPECT_NE(kept.find(refused.string()), std::string::npos) << kept;

  std::unique_ptr<ServerProcess> second = start("data", env, 1);
  const Reply again = send(base_, "POST", "/refresh?name=watched");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(started(), 1) << "the restarted server handed the unchanged file to a worker";
  EXPECT_NE(second->console().find(skip_line(refused, "the reader crashed (signal 11)")), std::string::npos)
      << second->console();

  change(refused);
  ASSERT_EQ(send(base_, "POST", "/refresh?name=watched").status, 200);
  EXPECT_EQ(started(), 2) << "the changed file was not read again";
}

// In the test's own process, whose pool the test hook points at the fault
// worker (it is made at the first read): the pool's counts tell the
// workers started.
class ReaderRefusalsTest : public testing_server::ServerTest {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : faulty_workers()) env_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    ServerTest::SetUp();
  }
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(ReaderRefusalsTest, WatcherPassesAndRefreshesDoNotSpendAWorkerOnAnUnchangedRefusedFile) {
  start_services();
  start_http();
  const fs::path folder = dir_.path() / "watched";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "Avocets sweep their bills through the mud.";
  const fs::path refused = folder / "crash.json";
  std::ofstream(refused) << "[1]";
  const auto ingested = post("/ingest", Json{{"paths", {folder.string()}}});
  ASSERT_EQ(ingested.status, 200) << ingested.raw.body;
  const std::string kept = read_file(dir_.path() / "data" / READER_REFUSALS_FILE).value_or("");
  ASSERT_NE(kept.find("the reader crashed (signal 11)"), std::string::npos)
      << "this process's reader pool was made before the test pointed it at the fault worker "
         "(run the test on its own, as ctest does): "
      << kept;
  const std::size_t started = reader_pool().counts().started;

  for (int pass = 0; pass < 2; ++pass) {
    keeper()._poll_watched_sources();
    EXPECT_EQ(reader_pool().counts().started, started) << "watcher pass " << pass;
  }
  const auto refreshed = post("/refresh?name=watched");
  EXPECT_EQ(refreshed.status, 200) << refreshed.raw.body;
  EXPECT_EQ(reader_pool().counts().started, started) << "the refresh";

  change(refused);
  keeper()._poll_watched_sources();
  EXPECT_EQ(reader_pool().counts().started, started + 1) << "the changed file was not read again";
}

}  // namespace
}  // namespace zirn
