// Helper of bench/http_load.sh.
//   server_bench load DATA_DIR CHUNKS.jsonl   store the chunks (id, title, text) in DATA_DIR
//   server_bench p50 DATA_DIR QUERIES.tsv URL  median latency (ms) of the core index's
//                                              retrieve and of GET URL/search, one query at a time

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"

namespace {

using namespace zirn;

// Rows that fail to parse are skipped. Each kept row's title also becomes its source_file. Only
// add_chunks is timed, not reading the file.
int load(const std::string& data_dir, const std::string& jsonl) {
  CorpusKeeper keeper(data_dir);
  std::ifstream in(jsonl);
  std::vector<ChunkRecord> chunks;
  std::string line;
  while (std::getline(in, line)) {
    auto row = parse_json(line);
    if (!row) continue;
    ChunkRecord record;
    record.doc_id = (*row)["id"].get<std::string>();
    record.title = (*row)["title"].get<std::string>();
    record.text = (*row)["text"].get<std::string>();
    record.source_file = *record.title;
    record.source_name = "bench";
    chunks.push_back(std::move(record));
  }
  Stopwatch clock;
  keeper.add_chunks("bench", "directory", jsonl, chunks);
  std::printf("stored %zu chunks in %.1f s\n", chunks.size(), clock.elapsed_seconds());
  return 0;
}

// For an even count this takes the upper middle value: for 4 values it returns index 2, the third
// smallest.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int p50(const std::string& data_dir, const std::string& tsv, const std::string& url) {
  // Waits, polling every 100 ms, until the keeper is no longer indexing, so indexing work does not
  // run during the timed queries.
  CorpusKeeper keeper(data_dir);
  while (keeper.indexing()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto queries = zirn::bench::read_queries(tsv);
  std::vector<double> core, http;
  // The untimed pass uses the same k of 60 as the timed loop.
  for (const auto& q : queries) engine::retrieve(q, 60);  // warm-up
  for (const auto& q : queries) {
    Stopwatch clock;
    engine::retrieve(q, 60);
    core.push_back(clock.elapsed_ms());
  }
  std::vector<double> pipeline;  // the server's own latency_ms: widening to the page, without HTTP and JSON
  for (const auto& q : queries) {
    HttpRequest request;
    // The HTTP time covers encoding, the request round trip and reading the reply, but not the
    // JSON parse below.
    request.url = url + "/search?q=" + bench::url_encode(q);
    Stopwatch clock;
    HttpResponse reply = http_request(request);
    http.push_back(clock.elapsed_ms());
    // A reply counts toward pipeline only when its body parses and latency_ms is a number, so
    // pipeline can hold fewer values than http.
    auto body = parse_json(reply.body);
    if (body && body->contains("latency_ms") && (*body)["latency_ms"].is_number())
      pipeline.push_back((*body)["latency_ms"].get<double>());
  }
  // Overhead is the difference of the two medians, not the median of per-query differences.
  std::printf("core retrieve p50: %.3f ms\n/search p50:       %.3f ms\noverhead:          %.3f ms\n", median(core),
              median(http), median(http) - median(core));
  if (!pipeline.empty()) std::printf("search pipeline p50 (server's latency_ms): %.1f ms\n", median(pipeline));
  return 0;
}

}  // namespace

// Each mode needs its exact argument count; anything else prints usage and exits with 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "load") return load(args[1], args[2]);
  if (args.size() == 4 && args[0] == "p50") return p50(args[1], args[2], args[3]);
  std::cerr << "usage: server_bench load DATA_DIR CHUNKS.jsonl | p50 DATA_DIR QUERIES.tsv URL\n";
  return 2;
}
