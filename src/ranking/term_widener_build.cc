// The whole build of the term graph: every text counted in memory, the
// graph derived from the counts and written in one transaction.
#include <malloc.h>

#include <algorithm>
#include <stdexcept>

#include "common/console.h"
#include "common/pyfmt.h"
#include "common/sqlite.h"
#include "common/thread_pool.h"
#include "ranking/term_graph_held.h"
#include "ranking/term_graph_saved.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_build.h"
#include "ranking/term_widener_counts.h"

namespace zirn {
namespace term_graph {
namespace {

constexpr unsigned MAX_BUILD_THREADS = 8;

// Distinct pairs counted at once: bounds the count tables (~25 bytes a pair,
// ~45 with their free slots). Small tables also stay in cache: more passes
// over the tokens cost less than they save. A small corpus counts in more
// passes, so that its tables stay near a seventh of its texts' size instead
// of peaking beside its index; a large one in the fewest.
constexpr std::size_t MIN_PAIRS_PER_PASS = std::size_t{3} << 16;
constexpr std::size_t MAX_PAIRS_PER_PASS = std::size_t{3} << 18;
constexpr std::size_t TEXT_BYTES_PER_PASS_PAIR = 320;

}  // namespace

std::size_t pairs_per_pass(std::size_t text_bytes) {
  return std::clamp(text_bytes / TEXT_BYTES_PER_PASS_PAIR, MIN_PAIRS_PER_PASS, MAX_PAIRS_PER_PASS);
}

unsigned build_threads() {
  return static_cast<unsigned>(std::clamp<std::size_t>(usable_cpu_count(), 1, MAX_BUILD_THREADS));
}

void print_done(const TermWidener::PreparedGraph& prepared) {
  const auto terms = static_cast<long long>(prepared.terms());
  const auto edges = static_cast<long long>(prepared.edges());
  console_line(" done (" + py_fixed(prepared.elapsed.elapsed_seconds(), 1) + "s, " + group_thousands(terms) +
               " terms, " + group_thousands(edges) + " edges, " + std::to_string(prepared.hubs()) + " hubs)");
}

}  // namespace term_graph

namespace {

std::vector<std::string> read_chunk_texts(Database& db, term_graph::BaseImage* base) {
  std::vector<std::string> texts;
  Statement rows = db.prepare(base != nullptr ? "SELECT text, doc_id FROM chunks" : "SELECT text FROM chunks");
  while (rows.step()) {
    texts.push_back(rows.column_text(0));
    if (base != nullptr) base->add_doc(rows.column_text(1), texts.back());
  }
  return texts;
}

}  // namespace

void TermWidener::build_from_corpus(Database& db, bool merge) {
  std::shared_ptr<const PreparedGraph> graph = prepare_graph(db);
  if (graph) write_graph(*graph, merge);
}

std::shared_ptr<const TermWidener::PreparedGraph> TermWidener::prepare_graph(
    Database& db, const std::atomic<bool>* cancel, const HeldCounts* at) {
  return prepare_whole(db, cancel, at, nullptr);
}

std::shared_ptr<const TermWidener::PreparedGraph> TermWidener::prepare_whole(
    Database& db, const std::atomic<bool>* cancel, const HeldCounts* at, term_graph::BaseImage* base) {
  const Stopwatch elapsed;
  // The index builds that ran just before leave much freed memory behind.
  malloc_trim(0);
  std::vector<std::string> texts = read_chunk_texts(db, base);
  if (texts.empty()) return nullptr;
  // Reading every text filled the connection's page cache; the counts
  // need that room more, and the pages are cheap to read again.
  db.exec("PRAGMA shrink_memory");
  console_write("    Building co-occurrence graph...");

  term_graph::CountOptions options;
  options.threads = term_graph::build_threads();
  options.min_windows = MIN_COOCCUR;
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  options.pairs_per_pass = term_graph::pairs_per_pass(bytes);
  options.cancel = cancel;
  if (base != nullptr) options.every_pair = [base](const term_graph::PairTable& pairs) { base->add_partition(pairs); };
  term_graph::Counts counts = term_graph::count_windows(texts, index_.tokenize, options);
  if (counts.total_windows == 0) return nullptr;
  if (at != nullptr && at->total_windows > 0) counts.total_windows = at->total_windows;
  if (at != nullptr) {
    for (const auto& [token, windows] : at->term_windows) {
      const auto found = std::lower_bound(counts.vocabulary.begin(), counts.vocabulary.end(), token);
      if (found != counts.vocabulary.end() && *found == token)
        counts.term_windows[static_cast<std::size_t>(found - counts.vocabulary.begin())] = windows;
    }
  }
  Statement stored = db.prepare("SELECT text FROM chunks");
  // With its counts kept, the graph is held too: the first change after it
  // is then a held update, not a whole derivation.
  term_graph::Graph graph =
      term_graph::build_graph(term_graph::CountsSource{counts}, term_graph::text_reader(stored), index_.tokenize,
                              base != nullptr ? term_graph::HELD_NEIGHBORS : NEIGHBORS_STORED);
  const bool kept = base != nullptr && base->finish(counts, [&](term_graph::SavedWriter& out) {
    term_graph::save_held(out, graph, counts);
  });
  if (base != nullptr && !kept) console_error("  [GRAPH] Could not keep the term graph's counts: " + base->error());
  auto prepared = std::make_shared<PreparedGraph>(std::move(counts.vocabulary), std::move(graph));
  prepared->elapsed = elapsed;
  if (kept) prepared->generation = base_generation_ = ++held_generation_;
  return prepared;
}

void TermWidener::write_graph(const PreparedGraph& prepared, bool merge) {
  if (prepared.held) throw std::logic_error("term graph: a held update is written in place");
  {
    std::unique_lock graph_lock(graph_mutex_);
    Transaction tx(db_);
    term_graph::write_whole_graph(db_, prepared.vocabulary, prepared.graph, merge);
    tx.commit();
  }
  ready_.store(true, std::memory_order_release);
  term_graph::print_done(prepared);
}

}  // namespace zirn
