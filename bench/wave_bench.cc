// Wave, spatial and block-routing stages: build times, rescoring cost and
// retrieval with every stage on against the plain keyword index.
//   wave_bench CHUNKS.jsonl QUERIES.tsv [REPS] [on]   the shared corpus
//   wave_bench [DOCS [REPS]] [on]                    synthetic (default 100000 docs of 60 words)
// With "on", only retrieve with the stages on is run (for profiling); with
// "--dump=PATH", each query's top 50 (id and exact score) with the stages on
// is written to PATH and with them off to PATH.off, to compare rankings
// between two builds.
// Prints the index build time with each stage's build timed on its own, the
// p50 of rescoring 500 candidates, and retrieve (top 10) p50 / p95 with all
// stages on and off, side by side. Latency per query: median of REPS runs
// after one warm-up, by wall clock and by thread CPU time; then p50 / p95
// over the queries, in ms.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "common/text.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"
#include "ranking/stages.h"
#include "ranking/wave_index.h"
#include "ranking/wave_stage.h"

namespace {

using namespace zirn;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[k];
}

// ---- corpus input -----------------------------------------------------------

engine::CorpusSnapshot synthetic_corpus(std::size_t docs) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 20000);
  engine::CorpusSnapshot out;
  out.reserve(docs);
  for (std::size_t i = 0; i < docs; ++i) {
    std::string text;
    for (int w = 0; w < 60; ++w) text += "w" + std::to_string(word(rng) % (50 + w * 300)) + " ";
    out.push_back({"d" + std::to_string(i), "", std::move(text)});
  }
  return out;
}

std::vector<std::string> synthetic_queries() {
  std::vector<std::string> queries;
  for (int i = 0; i < 200; ++i) queries.push_back("w" + std::to_string(i * 37 % 5000) + " w" + std::to_string(i));
  return queries;
}

// ---- measurements -----------------------------------------------------------

struct Latency {
  double p50 = 0, p95 = 0;          // wall clock
  double cpu_p50 = 0, cpu_p95 = 0;  // this thread's CPU time: steadier on a busy machine
};

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <typename Run>
Latency latency(const std::vector<std::string>& queries, int reps, Run run) {
  std::vector<double> wall, cpu;
  for (const std::string& query : queries) {
    run(query);  // warm-up
    std::vector<double> wall_times, cpu_times;
    for (int rep = 0; rep < reps; ++rep) {
      const double start = now_ms(), cpu_start = thread_cpu_ms();
      run(query);
      cpu_times.push_back(thread_cpu_ms() - cpu_start);
      wall_times.push_back(now_ms() - start);
    }
    wall.push_back(percentile(wall_times, 0.5));
    cpu.push_back(percentile(cpu_times, 0.5));
  }
  return {percentile(wall, 0.5), percentile(wall, 0.95), percentile(cpu, 0.5), percentile(cpu, 0.95)};
}

// Milliseconds each stage's build took in the last index_corpus.
struct StageBuildTimes {
  double wave = 0, spatial = 0, routing = 0;
};

// Re-registers the stage builders wrapped in timers writing into `times`.
void time_stage_builds(StageBuildTimes& times) {
  const engine::StageRegistry stages = *engine::stage_registry();
  auto timed = [](engine::StageBuilder inner, double& into) -> engine::StageBuilder {
    if (!inner) return inner;
    return [inner, &into](const engine::Generation& gen) {
      const double start = now_ms();
      auto state = inner(gen);
      into = now_ms() - start;
      return state;
    };
  };
  engine::WaveStage wave = stages.wave;
  wave.build = timed(wave.build, times.wave);
  engine::register_stage(std::move(wave));
  engine::SpatialStage spatial = stages.spatial;
  spatial.build = timed(spatial.build, times.spatial);
  engine::register_stage(std::move(spatial));
  engine::RoutingStage routing = stages.routing;
  routing.build = timed(routing.build, times.routing);
  engine::register_stage(std::move(routing));
}

// p50 of rescoring 500 candidates spread over the index.
double rescore_p50_ms(const std::string& query) {
  const WaveIndex* wave = wave_state(*engine::current_generation());
  if (!wave || wave->rows() == 0) return 0;
  std::vector<std::int64_t> rows(500);
  std::vector<double> scores(500, 1.0);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>((i * 7919) % wave->rows());
  const SpectralFingerprint fp = query_fingerprint(*wave, engine::_tokenize(query));
  std::vector<double> times;
  for (int rep = 0; rep < 500; ++rep) {
    const double start = now_ms();
    wave_rescore(*wave, fp, rows, scores);
    times.push_back(now_ms() - start);
  }
  return percentile(times, 0.5);
}

