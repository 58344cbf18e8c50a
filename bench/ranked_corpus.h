#pragma once
// Start-up the retrieve benchmarks share: the chunk corpus indexed with every
// ranking stage, and the build line printed.

#include <cstdio>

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

}  // namespace zirn::bench
