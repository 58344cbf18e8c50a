// The term graph's rows in corpus.db: edges and hubs written, tables found.
#include "ranking/term_graph_rows.h"

#include <algorithm>
#include <array>
#include <optional>

namespace zirn::term_graph {
namespace {

// A full batch binds 64 × 3 = 192 parameters in one statement.
constexpr std::size_t ROWS_PER_INSERT = 64;

// Many rows per statement: the per-statement overhead dominates otherwise.
// `Names`: a Vocabulary or SomeNames.
template <typename Names>
class EdgeWriter {
 public:
  // full_ is prepared once, for 64-row batches. A shorter final batch gets its own statement in
  // flush().
  EdgeWriter(Database& db, const Names& vocabulary, std::string_view table)
      : db_(db), vocabulary_(vocabulary), table_(table), full_(db.prepare(insert_sql(ROWS_PER_INSERT))) {}

  // flush() runs as soon as rows_ is full, so pending_ never goes past ROWS_PER_INSERT and the
  // index stays in range.
  void add(const EdgeRow& row) {
    rows_[pending_++] = row;
    if (pending_ == ROWS_PER_INSERT) flush();
  }

  void flush() {
    if (pending_ == 0) return;
    // A partial batch needs a statement with exactly pending_ tuples, so one is prepared for that
    // flush alone. In practice this is only the last flush of a write.
    std::optional<Statement> tail;
    if (pending_ < ROWS_PER_INSERT) tail.emplace(db_.prepare(insert_sql(pending_)));
    Statement& insert = tail ? *tail : full_;
    for (std::size_t idx = 0; idx < pending_; ++idx) {
      // Parameters are 1-based and row idx takes three slots in a row. Example: idx 2 binds 7, 8
      // and 9.
      const int first = static_cast<int>(idx * 3);
      insert.bind(first + 1, vocabulary_[rows_[idx].term])
          .bind(first + 2, vocabulary_[rows_[idx].neighbor])
          .bind(first + 3, rows_[idx].pmi);
    }
    insert.run();
    // reset() lets full_ be bound again for the next batch.
    insert.reset();
    pending_ = 0;
  }

 private:
  // Example: count 3 gives "... VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)".
  std::string insert_sql(std::size_t count) const {
    std::string sql = "INSERT OR REPLACE INTO " + table_ + " (term1, term2, pmi) VALUES (?, ?, ?)";
    for (std::size_t idx = 1; idx < count; ++idx) sql += ", (?, ?, ?)";
    return sql;
  }

  Database& db_;
  const Names& vocabulary_;
  std::string table_;
  Statement full_;
  std::array<EdgeRow, ROWS_PER_INSERT> rows_{};
  std::size_t pending_ = 0;
};

}  // namespace

// Each term writes at most the first STORED entries of its list, re-sorted by neighbour id so rows
// go in key order. rows is checked only before a term starts, so the term that crosses max_rows is
// written whole. Example: max_rows 100, 98 rows so far and a term with 5 stored gives 103 rows,
// and the next term is returned.
TokenId write_edges(Database& db, const Vocabulary& vocabulary, const Graph& graph, std::string_view table, TokenId term,
                    std::size_t max_rows) {
  EdgeWriter writer(db, vocabulary, table);
  std::vector<Neighbor> stored;
  std::size_t rows = 0;
  for (; term < graph.degree.size() && rows < max_rows; ++term) {
    const std::span<const Neighbor> list = graph.neighbors(term);
    const std::size_t count = std::min(STORED, list.size());
    stored.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(stored.begin(), stored.end(), [](const Neighbor& x, const Neighbor& y) { return x.term < y.term; });
    for (const Neighbor& neighbor : stored) writer.add({term, neighbor.term, neighbor.pmi});
    rows += count;
  }
  // The writer may still hold up to 63 rows, and they would be lost without this flush.
  writer.flush();
  return term;
}

template <typename Names>
void write_hubs(Database& db, const Names& vocabulary, const std::vector<Hub>& hubs, std::string_view table) {
  // An empty list prepares no statement.
  if (hubs.empty()) return;
  Statement insert_hub =
      db.prepare("INSERT OR REPLACE INTO " + std::string(table) + " (term, degree, diversity) VALUES (?, ?, ?)");
  for (const Hub& hub : hubs) {
    insert_hub.bind(1, vocabulary[hub.term])
        .bind(2, static_cast<std::int64_t>(hub.degree))
        .bind(3, hub.diversity);
    insert_hub.run();
    insert_hub.reset();
  }
}

template <typename Names>
void insert_rows(Database& db, const Names& vocabulary, const std::vector<EdgeRow>& rows, RowPlaces* places) {
  // With places, each row needs its own statement, because last_insert_rowid() reports only the
  // row just inserted. Without places, rows are batched.
  if (places == nullptr) {
    EdgeWriter writer(db, vocabulary, "cooccurrence");
    for (const EdgeRow& row : rows) writer.add(row);
    writer.flush();
    return;
  }
  Statement insert = db.prepare("INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)");
  for (const EdgeRow& row : rows) {
    insert.bind_static(1, vocabulary[row.term]).bind_static(2, vocabulary[row.neighbor]).bind(3, row.pmi).run();
    insert.reset();
    learn_row(places, row, db.last_insert_rowid());
  }
}

void write_whole_graph(Database& db, const Vocabulary& vocabulary, const Graph& graph, bool merge) {
  // With merge, old rows stay unless INSERT OR REPLACE overwrites their key. Hubs are cleared
  // either way.
  if (!merge) db.exec("DELETE FROM cooccurrence");
  write_edges(db, vocabulary, graph, "cooccurrence", 0, SIZE_MAX);
  db.exec("DELETE FROM hub_terms");
  write_hubs(db, vocabulary, graph.hubs, "hub_terms");
}

// step() is true only when sqlite_master holds a matching row.
bool has_index(Database& db, std::string_view table, std::string_view index) {
  Statement st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?");
  st.bind(1, std::string(table)).bind(2, std::string(index));
  return st.step();
}

bool has_table(Database& db, std::string_view table) {
  Statement st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, std::string(table));
  return st.step();
}

// The templates are defined only in this file, so these two Names types are the only ones that
// link.
template void write_hubs(Database&, const Vocabulary&, const std::vector<Hub>&, std::string_view);
template void write_hubs(Database&, const SomeNames&, const std::vector<Hub>&, std::string_view);
template void insert_rows(Database&, const Vocabulary&, const std::vector<EdgeRow>&, RowPlaces*);
template void insert_rows(Database&, const SomeNames&, const std::vector<EdgeRow>&, RowPlaces*);

}  // namespace zirn::term_graph