// Writes each query's top 50 as query, rank, id, score lines.
void dump_rankings(const std::vector<std::string>& queries, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return;
  for (const std::string& query : queries) {
    const std::vector<engine::RetrievalHit> hits = engine::retrieve(query, 50);
    for (std::size_t rank = 0; rank < hits.size(); ++rank)
      std::fprintf(out, "%s\t%zu\t%s\t%.17g\n", query.c_str(), rank, hits[rank].doc_id.c_str(), hits[rank].score);
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dump_path;
  if (argc > 1 && std::string(argv[argc - 1]).rfind("--dump=", 0) == 0) dump_path = argv[--argc] + 7;
  const bool only_on = argc > 1 && std::string(argv[argc - 1]) == "on";
  if (only_on) --argc;
  const bool shared_corpus = argc > 2 && std::isdigit(static_cast<unsigned char>(argv[1][0])) == 0;
  const double read_start = now_ms();
  engine::CorpusSnapshot corpus =
      shared_corpus ? bench::read_chunks(argv[1]) : synthetic_corpus(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000);
  const std::vector<std::string> queries = shared_corpus ? bench::read_queries(argv[2]) : synthetic_queries();
  const int reps_arg = shared_corpus ? 3 : 2;
  const int reps = argc > reps_arg ? std::max(1, std::atoi(argv[reps_arg])) : 3;
  const double read_ms = now_ms() - read_start;
  if (queries.empty()) {
    std::fprintf(stderr, "no queries\n");
    return 2;
  }

  register_ranking_stages();
  StageBuildTimes stage_ms;
  time_stage_builds(stage_ms);
  double start = now_ms();
  engine::index_corpus(std::move(corpus));
  const double build_ms = now_ms() - start;
  const double rescore_ms = rescore_p50_ms(queries.front());
  if (!dump_path.empty()) dump_rankings(queries, dump_path);

  // Same generation both ways: only the query-time hooks differ.
  const auto retrieve = [](const std::string& query) { return engine::retrieve(query, 10).size(); };
  const Latency on = latency(queries, reps, retrieve);
  if (only_on) {
    std::printf("retrieve ms            stages on p50 %.3f p95 %.3f   cpu p50 %.3f\n", on.p50, on.p95, on.cpu_p50);
    return 0;
  }
  engine::clear_stages();
  if (!dump_path.empty()) dump_rankings(queries, dump_path + ".off");
  const Latency off = latency(queries, reps, retrieve);
  const Latency bm25 =
      latency(queries, reps, [](const std::string& query) { return engine::keyword_search(query, 10).size(); });

  std::printf("documents              %zu   (read %.0f ms)\n", engine::N(), read_ms);
  std::printf("queries                %zu   x %d reps\n", queries.size(), reps);
  std::printf("build ms               index_corpus %.0f   of which wave %.0f  spatial %.0f  routing %.0f\n", build_ms,
              stage_ms.wave, stage_ms.spatial, stage_ms.routing);
  std::printf("rescore 500 p50 ms     %.4f   (target < 0.5)\n", rescore_ms);
  std::printf("retrieve ms            stages off p50 %.3f p95 %.3f   stages on p50 %.3f p95 %.3f   on/off p50 %.2fx\n",
              off.p50, off.p95, on.p50, on.p95, off.p50 > 0 ? on.p50 / off.p50 : 0.0);
  std::printf("retrieve cpu ms        stages off p50 %.3f p95 %.3f   stages on p50 %.3f p95 %.3f   on/off p50 %.2fx\n",
              off.cpu_p50, off.cpu_p95, on.cpu_p50, on.cpu_p95, off.cpu_p50 > 0 ? on.cpu_p50 / off.cpu_p50 : 0.0);
  std::printf("keyword_search ms      BM25 alone p50 %.3f p95 %.3f   stages on / BM25 alone p50 %.2fx\n", bm25.p50,
              bm25.p95, bm25.p50 > 0 ? on.p50 / bm25.p50 : 0.0);
  return 0;
}
