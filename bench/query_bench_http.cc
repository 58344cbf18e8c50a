// POST /query and POST /query/stream end to end on a real server, with the
// answer forge on an in-process backend that answers at once (so the figures
// are the server's own work: search, keyword merge, record building, prompt
// building, citation extraction, reply).
//   query_bench_http CHUNKS.jsonl QUERIES.tsv [QUESTIONS [STREAMS]]
// Prints p50 / p95 (ms) of the whole request and of the search part for
// single-pass questions with top_k 10, then the time to the first frame and
// to the first token of exhaustive streams (top_k 0).

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "llm/answer_forge.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/startup.h"
#include "support/fake_llm_backend.h"

namespace {

using namespace zirn;

std::vector<ChunkRecord> read_chunks(const std::string& jsonl) {
  std::ifstream in(jsonl);
  std::vector<ChunkRecord> chunks;
  std::string line;
  while (std::getline(in, line)) {
    auto row = parse_json(line);
    if (!row || !row->is_object()) continue;
    ChunkRecord record;
    record.doc_id = row->value("id", "");
    record.title = row->value("title", "");
    record.text = row->value("text", "");
    record.source_file = *record.title;
    record.source_name = "bench";
    record.line = 1;
    chunks.push_back(std::move(record));
  }
  return chunks;
}

// Nearest rank with rounding, on a copy so the caller's order is kept: index = round(share × (n −
// 1)). With 200 values and share 0.95: 0.95 × 199 + 0.5 = 189.55, which truncates to 189, the
// 190th smallest. An empty vector gives 0.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto idx = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(idx, values.size() - 1)];
}

// An empty vector prints n=0 with both percentiles 0.
void report(const char* name, const std::vector<double>& values) {
  std::printf("%-28s n=%zu p50=%.2f ms p95=%.2f ms\n", name, values.size(), percentile(values, 0.5),
              percentile(values, 0.95));
}

// The 600 s timeout leaves room for exhaustive streams, which run far longer than single-pass
// questions.
HttpRequest post(const std::string& url, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dumps(body);
  request.timeout_seconds = 600;
  return request;
}

// Time to the first frame and to the first "token" frame of one stream.
std::pair<double, double> time_stream(const std::string& url, const std::string& q) {
  // top_k 0 asks for the exhaustive path. Timing starts before the request, so both figures
  // include connecting.
  HttpRequest request = post(url, {{"q", q}, {"top_k", 0}});
  Stopwatch clock;
  double first_frame = -1;
  double first_token = -1;
  // Called for each received body piece. The first piece fixes first_frame, and the first piece
  // holding "event: token" fixes first_token. A value still at −1 afterwards means that event
  // never arrived.
  request.on_body = [&](std::string_view piece) {
    if (first_frame < 0) first_frame = clock.elapsed_seconds() * 1000;
    if (first_token < 0 && piece.find("event: token") != std::string_view::npos)
      first_token = clock.elapsed_seconds() * 1000;
    return true;
  };
  http_request(request);
  return {first_frame, first_token};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CHUNKS.jsonl QUERIES.tsv [QUESTIONS [STREAMS]]\n", argv[0]);
    return 2;
  }
  // Default is 200 single-pass questions and 5 streams. std::stoul throws on a non-numeric
  // argument.
  const std::size_t questions = argc > 3 ? std::stoul(argv[3]) : 200;
  const std::size_t streams = argc > 4 ? std::stoul(argv[4]) : 5;
  TempDir dir("zirn-query-bench-");
  Services services;
  StartupOptions options;
  options.data_dir = (dir.path() / "data").string();
  options.watcher_interval = 3600;
  run_startup(services, options);

  std::vector<ChunkRecord> chunks = read_chunks(argv[1]);
  // The load timer starts after JSON parsing, so it covers only storing and indexing.
  Stopwatch load_clock;
  services.source_mgr->add_chunks("bench", "directory", argv[1], chunks);
  while (services.source_mgr->indexing()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("stored and indexed %zu chunks in %.1f s\n", chunks.size(), load_clock.elapsed_seconds());

  auto backend = std::make_shared<testing::ScriptedBackend>("ollama");
  std::string notes = "Notes [1] [2] [3]:";
  for (int idx = 0; idx < 320; ++idx) notes += " word";
  // The reply is picked by the call's system prompt. Outline requests get two parts, and streamed
  // calls get "text [1]" split into two pieces. Batch or all-results note calls get the long cited
  // notes, and anything else gets a short cited answer. The streamed test comes before the batch
  // test, so a streamed call always gets the two-piece reply. notes is captured by reference and
  // lives until main returns.
  backend->set_responder([&notes](const testing::ScriptedCall& call, std::size_t) {
    if (call.system.find("organizing research notes") != std::string::npos)
      return testing::ScriptedReply{"1. First part\n2. Second part"};
    if (call.streamed) return testing::ScriptedReply{"text [1]", false, {"text ", "[1]"}};
    if (call.system.find("batches") != std::string::npos || call.system.find("ALL search results") != std::string::npos)
      return testing::ScriptedReply{notes};
    return testing::ScriptedReply{"An answer citing [1] and [2]."};
  });
  services.answer_eng->configure_with_backend_for_testing(backend, "ollama");

  http::App app({"ZIRN", "bench", ""});
  register_routes(app, services);
  // Port 0 lets the system pick a free port; bound_port() reads back which one.
  if (!app.bind("127.0.0.1", 0)) return 1;
  std::thread server([&app] { app.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(app.bound_port());
  // Gives the listener thread time to start before the first request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::vector<std::string> queries = zirn::bench::read_queries(argv[2]);
  std::vector<double> total_ms;
  std::vector<double> search_ms;
  // Runs min(query count, questions) requests.
  for (std::size_t idx = 0; idx < queries.size() && idx < questions; ++idx) {
    Stopwatch clock;
    HttpResponse response = http_request(post(base + "/query", {{"q", queries[idx]}, {"top_k", 10}}));
    const double elapsed = clock.elapsed_seconds() * 1000;
    // Failed requests are left out of both lists, so n can be below the requested count.
    if (response.status != 200) continue;
    total_ms.push_back(elapsed);
    // If the body does not parse, an empty object stands in and the search time is recorded as
    // 0.0.
    search_ms.push_back(parse_json(response.body).value_or(Json::object()).value("latency_ms", 0.0));
  }
  report("POST /query total", total_ms);
  report("  of which search", search_ms);

  std::vector<double> first_frame;
  std::vector<double> first_token;
  // Streams reuse the first queries of the file.
  for (std::size_t idx = 0; idx < queries.size() && idx < streams; ++idx) {
    auto [frame, token] = time_stream(base + "/query/stream", queries[idx]);
    if (frame >= 0) first_frame.push_back(frame);
    if (token >= 0) first_token.push_back(token);
  }
  report("stream first frame", first_frame);
  report("stream first token", first_token);
  // The server thread must be joined before main returns, since destroying a joinable std::thread
  // calls std::terminate.
  app.stop();
  server.join();
  return 0;
}
