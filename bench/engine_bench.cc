// The core index on the shared benchmark corpus:
//   engine_bench CHUNKS.jsonl QUERIES.tsv [REPS]
// Loads the chunks ({"id", "title", "text"} per line) into the index, then
// runs every query (type<TAB>words) through the BM25 first stage (top 10,
// no fine scoring, query tokenising included) and through the full
// retrieve (top 10, fine scoring of the search depth, no stages). Latency
// per query: median of REPS runs after one warm-up; then p50 / p95 over
// the queries, in ms, as the anchor benchmarks report them.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "common/text.h"
#include "engine/engine.h"
#include "engine/fine_score.h"
#include "engine/first_stage.h"
#include "engine/generation.h"

namespace {

using zirn::bench::cpu_s;
using zirn::bench::memory_mb;
using zirn::bench::now_s;
using namespace zirn::engine;
using zirn::bench::Query;

// CPU seconds (user + system) of the whole process so far.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[k];
}

template <typename Run>
void measure(const std::string& label, const std::vector<Query>& queries, int reps, Run run) {
  std::vector<double> latency(queries.size());
  int no_hit = 0;
  for (const Query& query : queries) no_hit += run(query.text) == 0 ? 1 : 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::vector<double> times;
    for (int r = 0; r < reps; ++r) {
      double start = now_s();
      run(queries[i].text);
      times.push_back((now_s() - start) * 1e3);
    }
    latency[i] = percentile(times, 0.5);
  }
  std::map<std::string, std::vector<double>> by_type;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    by_type[queries[i].type].push_back(latency[i]);
    by_type["all"].push_back(latency[i]);
  }
  for (const auto& [type, values] : by_type)
    std::printf("%s\ttype=%s\tn=%zu\tp50_ms=%.4f\tp95_ms=%.4f\tno_hit=%d\n", label.c_str(), type.c_str(), values.size(),
                percentile(values, 0.5), percentile(values, 0.95), type == "all" ? no_hit : 0);
  std::fflush(stdout);
}

double index_mb(const Generation& gen) {
  double bytes = 0;
  const PostingTable& table = *gen.postings;
  bytes += table.offsets.capacity() * 8.0 + table.docs.capacity() * 4.0 + table.tfs.capacity() * 2.0 +
           table.max_ratio.capacity() * 4.0;
  const BaseDocs& docs = *gen.base_docs;
  bytes += docs.lengths.capacity() * 4.0 + docs.norms.capacity() * 4.0 + docs.forward_offsets.capacity() * 8.0 +
           docs.forward_bytes.capacity() + gen.live.capacity() + gen.df.memory_bytes();
  for (const std::string& term : gen.lexicon->terms) bytes += 32.0 + term.capacity() + 48.0;  // string + map node
  return bytes / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_bench CHUNKS.jsonl QUERIES.tsv [REPS]\n");
    return 2;
  }
  int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  double start = now_s();
  CorpusSnapshot corpus;
  {
    std::ifstream in(argv[1]);
    std::string line;
    SnapshotDoc doc;
    while (std::getline(in, line))
      if (zirn::bench::parse_chunk(line, doc)) corpus.push_back(std::move(doc));
  }
  std::size_t chunks = corpus.size();
  double loaded = now_s();
  double rss_loaded = memory_mb("VmRSS:");
  double cpu_before = cpu_s();
  index_corpus(std::move(corpus));
  double built = now_s();
  double build_cpu = cpu_s() - cpu_before;
  std::shared_ptr<const Generation> gen = current_generation();
  std::printf("zirn_build\tchunks=%zu\tterms=%zu\tpostings=%zu\tread_s=%.2f\tindex_corpus_s=%.2f\tindex_cpu_s=%.2f\t"
              "rss_after_load_MB=%.0f\trss_after_index_MB=%.0f\tindex_MB=%.0f\tdepth=%d\n",
              chunks, gen->term_count(), gen->postings->docs.size(), loaded - start, built - loaded, build_cpu, rss_loaded,
              memory_mb("VmRSS:"), index_mb(*gen), _effective_search_depth());
  std::fflush(stdout);

  std::vector<Query> queries = zirn::bench::read_typed_queries(argv[2]);
  measure("zirn_first_stage", queries, reps, [&](const std::string& text) {
    QueryPlan plan = plan_query(*gen, _tokenize(text), text);
    return first_stage(*gen, plan.terms, 10).size();
  });
  measure("zirn_retrieve", queries, reps, [&](const std::string& text) { return retrieve(text, 10).size(); });
  std::printf("zirn_peak\tpeak_rss_MB=%.0f\n", memory_mb("VmHWM:"));
  return 0;
}
