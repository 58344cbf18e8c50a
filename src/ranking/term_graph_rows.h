#pragma once
// The term graph's rows in corpus.db: "cooccurrence" (term1, term2, pmi:
// each term's NEIGHBORS_STORED best neighbours) and "hub_terms" (term,
// degree, diversity), and the writes every way of storing a graph shares.
// Internal to the term widener.
//
// REQUIRES of every write here: the caller serialises writes on `db` (the
// widener's write lock or turn). Throws SqliteError.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "ranking/term_graph_derive.h"
#include "ranking/term_widener.h"

namespace zirn::term_graph {

// Tokens by rank.
using Vocabulary = std::vector<std::string>;

// The names of some tokens, by rank, without a string for every token.
class SomeNames {
 public:
  explicit SomeNames(std::size_t vocabulary = 0) : at_(vocabulary, NONE) {}
  void add(TokenId rank, const std::string& name) {
    if (at_[rank] != NONE) return;
    at_[rank] = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
  }
  // REQUIRES: add(rank, ...) was called.
  const std::string& operator[](TokenId rank) const { return names_[at_[rank]]; }

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  std::vector<std::uint32_t> at_;
  std::vector<std::string> names_;
};

// One row of "cooccurrence", by rank.
struct EdgeRow {
  TokenId term;
  TokenId neighbor;
  double pmi;
  std::uint32_t place = 0;  // the neighbour's place in the term's list
  std::uint32_t rowid = 0;  // its row in the table, 0: not known
};

// Where the graph's kept rows are stored, learned as they are written or
// read, for a held graph's next update.
struct RowPlace {
  TokenId term;         // by rank
  std::uint32_t place;  // in its list
  std::uint32_t rowid;
};
using RowPlaces = std::vector<RowPlace>;

// Notes `row` at `rowid` in `places` (when given and the rowid fits).
inline void learn_row(RowPlaces* places, const EdgeRow& row, std::int64_t rowid) {
  if (places != nullptr && rowid > 0 && rowid <= UINT32_MAX)
    places->push_back({row.term, row.place, static_cast<std::uint32_t>(rowid)});
}

// Writes the edges of the terms from `term` on into `table`, stopping after
// the term that reaches `max_rows` rows; returns the term to go on from
// (graph.degree.size() when all are written). Rows go in key order (term ids
// are ranks of the sorted vocabulary): far less B-tree shuffling.
TokenId write_edges(Database& db, const Vocabulary& vocabulary, const Graph& graph, std::string_view table,
                    TokenId term, std::size_t max_rows);

// Inserts `hubs` into `table` in their order (the bridge reads ties in
// storage order). `Names`: Vocabulary or SomeNames.
template <typename Names>
void write_hubs(Database& db, const Names& vocabulary, const std::vector<Hub>& hubs, std::string_view table);

// Inserts `rows` into "cooccurrence"; one statement a row when `places`
// learns where they went, many rows a statement otherwise. `Names`:
// Vocabulary or SomeNames.
template <typename Names>
void insert_rows(Database& db, const Names& vocabulary, const std::vector<EdgeRow>& rows, RowPlaces* places);

// The whole graph in the tables in force: merge=false replaces every edge,
// merge=true keeps those the graph lacks; the hubs are replaced.
// REQUIRES: a transaction open on `db`.
void write_whole_graph(Database& db, const Vocabulary& vocabulary, const Graph& graph, bool merge);

// SQLite index names are global and can't be renamed: a table written in
// turns takes for its "term1" index whichever of the two the table in
// force does not hold.
constexpr std::string_view TERM1_INDEX_NAMES[2] = {TermWidener::TERM1_INDEX, TermWidener::TERM1_INDEX_ALT};

bool has_index(Database& db, std::string_view table, std::string_view index);
bool has_table(Database& db, std::string_view table);

}  // namespace zirn::term_graph
