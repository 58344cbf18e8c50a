/*
 * Runs the real server for tests. ServerTest builds Services through run_startup on a temp data
 * folder, registers the route table on an http::App, serves it from a background thread on a
 * loopback port, and sends requests through the HTTP client, turning each answer into a Reply. A
 * test calls start_services before start_http, because the routes are registered against the
 * services. TearDown stops HTTP before it drops the services, and the process-wide engine state is
 * reset both before and after each test. ScriptedReranker scores passages with a test-supplied
 * function, and make_chunk and folder_chunks build chunk records.
 */
#pragma once
// Test helpers: the real server (Services from the start-up sequence on a
// temp data folder, the route table, HTTP on a free loopback port) and a
// scripted cross-encoder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ingest/chunker.h"
#include "server/http_app.h"
#include "server/reranker.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/startup.h"
#include "server/version.h"

namespace zirn::testing_server {

// Scores each pair with `score_of(passage)`; records the pairs it saw.
class ScriptedReranker : public Reranker {
 public:
  // score_of_ sees only the passage, pair.second, never the query half of the pair.
  explicit ScriptedReranker(std::function<double(const std::string&)> score_of) : score_of_(std::move(score_of)) {}
  // Under the mutex, seen_ is overwritten, so only the last call's pairs are kept. Scores come
  // back in pair order. An exception thrown by score_of_ leaves this call unhandled, and the lock
  // still releases.
  std::vector<double> predict(const std::vector<RerankPair>& pairs, int batch_size) override {
    std::lock_guard lock(mutex_);
    seen_ = pairs;
    last_batch_size_ = batch_size;
    std::vector<double> scores;
    for (const auto& pair : pairs) scores.push_back(score_of_(pair.second));
    return scores;
  }
  std::vector<RerankPair> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int last_batch_size() const {
    std::lock_guard lock(mutex_);
    return last_batch_size_;
  }

 private:
  std::function<double(const std::string&)> score_of_;
  // Mutable so the const readers seen() and last_batch_size() can lock it.
  mutable std::mutex mutex_;
  std::vector<RerankPair> seen_;
  int last_batch_size_ = 0;
};

// The title is the file path, and the source name is always "notes", the same source
// ServerTest::add writes to.
inline ChunkRecord make_chunk(const std::string& doc_id, const std::string& text, const std::string& file,
                              std::int64_t line = 1) {
  ChunkRecord record;
  record.doc_id = doc_id;
  record.title = file;
  record.text = text;
  record.source_file = file;
  record.source_name = "notes";
  record.line = line;
  return record;
}

// A folder as the ingest endpoint stores it: every file chunked as source
// `source`, each chunk stamped with its file's modification time.
inline std::vector<ChunkRecord> folder_chunks(const std::filesystem::path& folder, const std::string& source) {
  std::vector<ChunkRecord> records;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Converts the file clock to the system clock so file_mtime is in seconds since the Unix
    // epoch, stored as a double.
    const auto mtime = std::chrono::file_clock::to_sys(entry.last_write_time()).time_since_epoch();
    for (ChunkRecord& chunk : chunk_file(entry.path().string(), source)) {
      chunk.file_mtime = std::chrono::duration<double>(mtime).count();
      records.push_back(std::move(chunk));
    }
  }
  return records;
}

using zirn::testing::wait_until;

// status stays 0 when no reply arrived, and start_http polls for exactly that. body is null when
// the reply text is not JSON; raw keeps the text.
struct Reply {
  int status = 0;
  Json body;
  HttpResponse raw;
};

// Services made by the start-up sequence on a fresh data folder, with the
// process-wide index emptied first.
class ServerTest : public ::testing::Test {
 protected:
  // The stages, the index and the search depth are process-wide, so without this reset they would
  // carry over from the previous test.
  void SetUp() override {
    engine::clear_stages();
    engine::reset_index();
    engine::set_search_depth(0);
  }
  // HTTP stops first, so no handler is still running when services_ is destroyed.
  void TearDown() override {
    stop_http();
    services_.reset();
    engine::clear_stages();
    engine::reset_index();
  }

