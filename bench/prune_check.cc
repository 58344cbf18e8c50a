// Exactness and cost of retrieve's pruning on the shared benchmark corpus:
//   prune_check CHUNKS.jsonl QUERIES.tsv [REPS]
// For each weighting (default, all zero, x25, titles 4 with absence 1),
// stages on and off, and pool 10, 60 (what /search asks), 100 and 500 (the
// ray engine's), every query's hits with pruning must equal the exhaustive
// path's (every candidate of the search depth fine-scored, every hit of the
// pool through the post stages) in ids and scores, bit for bit. Prints the
// queries that differ (none expected), the top-10 and top-100 overlap, and
// the latency of both paths (median of REPS runs per query, p50 / p95 over
// the queries, ms). Exits 1 when any query differs.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "ranked_corpus.h"
#include "engine/engine.h"
#include "engine/retrieval.h"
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

double median_ms(const std::string& query, int k, const FineScoreWeights& weights, int reps) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    double start = now_s();
    retrieve(query, k, false, &weights);
    times.push_back((now_s() - start) * 1e3);
  }
  return percentile(times, 0.5);
}

std::size_t shared_ids(const std::vector<RetrievalHit>& a, const std::vector<RetrievalHit>& b, std::size_t top) {
  std::set<std::string> left;
  for (std::size_t i = 0; i < std::min(top, a.size()); ++i) left.insert(a[i].doc_id);
  std::size_t same = 0;
  for (std::size_t i = 0; i < std::min(top, b.size()); ++i) same += left.count(b[i].doc_id);
  return same;
}

FineScoreWeights scaled(double factor) {
  FineScoreWeights weights = get_default_weights();
  for (std::string_view name : FineScoreWeights::NAMES) *weights.find(name) *= factor;
  return weights;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<zirn::bench::RankedRun> run = zirn::bench::start_ranked_run(argc, argv, "prune_check", 3);
  if (!run) return 2;
  const int reps = run->reps;
  const std::vector<std::string>& queries = run->queries;
  FineScoreWeights titles = get_default_weights();
  titles.title = 4;
  titles.absence_penalty = 1;
  const std::vector<std::pair<const char*, FineScoreWeights>> weightings = {
      {"default", get_default_weights()}, {"zero", scaled(0)}, {"x25", scaled(25)}, {"titles", titles}};
  std::size_t differing = 0;
  for (const char* stages : {"on", "off"}) {
    if (std::string(stages) == "off") clear_stages();
    for (const auto& [name, weights] : weightings) {
      for (int k : {10, 60, 100, 500}) {
        std::size_t differ = 0, same10 = 0, all10 = 0, same100 = 0, all100 = 0;
        std::vector<double> pruned_ms, exhaustive_ms;
        const bool timed = std::string(name) == "default";
        for (const std::string& query : queries) {
          set_retrieve_pruning(false);
          const std::vector<RetrievalHit> want = retrieve(query, k, false, &weights);
          if (timed) exhaustive_ms.push_back(median_ms(query, k, weights, reps));
          set_retrieve_pruning(true);
          const std::vector<RetrievalHit> got = retrieve(query, k, false, &weights);
          if (timed) pruned_ms.push_back(median_ms(query, k, weights, reps));
          bool equal = got.size() == want.size();
          for (std::size_t i = 0; equal && i < got.size(); ++i)
            equal = got[i].doc_id == want[i].doc_id && got[i].score == want[i].score;
          if (!equal) {
            ++differ;
            std::printf("DIFFERS\tstages=%s\tweights=%s\tk=%d\t%s\n", stages, name, k, query.c_str());
          }
          same10 += shared_ids(got, want, 10);
          all10 += std::min<std::size_t>(10, want.size());
          same100 += shared_ids(got, want, 100);
          all100 += std::min<std::size_t>(100, want.size());
        }
        differing += differ;
        std::printf("check\tstages=%s\tweights=%s\tk=%d\tidentical=%zu/%zu\ttop10=%.2f%%\ttop100=%.2f%%", stages, name,
                    k, queries.size() - differ, queries.size(), all10 ? 100.0 * same10 / all10 : 100.0,
                    all100 ? 100.0 * same100 / all100 : 100.0);
        if (timed)
          std::printf("\tpruned_p50_ms=%.4f\tpruned_p95_ms=%.4f\texhaustive_p50_ms=%.4f\texhaustive_p95_ms=%.4f",
                      percentile(pruned_ms, 0.5), percentile(pruned_ms, 0.95), percentile(exhaustive_ms, 0.5),
                      percentile(exhaustive_ms, 0.95));
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  std::printf("%s\n", differing == 0 ? "EXACT" : "NOT EXACT");
  return differing == 0 ? 0 : 1;
}
