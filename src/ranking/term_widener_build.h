#pragma once
// What the term widener's ways of building and writing its graph share: the
// graph a build prepares (a whole graph, or a held update's rows), how many
// threads a count runs on and how many pairs it counts at once, and the
// line that ends a build's progress line. Internal to the term widener; the
// contracts of the builds and writes are in term_widener.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "ranking/term_graph_derive.h"
#include "ranking/term_graph_held.h"
#include "ranking/term_graph_rows.h"
#include "ranking/term_widener.h"

namespace zirn {

// Immutable once prepared; any thread may read it.
class TermWidener::PreparedGraph {
 public:
  PreparedGraph(term_graph::Vocabulary vocabulary, term_graph::Graph graph)
      : vocabulary(std::move(vocabulary)), graph(std::move(graph)) {}
  explicit PreparedGraph(term_graph::HeldRows rows) : held(std::move(rows)) {}
  Stopwatch elapsed;  // since the build began
  term_graph::Vocabulary vocabulary;  // by rank
  term_graph::Graph graph;
  // A held update: the rows it changes, in place of a whole graph.
  std::optional<term_graph::HeldRows> held;
  std::uint64_t generation = 0;            // of the held graph it leaves, 0 for none
  std::vector<term_graph::TokenId> id_of;  // by rank: the kept counts' ids, when derived from them
  std::size_t terms() const { return held ? held->terms : graph.terms.size(); }
  std::size_t edges() const { return held ? held->edges : graph.edges; }
  std::size_t hubs() const { return held ? held->hubs.size() : graph.hubs.size(); }
};

namespace term_graph {

// The cores this process may run on (its affinity mask), at most 8.
unsigned build_threads();

// Distinct pairs a count of texts of `text_bytes` counts at once (see
// CountOptions::pairs_per_pass).
std::size_t pairs_per_pass(std::size_t text_bytes);

// Ends the progress line a build began: its time and what it holds.
void print_done(const TermWidener::PreparedGraph& prepared);

}  // namespace term_graph
}  // namespace zirn