  void start_services(RerankerLoader loader = load_cross_encoder) {
    services_ = std::make_unique<Services>();
    StartupOptions options;
    options.data_dir = (dir_.path() / "data").string();
    options.load_reranker = std::move(loader);
    options.watcher_interval = 3600;
    options.search_cache = 64;  // as served: every search test also checks reuse stays exact
    options.ray_engine = with_ray_engine;
    run_startup(*services_, options);
    // Start-up may begin indexing the data folder. Waiting until the keeper is idle lets every
    // test start from a settled state, and a timeout fails the test here.
    ASSERT_TRUE(wait_until([&] { return !keeper().indexing(); }));
  }

  // Valid only after start_services, because services_ is null until then.
  CorpusKeeper& keeper() { return *services_->source_mgr; }
  Services& services() { return *services_; }

  void add(const std::vector<ChunkRecord>& chunks) {
    // Each call hands the keeper the chunks of source "notes", of kind "directory" at "/notes".
    // The tests show that the source's chunks are replaced rather than appended.
    keeper().add_chunks("notes", "directory", "/notes", chunks);
  }

  // Serves on 127.0.0.1:`port` (0: any free port), reached also by `allowed_hosts`.
  void start_http(const std::vector<std::string>& allowed_hosts = {}, int port = 0) {
    app_ = std::make_unique<http::App>(
        http::AppInfo{"ZIRN", std::string(ZIRN_VERSION), "Make any data searchable with cited answers."});
    for (const std::string& host : allowed_hosts) app_->add_allowed_host(host);
    register_routes(*app_, *services_);
    // Binds before the listener thread starts, so bound_port() is known when base_ is built. Port
    // 0 takes any free port.
    ASSERT_TRUE(app_->bind("127.0.0.1", port));
    server_ = std::thread([this] { app_->listen_after_bind({4, 1 << 20, 5, 5}); });
    base_ = "http://127.0.0.1:" + std::to_string(app_->bound_port());
    // Any status other than 0 proves the listener answers, whatever /health itself reports.
    ASSERT_TRUE(wait_until([&] { return get("/health").status != 0; }));
  }

  void stop_http() {
    // Returns at once without an app, so TearDown can call it after a test has already stopped
    // HTTP.
    if (!app_) return;
    app_->stop();
    if (server_.joinable()) server_.join();
    app_.reset();
  }

  Reply send(const std::string& method, const std::string& path_and_query, const std::string& body,
             HttpHeaders headers = {{"Content-Type", "application/json"}}, double timeout_seconds = 60) {
    HttpRequest request;
    request.method = method;
    request.url = base_ + path_and_query;
    request.headers = std::move(headers);
    request.body = body;
    request.timeout_seconds = timeout_seconds;
    Reply reply;
    reply.raw = http_request(request);
    reply.status = reply.raw.status;
    // Non-JSON bodies, such as a plain error page, leave body as null Json.
    reply.body = parse_json(reply.raw.body).value_or(Json());
    return reply;
  }
  Reply get(const std::string& path_and_query, HttpHeaders headers = {}) {
    return send("GET", path_and_query, "", std::move(headers));
  }
  Reply post(const std::string& path_and_query, const Json& body = Json::object()) {
    return send("POST", path_and_query, dumps(body));
  }
  Reply post_raw(const std::string& path_and_query, const std::string& body) {
    return send("POST", path_and_query, body);
  }
  // Sends no headers at all, not even the default Content-Type.
  Reply del(const std::string& path_and_query) { return send("DELETE", path_and_query, "", {}); }

  // dir_ lives as long as the fixture, so a stop and restart within one test reads the same data
  // folder.
  TempDir dir_{"zirn-server-"};
  bool with_ray_engine = false;  // start the ray engine, as enterprise mode does
  std::unique_ptr<Services> services_;
  std::unique_ptr<http::App> app_;
  std::thread server_;
  std::string base_;
};

}  // namespace zirn::testing_server
