// The ray engine on the shared benchmark corpus:
//   ray_bench CHUNKS.jsonl QUERIES.tsv [REPS] [TOP_K]
// Loads the chunks ({"id", "title", "text"} per line) into the core index,
// builds the anchor index over the same snapshot (timed), then runs every
// query (type<TAB>words) through the core index's retrieve alone and through
// RayEngine::retrieve, interleaved per query so both see the same machine
// state. Latency per query: median of REPS runs after one warm-up; then p50 /
// p95 over the queries, in ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "common/json.h"
#include "engine/engine.h"
#include "ranking/ray_engine.h"

namespace {

using zirn::bench::memory_mb;
// Only differences are meaningful: the steady clock's epoch is unspecified.
double now_ms() {
  using Millis = std::chrono::duration<double, std::milli>;
  return Millis(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = std::min(values.size() - 1,
                                    static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
  return values[rank];
}

// Groups per-query latencies by query type, and puts each one in an extra "all" bucket too.
// latency must be index-aligned with queries. std::map prints the types, "all" included, in
// alphabetical order.
void report(const char* label, const std::vector<zirn::bench::Query>& queries, const std::vector<double>& latency) {
  std::map<std::string, std::vector<double>> by_type;
  for (std::size_t idx = 0; idx < queries.size(); ++idx) {
    by_type[queries[idx].type].push_back(latency[idx]);
    by_type["all"].push_back(latency[idx]);
  }
  for (const auto& [type, values] : by_type) {
    std::printf("%s\ttype=%s\tn=%zu\tp50_ms=%.3f\tp95_ms=%.3f\n", label, type.c_str(), values.size(),
                percentile(values, 0.5), percentile(values, 0.95));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ray_bench CHUNKS.jsonl QUERIES.tsv [REPS] [TOP_K]\n");
    return 2;
  }
  // reps is kept at least 1 so every query has a median. top_k defaults to 100, and atoi turns a
  // non-numeric value into 0.
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int top_k = argc > 4 ? std::atoi(argv[4]) : 100;

  double mark = now_ms();
  const zirn::engine::CorpusSnapshot corpus = zirn::bench::read_chunks(argv[1]);
  const double read_ms = now_ms() - mark;
  mark = now_ms();
  zirn::engine::index_corpus(corpus);
  const double index_ms = now_ms() - mark;

  zirn::RayEngine ray;
  mark = now_ms();
  // build_call_ms is the wall time of the whole call. build_time_ms() is the engine's own figure,
  // and both are printed so the gap shows.
  ray.build_index(corpus);
  const double build_call_ms = now_ms() - mark;
  std::printf("ray_build\tchunks=%zu\tread_s=%.2f\tcore_index_s=%.2f\tanchor_build_ms=%.1f\t"
              "build_index_call_ms=%.1f\tanchors=%zu\tanchor_MB=%.2f\tenabled=%d\trss_MB=%.0f\n",
              corpus.size(), read_ms / 1000, index_ms / 1000, ray.build_time_ms(), build_call_ms,
              ray.n_anchors(), ray.memory_mb(), ray.enabled() ? 1 : 0, memory_mb("VmRSS:"));
  std::fflush(stdout);

  const std::vector<zirn::bench::Query> queries = zirn::bench::read_typed_queries(argv[2]);
  std::vector<double> core_latency(queries.size());
  std::vector<double> ray_latency(queries.size());
  std::size_t core_hits = 0;
  std::size_t ray_hits = 0;
  // Each query is warmed once per engine, and those warm-up hit counts feed the mean-hits figures.
  // The timed reps then alternate core and ray so both meet the same caches and load.
  for (std::size_t idx = 0; idx < queries.size(); ++idx) {
    const std::string& text = queries[idx].text;
    core_hits += zirn::engine::retrieve(text, top_k).size();  // warm-up
    ray_hits += ray.retrieve(text, top_k).size();
    std::vector<double> core_times;
    std::vector<double> ray_times;
    for (int rep = 0; rep < reps; ++rep) {
      mark = now_ms();
      zirn::engine::retrieve(text, top_k);
      core_times.push_back(now_ms() - mark);
      mark = now_ms();
      ray.retrieve(text, top_k);
      ray_times.push_back(now_ms() - mark);
    }
    // Each query's latency is its median over reps, which damps one-off stalls.
    core_latency[idx] = percentile(core_times, 0.5);
    ray_latency[idx] = percentile(ray_times, 0.5);
  }
  report("core_retrieve", queries, core_latency);
  report("ray_retrieve", queries, ray_latency);
  const zirn::RayMetrics metrics = ray.get_metrics();
  // Mean hit counts are guarded against an empty query list, which would divide by zero.
  std::printf("ray_split\tqueries=%lld\tavg_bvh_ms=%.2f\tavg_bm25_ms=%.2f\tavg_keyword_ms=%.2f\t"
              "avg_fusion_ms=%.2f\tavg_total_ms=%.2f\tmean_hits_core=%.1f\tmean_hits_ray=%.1f\t"
              "peak_rss_MB=%.0f\n",
              metrics.query_count, metrics.avg_bvh_ms, metrics.avg_bm25_ms, metrics.avg_keyword_ms,
              metrics.avg_fusion_ms, metrics.avg_total_ms,
              queries.empty() ? 0.0 : static_cast<double>(core_hits) / queries.size(),
              queries.empty() ? 0.0 : static_cast<double>(ray_hits) / queries.size(),
              memory_mb("VmHWM:"));
  return 0;
}
