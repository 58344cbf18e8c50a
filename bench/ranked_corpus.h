#pragma once
// Start-up the retrieve benchmarks share: the chunk corpus indexed with every
// ranking stage, and the build line printed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "engine/engine.h"
#include "ranking/stages.h"

namespace zirn::bench {

inline void index_ranked_corpus(const char* chunks_path) {
  register_ranking_stages();
  const double start = now_s();
  engine::index_corpus(read_chunks(chunks_path));
  std::printf("build\tchunks=%zu\tseconds=%.2f\n", engine::N(), now_s() - start);
  std::fflush(stdout);
}

// `NAME CHUNKS.jsonl QUERIES.tsv [REPS]`: the corpus indexed, the queries
// read. Nothing (usage printed) when arguments are missing.
struct RankedRun {
  std::vector<std::string> queries;
  int reps = 1;
};

inline std::optional<RankedRun> start_ranked_run(int argc, char** argv, const char* name, int default_reps) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CHUNKS.jsonl QUERIES.tsv [REPS]\n", name);
    return std::nullopt;
  }
  RankedRun run;
  run.reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : default_reps;
  index_ranked_corpus(argv[1]);
  run.queries = read_queries(argv[2]);
  return run;
}

}  // namespace zirn::bench
