// The term graph written in place: a change moves W, so every stored pmi
// moves; the rows are updated where they stand, and only rows entering or
// leaving a term's kept list are inserted or deleted. Widening reads order
// its ties by term, so the rows' storage order makes no difference to what
// it returns.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.h"
#include "engine/engine.h"
#include "ranking/term_graph_held.h"
#include "ranking/term_graph_rows.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_build.h"

namespace zirn {
namespace {

using term_graph::EdgeRow;
using term_graph::Graph;
using term_graph::has_table;
using term_graph::Neighbor;
using term_graph::RowPlaces;
using term_graph::TokenId;
using term_graph::Vocabulary;

// The stored edges set against the graph's, both in key order.
struct EdgeChanges {
  std::vector<std::pair<std::int64_t, double>> updated;  // rowid, new pmi
  std::vector<std::int64_t> removed;                     // rowids
  std::vector<EdgeRow> added;
};

// The graph's rows in key order: terms by rank, each term's kept
// neighbours by rank.
class GraphRows {
 public:
  explicit GraphRows(const Graph& graph) : graph_(graph) { load(); }
  bool done() const { return term_ >= graph_.degree.size(); }
  const EdgeRow& row() const { return rows_[pos_]; }
  void next() {
    if (++pos_ < rows_.size()) return;
    ++term_;
    load();
  }

