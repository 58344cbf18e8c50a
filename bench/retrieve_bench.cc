// Retrieve latency of one build, on the shared benchmark corpus; the same
// source builds against an earlier version, so two builds compare in one run:
//   retrieve_bench CHUNKS.jsonl QUERIES.tsv [REPS]
// RETRIEVE_BENCH_CLOCK=cpu times each run on the thread's CPU clock instead
// of the wall clock (a machine shared with other work).
// Loads the chunks into the core index with every ranking stage and times,
// for the stages on, on without block routing's query hook, and off,
// retrieve at top 10, 60 (the pool /search asks), 100 and 500 (what the ray
// engine asks for that pool), beside the BM25 first stage alone
// (keyword_search) at the same k: median of REPS runs per query after one
// warm-up; p50 / p95 over the queries, in ms. Then the overlap of the top 10
// and top 100 with routing on and off (a build whose routing narrows the
// scan loses hits there). Uses only the engine's public calls.
// RETRIEVE_BENCH_CASES (e.g. "on:10,on:60,bm25:10") times only those
// stages:k pairs of retrieve ("bm25": the first stage alone), for a quick
// comparison of two builds on one core; "unrouted" and "off" hold from
// their first pair on, so list them after "on".

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "ranked_corpus.h"
#include "engine/engine.h"
#include "engine/stage_hooks.h"

namespace {

using zirn::bench::now_s;
using namespace zirn::engine;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[k];
}

void measure(const char* what, const char* stages, int k, const std::vector<std::string>& queries, int reps,
             const std::function<std::size_t(const std::string&)>& run) {
  static const bool cpu_clock = [] {
    const char* clock = std::getenv("RETRIEVE_BENCH_CLOCK");
    return clock != nullptr && std::string(clock) == "cpu";
  }();
  const auto clock = cpu_clock ? zirn::bench::thread_cpu_s : now_s;
  std::vector<double> latency;
  std::size_t hits = 0;
  for (const std::string& query : queries) {
    hits += run(query);
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
      double start = clock();
      run(query);
      times.push_back((clock() - start) * 1e3);
    }
    latency.push_back(percentile(times, 0.5));
  }
  std::printf("%s\tstages=%s\tk=%d\tp50_ms=%.4f\tp95_ms=%.4f\thits=%zu\n", what, stages, k, percentile(latency, 0.5),
              percentile(latency, 0.95), hits);
  std::fflush(stdout);
}

// Share of the top `k` ids with routing on that the top `k` without it holds, over all queries.
void overlap(const std::vector<std::vector<std::string>>& routed, const std::vector<std::vector<std::string>>& whole,
             std::size_t k) {
  std::size_t same = 0, total = 0, identical = 0;
  for (std::size_t q = 0; q < routed.size(); ++q) {
    std::vector<std::string> a(routed[q].begin(), routed[q].begin() + std::min(k, routed[q].size()));
    std::vector<std::string> b(whole[q].begin(), whole[q].begin() + std::min(k, whole[q].size()));
    identical += a == b;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    same += both.size();
    total += b.size();
  }
  std::printf("overlap\trouting on vs off\ttop=%zu\toverlap=%.2f%%\tidentical_queries=%zu/%zu\n", k,
              total ? 100.0 * static_cast<double>(same) / static_cast<double>(total) : 100.0, identical, routed.size());
}

std::vector<std::vector<std::string>> top_ids(const std::vector<std::string>& queries, int k) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& query : queries) {
    out.emplace_back();
    for (const RetrievalHit& hit : retrieve(query, k)) out.back().push_back(hit.doc_id);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<zirn::bench::RankedRun> run = zirn::bench::start_ranked_run(argc, argv, "retrieve_bench", 5);
  if (!run) return 2;
  const int reps = run->reps;
  const std::vector<std::string>& queries = run->queries;
  const char* cases = std::getenv("RETRIEVE_BENCH_CASES");
  if (cases != nullptr) {
    std::vector<std::pair<std::string, int>> asked;
    std::string text = cases;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find(',', at), text.size());
      std::string one = text.substr(at, end - at);
      std::size_t colon = one.find(':');
      if (colon != std::string::npos) asked.emplace_back(one.substr(0, colon), std::atoi(one.c_str() + colon + 1));
      at = end + 1;
    }
    bool cleared = false, unrouted = false;
    for (const auto& [stages, k] : asked) {
      if (stages == "unrouted" && !unrouted && !cleared) {
        register_stage(RoutingStage{});
        unrouted = true;
      }
      if (stages == "off" && !cleared) {
        clear_stages();
        cleared = true;
      }
      const int top = k;
      if (stages == "bm25") {
        measure("first_stage", "on", k, queries, reps, [top](const std::string& q) { return keyword_search(q, top).size(); });
        continue;
      }
      measure("retrieve", stages.c_str(), k, queries, reps, [top](const std::string& q) { return retrieve(q, top).size(); });
    }
    return 0;
  }
  const std::vector<std::vector<std::string>> routed = top_ids(queries, 100);
  for (const char* stages : {"on", "unrouted", "off"}) {
    if (std::string(stages) == "unrouted") register_stage(RoutingStage{});
    if (std::string(stages) == "off") clear_stages();
    for (int k : {10, 60, 100, 500}) {
      measure("retrieve", stages, k, queries, reps, [k](const std::string& q) { return retrieve(q, k).size(); });
      measure("first_stage", stages, k, queries, reps,
              [k](const std::string& q) { return keyword_search(q, k).size(); });
    }
    if (std::string(stages) == "unrouted") {
      const std::vector<std::vector<std::string>> whole = top_ids(queries, 100);
      overlap(routed, whole, 10);
      overlap(routed, whole, 100);
    }
  }
  return 0;
}
