// Relevance on a judged collection, through the real pipeline:
//   relevance_bench DOCS_DIR QUERIES.tsv OUT_DIR [WEIGHTS_JSON]
// Starts the server's services on a temporary data folder and ingests
// DOCS_DIR with POST /ingest (chunker, corpus keeper, core index, ranking
// stages, term graph). Then runs every query (id<TAB>text) three ways and
// writes one run file each (query_id<TAB>doc_id<TAB>rank<TAB>score), top 100:
//   OUT_DIR/search.run  GET /search: widening, the core index with every
//                       ranking stage, authority weights (what users get)
//   OUT_DIR/stages.run  the core index's retrieve with every ranking stage
//   OUT_DIR/core.run    the core index's retrieve with no stage
// With RELEVANCE_MODE=enterprise the server runs the ray engine, as in
// enterprise mode (its anchors built before the runs), so search.run is
// what enterprise users get.
// A hit's document id is its source file's name without extension; a
// document keeps its best rank. WEIGHTS_JSON (an object of fine-score
// weights over the defaults, as POST /config/weights takes them) applies to
// the two retrieve runs. Prints per run the mean latency per query.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ranking/ray_engine.h"
#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/stages.h"
#include "ranking/term_widener.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/startup.h"
#include "server/version.h"

namespace {

using namespace zirn;

constexpr int RUN_DEPTH = 100;

struct Query {
  std::string id;
  std::string text;
};

std::vector<Query> read_queries(const std::string& path) {
  std::vector<Query> queries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    queries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return queries;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Source file of a chunk id "<hash>:<file name>:<span>": the name without extension.
std::string doc_of(const std::string& chunk_id) {
  std::size_t first = chunk_id.find(':');
  std::size_t last = chunk_id.rfind(':');
  if (first == std::string::npos || last <= first) return chunk_id;
  std::string name = chunk_id.substr(first + 1, last - first - 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// (chunk id, score) best first -> run lines, each document at its best rank.
void write_run(std::ofstream& out, const std::string& query_id,
               const std::vector<std::pair<std::string, double>>& hits) {
  std::set<std::string> seen;
  int rank = 0;
  for (const auto& [chunk_id, score] : hits) {
    std::string doc = doc_of(chunk_id);
    if (!seen.insert(doc).second) continue;
    out << query_id << '\t' << doc << '\t' << ++rank << '\t' << score << '\n';
  }
}

template <typename Search>
void run(const std::string& name, const std::vector<Query>& queries, const std::string& out_dir, Search search) {
  std::ofstream out(out_dir + "/" + name + ".run");
  double start = now_s();
  for (const Query& query : queries) write_run(out, query.id, search(query.text));
  double per_query_ms = (now_s() - start) * 1e3 / std::max<std::size_t>(1, queries.size());
  std::printf("relevance_run\tname=%s\tqueries=%zu\tmean_ms=%.3f\tfile=%s/%s.run\n", name.c_str(), queries.size(),
              per_query_ms, out_dir.c_str(), name.c_str());
  std::fflush(stdout);
}

engine::FineScoreWeights weights_from(const char* json) {
  engine::FineScoreWeights weights = engine::get_default_weights();
  if (json == nullptr) return weights;
  std::optional<Json> parsed = parse_json(json);
  if (!parsed || !parsed->is_object()) throw std::invalid_argument("WEIGHTS_JSON is not a JSON object");
  for (const auto& [name, value] : parsed->items()) {
    double* weight = weights.find(name);
    if (weight == nullptr || !value.is_number()) throw std::invalid_argument("bad weight: " + name);
    *weight = value.get<double>();
  }
  return weights;
}

engine::FineScoreWeights run_weights;

std::vector<std::pair<std::string, double>> retrieve_hits(const std::string& text) {
  std::vector<std::pair<std::string, double>> hits;
  for (auto& hit : engine::retrieve(text, RUN_DEPTH, false, &run_weights))
    hits.emplace_back(std::move(hit.doc_id), hit.score);
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: relevance_bench DOCS_DIR QUERIES.tsv OUT_DIR\n");
    return 2;
  }
  const std::string docs_dir = std::filesystem::absolute(argv[1]).string();
  const std::vector<Query> queries = read_queries(argv[2]);
  const std::string out_dir = argv[3];
  run_weights = weights_from(argc > 4 ? argv[4] : nullptr);
  std::filesystem::create_directories(out_dir);

  TempDir data("zirn-relevance-");
  Services services;
  StartupOptions options;
  options.data_dir = (data.path() / "data").string();
  options.watcher_interval = 3600;
  const char* mode = std::getenv("RELEVANCE_MODE");
  const bool enterprise = mode != nullptr && std::string(mode) == "enterprise";
  options.ray_engine = enterprise;
  register_ranking_stages();
  run_startup(services, options);

  http::App app({"ZIRN", std::string(ZIRN_VERSION), "Make any data searchable with cited answers."});
  register_routes(app, services);
  if (!app.bind("127.0.0.1", 0)) {
    std::fprintf(stderr, "could not listen on 127.0.0.1\n");
    return 1;
  }
  std::thread server([&app] { app.listen_after_bind({4, 1 << 20, 5, 5}); });
  const std::string base = "http://127.0.0.1:" + std::to_string(app.bound_port());

  double start = now_s();
  HttpRequest ingest;
  ingest.method = "POST";
  ingest.url = base + "/ingest";
  ingest.headers = {{"Content-Type", "application/json"}};
  Json body = Json::object();
  body["paths"] = Json::array({docs_dir});
  ingest.body = dumps(body);
  ingest.timeout_seconds = 600;
  HttpResponse ingested = http_request(ingest);
  while (services.source_mgr->indexing()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // /search widens queries once the term graph is built: wait for it, so the
  // search run is what users get.
  for (double waited = now_s(); services.expander && !services.expander->ready() && now_s() - waited < 600;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (double waited = now_s(); enterprise && !(services.ray_engine && services.ray_engine->enabled()) &&
                                now_s() - waited < 600;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("relevance_mode\t%s\tray_engine=%d\n", enterprise ? "enterprise" : "plain",
              services.ray_engine && services.ray_engine->enabled() ? 1 : 0);
  std::printf("relevance_ingest\tstatus=%d\tchunks=%lld\tdocuments_indexed=%zu\tseconds=%.2f\twidener_ready=%d\n",
              ingested.status, static_cast<long long>(services.source_mgr->total_chunks()), engine::N(),
              now_s() - start, services.expander && services.expander->ready() ? 1 : 0);
  if (ingested.status != 200) {
    std::fprintf(stderr, "ingest failed: %s\n", ingested.body.c_str());
    app.stop();
    server.join();
    return 1;
  }

  run("search", queries, out_dir, [&](const std::string& text) {
    HttpRequest request;
    request.url = base + "/search?top_k=" + std::to_string(RUN_DEPTH) + "&q=" + bench::url_encode(text);
    request.timeout_seconds = 60;
    std::vector<std::pair<std::string, double>> hits;
    std::optional<Json> reply = parse_json(http_request(request).body);
    if (!reply || !reply->contains("results")) return hits;
    for (const Json& result : (*reply)["results"])
      hits.emplace_back(result["chunk_id"].get<std::string>(), result["score"].get<double>());
    return hits;
  });
  run("stages", queries, out_dir, retrieve_hits);
  engine::clear_stages();
  run("core", queries, out_dir, retrieve_hits);

  app.stop();
  server.join();
  return 0;
}
