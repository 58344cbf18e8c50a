// Stage build times and rescoring cost on a synthetic corpus:
//   wave_bench [DOCS]   (default 100000 documents of 60 words)
// Prints the index build with and without the stages, the p50 of rescoring
// 500 candidates, and retrieve p50 / p95 with the stages on and off.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/stages.h"
#include "ranking/wave_index.h"
#include "ranking/wave_stage.h"

namespace {

using namespace zirn;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

engine::CorpusSnapshot corpus(std::size_t docs) {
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

std::pair<double, double> retrieve_times(const std::vector<std::string>& queries) {
  std::vector<double> times;
  for (const std::string& q : queries) {
    const double start = now_ms();
    engine::retrieve(q, 10);
    times.push_back(now_ms() - start);
  }
  return {pct(times, 0.5), pct(times, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t docs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const engine::CorpusSnapshot snapshot = corpus(docs);
  std::vector<std::string> queries;
  for (int i = 0; i < 200; ++i) queries.push_back("w" + std::to_string(i * 37 % 5000) + " w" + std::to_string(i));

  engine::clear_stages();
  double start = now_ms();
  engine::index_corpus(snapshot);
  const double plain_build = now_ms() - start;
  const auto plain = retrieve_times(queries);

  register_ranking_stages();
  start = now_ms();
  engine::index_corpus(snapshot);
  const double staged_build = now_ms() - start;
  const auto staged = retrieve_times(queries);

  const WaveIndex* wave = wave_state(*engine::current_generation());
  std::vector<double> rescore_ms;
  if (wave) {
    std::vector<std::int64_t> rows(500);
    std::vector<double> scores(500, 1.0);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>((i * 197) % wave->rows());
    const SpectralFingerprint fp = query_fingerprint(*wave, std::vector<std::string>{"w1", "w2"});
    for (int rep = 0; rep < 200; ++rep) {
      const double t = now_ms();
      wave_rescore(*wave, fp, rows, scores);
      rescore_ms.push_back(now_ms() - t);
    }
  }
  // The same without the spatial widening (its extra candidates are fine-scored too).
  engine::register_stage(engine::SpatialStage{});
  engine::index_corpus(snapshot);
  const auto no_spatial = retrieve_times(queries);
  std::printf("documents            %zu\n", docs);
  std::printf("build ms             plain %.0f   with stages %.0f\n", plain_build, staged_build);
  std::printf("rescore 500 p50 ms   %.4f\n", pct(rescore_ms, 0.5));
  std::printf("retrieve p50/p95 ms  plain %.3f / %.3f   with stages %.3f / %.3f\n", plain.first, plain.second,
              staged.first, staged.second);
  std::printf("retrieve p50/p95 ms  stages without spatial %.3f / %.3f\n", no_spatial.first, no_spatial.second);
  return 0;
}