 private:
  void load() {
    pos_ = 0;
    rows_.clear();
    for (; term_ < graph_.degree.size(); ++term_) {
      const std::span<const Neighbor> list = graph_.neighbors(term_);
      const std::size_t count = std::min(TermWidener::NEIGHBORS_STORED, list.size());
      for (std::size_t idx = 0; idx < count; ++idx)
        rows_.push_back({term_, list[idx].term, list[idx].pmi, static_cast<std::uint32_t>(idx)});
      if (rows_.empty()) continue;
      std::sort(rows_.begin(), rows_.end(), [](const EdgeRow& x, const EdgeRow& y) { return x.neighbor < y.neighbor; });
      return;
    }
  }
  const Graph& graph_;
  TokenId term_ = 0;
  std::vector<EdgeRow> rows_;
  std::size_t pos_ = 0;
};

// Byte order, as SQLite's default collation compares text.
int compare_key(std::string_view term1, std::string_view term2, std::string_view other1, std::string_view other2) {
  if (const int order = term1.compare(other1); order != 0) return order;
  return term2.compare(other2);
}

EdgeChanges diff_edges(Database& db, const Vocabulary& vocabulary, const Graph& graph, RowPlaces* places) {
  EdgeChanges changes;
  GraphRows wanted(graph);
  Statement stored = db.prepare("SELECT rowid, term1, term2, pmi FROM cooccurrence ORDER BY term1, term2");
  while (stored.step()) {
    const std::string term1 = stored.column_text(1);
    const std::string term2 = stored.column_text(2);
    int order = 1;  // > 0: the stored row comes after the wanted one
    while (!wanted.done()) {
      const EdgeRow& row = wanted.row();
      order = compare_key(vocabulary[row.term], vocabulary[row.neighbor], term1, term2);
      if (order >= 0) break;
      changes.added.push_back(row);
      wanted.next();
    }
    if (wanted.done() || order > 0) {
      changes.removed.push_back(stored.column_int(0));
      continue;
    }
    if (wanted.row().pmi != stored.column_double(3)) changes.updated.emplace_back(stored.column_int(0), wanted.row().pmi);
    term_graph::learn_row(places, wanted.row(), stored.column_int(0));
    wanted.next();
  }
  for (; !wanted.done(); wanted.next()) changes.added.push_back(wanted.row());
  return changes;
}

// In rowid order: each page of the table is visited once. `places` learns
// the added rows'.
void apply_edge_changes(Database& db, const Vocabulary& vocabulary, EdgeChanges& changes, RowPlaces* places) {
  std::sort(changes.removed.begin(), changes.removed.end());
  Statement remove = db.prepare("DELETE FROM cooccurrence WHERE rowid = ?");
  for (const std::int64_t rowid : changes.removed) {
    remove.bind(1, rowid).run();
    remove.reset();
  }
  std::sort(changes.updated.begin(), changes.updated.end());
  Statement update = db.prepare("UPDATE cooccurrence SET pmi = ? WHERE rowid = ?");
  for (const auto& [rowid, pmi] : changes.updated) {
    update.bind(1, pmi).bind(2, rowid).run();
    update.reset();
  }
  term_graph::insert_rows(db, vocabulary, changes.added, places);
}

// Drops what a write in turns stopped part-way left behind, and makes the
// tables again when they were dropped.
void prepare_tables(Database& db) {
  for (const char* leftover : {"cooccurrence_next", "hub_terms_next", "cooccurrence_old", "hub_terms_old"}) {
    if (has_table(db, leftover)) db.exec(std::string("DROP TABLE ") + leftover);
  }
  if (!has_table(db, "cooccurrence")) {
    db.exec(
        "CREATE TABLE cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
        "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
    db.exec("CREATE INDEX " + std::string(term_graph::TERM1_INDEX_NAMES[0]) + " ON cooccurrence (term1)");
  }
  db.exec(
      "CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
}

}  // namespace

TermWidener::InPlaceWrite TermWidener::write_graph_in_place(const PreparedGraph& prepared, const WriteTurn& turn,
                                                            const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw engine::BuildCancelled();
  const term_graph::Vocabulary& vocabulary = prepared.vocabulary;
  const term_graph::Graph& graph = prepared.graph;
  InPlaceWrite written;
  // Where the rows went, for the held graph's next update.
  term_graph::RowPlaces places;
  term_graph::RowPlaces* learned = prepared.id_of.empty() ? nullptr : &places;
  turn([&](Database& db) {
    // For readers on the shared connection; taken inside the turn, as the
    // writers' lock comes before it everywhere.
    std::unique_lock graph_lock(graph_mutex_);
    Transaction tx(db);
    prepare_tables(db);
    places.clear();
    if (prepared.held) {
      const term_graph::HeldRows& rows = *prepared.held;
      written = {rows.updated.size(), rows.removed.size(), rows.added.size()};
      written.by_key = term_graph::write_held_rows(db, rows, learned);
    } else {
      if (!db.prepare("SELECT 1 FROM cooccurrence LIMIT 1").step()) {
        // A first graph: written as it stands, without a copy of its rows.
        term_graph::write_edges(db, vocabulary, graph, "cooccurrence", 0, SIZE_MAX);
        written = {0, 0, graph.edges};
      } else {
        if (learned != nullptr) places.reserve(graph.edges);
        EdgeChanges changes = diff_edges(db, vocabulary, graph, learned);
        written = {changes.updated.size(), changes.removed.size(), changes.added.size()};
        apply_edge_changes(db, vocabulary, changes, learned);
      }
      db.exec("DELETE FROM hub_terms");
      term_graph::write_hubs(db, vocabulary, graph.hubs, "hub_terms");
    }
    tx.commit();
  });
  {
    // The tables now hold the graph the next held update starts from.
    std::lock_guard lock(tally_mutex_);
    if (prepared.generation != 0 && prepared.generation == base_generation_) base_written_ = true;
    if (held_ && prepared.generation != 0 && held_->generation == prepared.generation) {
      held_->written = true;
      for (const term_graph::RowPlace& known : places)
        held_->rowid[std::size_t{prepared.id_of[known.term]} * term_graph::SLOTS + known.place] = known.rowid;
    }
  }
  ready_.store(true, std::memory_order_release);
  term_graph::print_done(prepared);
  return written;
}

void TermWidener::settle_schema(Database& db) {
  prepare_tables(db);
  create_schema(db);
}

}  // namespace zirn
