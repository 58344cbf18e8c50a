#pragma once
// The term graph held between exact builds. Every change moves W, and so
// every stored pmi and the edges at pmi 0. A held graph keeps W where its
// last exact build had it, and the windows of a token where the last update
// that took them up left them (see TermWidener::KeptPrecision): a change
// then moves only the pmi of pairs with a token it took up (or whose own
// windows it moved), and rewrites only the kept lists those reach. The
// result is a whole build's graph at the held counts, bit for bit. Internal
// to the term widener.
//
// Not thread-safe: the widener's tally lock serialises every call on one
// HeldGraph.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/sqlite.h"
#include "ranking/term_graph_saved.h"
#include "ranking/term_graph_derive.h"
#include "ranking/term_graph_rows.h"
#include "ranking/term_graph_tally.h"

namespace zirn::term_graph {

// Rows a held update changes, by rank in key order; hubs are rewritten whole.
struct HeldRows {
  std::vector<EdgeRow> removed;
  std::vector<EdgeRow> updated;
  std::vector<EdgeRow> added;
  std::vector<Hub> hubs;
  SomeNames names;  // the tokens they name
  std::size_t terms = 0;
  std::size_t edges = 0;
};

// The graph just derived from `source` (HELD_NEIGHBORS neighbours a term),
// held in the tally's ids, at the source's counts.
std::unique_ptr<HeldGraph> hold(const TallySource& source, const Graph& graph);

// What HeldGraph::save writes of hold()'s graph, for a graph just derived
// (HELD_NEIGHBORS neighbours a term) from a whole count, whose ranks are
// the ids of the tally it loads as (Tally::load_base): written as it is
// made, without holding it.
void save_held(SavedWriter& out, const Graph& graph, const Counts& counts);

// A change the tally has just taken (Tally::apply).
struct HeldChange {
  std::vector<DocChange> changes;    // as applied; freed once their tokens are known
  std::vector<PairMove> pair_moves;  // every pair whose windows they moved (sorted here, in place)
};

struct HeldUpdate {
  HeldRows rows;
  std::vector<TokenId> id_of;  // by rank: the tally's ids
};

// Moves `held` by `change`, already applied to `tally`: takes up the
// windows of the tokens that moved past 1/HELD_DRIFT, derives again the hub
// candidates and the lists the change reaches (hub ties are settled by
// reading the texts of "chunks" through `db`, in storage order), and
// returns the rows that change. Prints the start of the progress line.
// REQUIRES: `held` was derived from `tally` before the change, and W moved
// by at most 1/HELD_DRIFT since. Throws what the tokenizer and `db` throw;
// `held` is then part-way moved: only dropping it is safe.
HeldUpdate update_held(HeldGraph& held, const Tally& tally, HeldChange change, Database& db,
                       const Tokenizer& tokenize);

// Writes a held update's rows. Rows whose place is known are found by it
// (no search of the key's index), and by key when it is not, or no longer
// holds them. Returns the rows found by key; `places` learns the added
// rows'. REQUIRES: a transaction open on `db`, which holds the held graph's
// rows.
std::size_t write_held_rows(Database& db, const HeldRows& rows, RowPlaces* places);

}  // namespace zirn::term_graph
