// Query interpretation and expansion on the shared benchmark corpus:
//   query_bench [CHUNKS.jsonl [QUERIES.tsv [REPS]]]
// Always: the OR-group and OR-separator scanners on hostile input (20,000
// "(" without ")", a 20,000-blank run). With CHUNKS: loads the chunks into a
// corpus.db in a temp folder and times the term graph build (wall, CPU, peak
// RSS during the build), first over an empty graph, then again over the one
// it wrote (merge, as the corpus keeper builds). With QUERIES: indexes the chunks into the core
// index and times TermWidener::expand per query (median of REPS runs after
// one warm-up; p50 / p95 over the queries, in ms), once for the queries as
// they are and once with a rare graph term appended (the database path).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "ranking/or_scan.h"
#include "ranking/query_grammar.h"
#include "ranking/term_widener.h"

namespace {

using zirn::bench::cpu_s;
using zirn::bench::memory_mb;
using zirn::bench::now_s;
using namespace zirn;

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <typename Run>
double median_ms(int reps, Run run) {
  std::vector<double> times;
  run();
  for (int rep = 0; rep < reps; ++rep) {
    const double start = now_s();
    run();
    times.push_back((now_s() - start) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

void bench_scanners() {
  const std::string parens(20000, '(');
  const std::string blanks = "a" + std::string(20000, ' ') + "b";
  std::printf("scan\tor_groups_20000_open_ms=%.3f\tor_separator_20000_blanks_ms=%.3f\tparse_query_20000_open_ms=%.3f\n",
              median_ms(5, [&] { return find_or_groups(parens).size(); }),
              median_ms(5, [&] { return split_or_separator(blanks).size(); }),
              median_ms(5, [&] { return parse_query(parens).terms.size(); }));
}

// Loads the JSONL chunks into `db`; returns how many.
std::size_t load_chunks(const char* path, Database& db) {
  db.exec("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)");
  Transaction tx(db);
  Statement insert = db.prepare("INSERT OR REPLACE INTO chunks (doc_id, title, text) VALUES (?, ?, ?)");
  std::ifstream in(path);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    const std::optional<Json> row = parse_json(line);
    if (!row) continue;
    insert.bind(1, (*row)["id"].get<std::string>())
        .bind(2, (*row)["title"].get<std::string>())
        .bind(3, (*row)["text"].get<std::string>());
    insert.run();
    insert.reset();
    ++count;
  }
  tx.commit();
  return count;
}

void bench_build(const char* label, TermWidener& widener, Database& db, std::size_t chunks) {
  const double rss_before = memory_mb("VmRSS:");
  reset_peak_rss();
  const double start = now_s();
  const double cpu_start = cpu_s();
  widener.build_from_corpus(db, true);
  std::printf("%s\tchunks=%zu\twall_s=%.2f\tcpu_s=%.2f\trss_before_MB=%.0f\tpeak_rss_MB=%.0f\n", label, chunks,
              now_s() - start, cpu_s() - cpu_start, rss_before, memory_mb("VmHWM:"));
}

void index_chunks(Database& db) {
  engine::CorpusSnapshot snapshot;
  Statement rows = db.prepare("SELECT doc_id, title, text FROM chunks");
  while (rows.step()) snapshot.push_back({rows.column_text(0), rows.column_text(1), rows.column_text(2)});
  engine::index_corpus(snapshot);
}

// Graph terms that are rare in the index (document frequency below 3).
std::vector<std::string> rare_graph_terms(Database& db, std::size_t wanted) {
  const auto generation = engine::current_generation();
  std::vector<std::string> terms;
  Statement rows = db.prepare("SELECT DISTINCT term1 FROM cooccurrence");
  while (rows.step() && terms.size() < wanted) {
    std::string term = rows.column_text(0);
    if (generation->doc_freq(term) < TermWidener::RARE_DOC_FREQ) terms.push_back(std::move(term));
  }
  return terms;
}

void bench_expand(const char* label, TermWidener& widener, const std::vector<std::string>& queries, int reps) {
  std::vector<double> latency;
  std::size_t widened = 0;
  for (const std::string& query : queries) {
    latency.push_back(median_ms(reps, [&] { return widener.expand(query).size(); }));
    widened += widener.expand(query) != query ? 1 : 0;
  }
  std::printf("expand\t%s\tqueries=%zu\twidened=%zu\tp50_ms=%.4f\tp95_ms=%.4f\n", label, queries.size(), widened,
              percentile(latency, 0.5), percentile(latency, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  bench_scanners();
  if (argc < 2) return 0;
  TempDir dir("zirn-query-bench-");
  Database db(dir.path() / "corpus.db");
  db.exec("PRAGMA journal_mode=WAL");
  const std::size_t chunks = load_chunks(argv[1], db);
  TermWidener widener(db);
  bench_build("build_empty_graph", widener, db, chunks);
  bench_build("rebuild_over_graph", widener, db, chunks);
  if (argc < 3) return 0;

  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  index_chunks(db);
  const std::vector<std::string> queries = zirn::bench::read_queries(argv[2]);
  bench_expand("as_is", widener, queries, reps);
  const std::vector<std::string> rare = rare_graph_terms(db, queries.size());
  std::vector<std::string> with_rare;
  for (std::size_t idx = 0; idx < queries.size() && idx < rare.size(); ++idx) {
    with_rare.push_back(queries[idx] + " " + rare[idx]);
  }
  if (!with_rare.empty()) bench_expand("with_rare_term", widener, with_rare, reps);
  return 0;
}
