// The term graph written in turns: a new graph goes into "cooccurrence_next"
// and "hub_terms_next", which replace the tables in force in one short last
// transaction; the replaced tables are emptied and dropped in turns after
// it. A crash at any point leaves the previous graph (or, once swapped, the
// new one) in force; the leftovers are dropped by the next write.
#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/sqlite.h"
#include "engine/engine.h"
#include "ranking/term_graph_rows.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_build.h"

namespace zirn {
namespace {

using term_graph::has_index;
using term_graph::has_table;
using term_graph::TERM1_INDEX_NAMES;

// REQUIRES: a transaction open on `db`.
void create_next_tables(Database& db) {
  for (const char* leftover : {"cooccurrence_next", "hub_terms_next", "cooccurrence_old", "hub_terms_old"})
    db.exec(std::string("DROP TABLE IF EXISTS ") + leftover);
  const std::string_view index_name =
      has_index(db, "cooccurrence", TERM1_INDEX_NAMES[1]) ? TERM1_INDEX_NAMES[0] : TERM1_INDEX_NAMES[1];
  db.exec(
      "CREATE TABLE cooccurrence_next (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
      "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
  db.exec("CREATE INDEX " + std::string(index_name) + " ON cooccurrence_next (term1)");
  db.exec(
      "CREATE TABLE hub_terms_next (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
}

// Copies the rows of "cooccurrence" with rowids in (after, ...] that the new
// graph lacks, at most `max_rows` of them; returns the last rowid copied,
// nullopt when none was left.
std::optional<std::int64_t> copy_old_edges(Database& db, std::int64_t after, std::size_t max_rows) {
  if (!has_table(db, "cooccurrence")) return std::nullopt;
  Statement last = db.prepare("SELECT max(rowid) FROM (SELECT rowid FROM cooccurrence WHERE rowid > ? "
                              "ORDER BY rowid LIMIT ?)");
  last.bind(1, after).bind(2, static_cast<std::int64_t>(max_rows));
  if (!last.step() || last.is_null(0)) return std::nullopt;
  const std::int64_t upto = last.column_int(0);
  db.prepare("INSERT OR IGNORE INTO cooccurrence_next (term1, term2, pmi) "
             "SELECT term1, term2, pmi FROM cooccurrence WHERE rowid > ? AND rowid <= ? ORDER BY rowid")
      .bind(1, after)
      .bind(2, upto)
      .run();
  return upto;
}

// REQUIRES: a transaction open on `db`.
void swap_in_next_tables(Database& db) {
  for (const std::string table : {"cooccurrence", "hub_terms"}) {
    if (has_table(db, table)) db.exec("ALTER TABLE " + table + " RENAME TO " + table + "_old");
    db.exec("ALTER TABLE " + table + "_next RENAME TO " + table);
  }
}

// Deletes up to `max_rows` rows of the replaced graph; false once it is empty
// and dropped.
bool drop_old_tables(Database& db, std::size_t max_rows) {
  if (has_table(db, "cooccurrence_old")) {
    Statement remove = db.prepare(
        "DELETE FROM cooccurrence_old WHERE rowid IN (SELECT rowid FROM cooccurrence_old ORDER BY rowid LIMIT ?)");
    remove.bind(1, static_cast<std::int64_t>(max_rows)).run();
    if (db.changes() > 0) return true;
  }
  db.exec("DROP TABLE IF EXISTS cooccurrence_old");
  db.exec("DROP TABLE IF EXISTS hub_terms_old");
  return false;
}

}  // namespace

void TermWidener::write_graph_in_turns(const PreparedGraph& prepared, bool merge, const WriteTurn& turn,
                                       const std::atomic<bool>* cancel, std::size_t rows_per_turn) {
  if (prepared.held) throw std::logic_error("term graph: a held update is written in place");
  const term_graph::Vocabulary& vocabulary = prepared.vocabulary;
  const term_graph::Graph& graph = prepared.graph;
  rows_per_turn = std::max<std::size_t>(rows_per_turn, 1);
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  auto in_transaction = [&turn, &cancelled](const std::function<void(Database&)>& step) {
    if (cancelled()) throw engine::BuildCancelled();
    turn([&step](Database& db) {
      Transaction tx(db);
      step(db);
      tx.commit();
    });
  };
  in_transaction(create_next_tables);
  for (term_graph::TokenId term = 0; term < graph.degree.size();) {
    in_transaction(
        [&](Database& db) { term = term_graph::write_edges(db, vocabulary, graph, "cooccurrence_next", term, rows_per_turn); });
  }
  // Merging keeps the old edges the new graph lacks: copied after the new
  // ones, which they never replace.
  std::optional<std::int64_t> copied = 0;
  while (merge && copied) {
    in_transaction([&](Database& db) { copied = copy_old_edges(db, *copied, rows_per_turn); });
  }
  in_transaction([&](Database& db) { term_graph::write_hubs(db, vocabulary, graph.hubs, "hub_terms_next"); });
  turn([this](Database& db) {
    // For readers on the shared connection; taken inside the turn, as the
    // writers' lock comes before it everywhere.
    std::unique_lock graph_lock(graph_mutex_);
    Transaction tx(db);
    swap_in_next_tables(db);
    tx.commit();
  });
  ready_.store(true, std::memory_order_release);
  bool old_rows_left = true;
  while (old_rows_left && !cancelled()) {  // cancelled: the next write drops what is left
    in_transaction([&](Database& db) { old_rows_left = drop_old_tables(db, rows_per_turn); });
  }
  term_graph::print_done(prepared);
}

}  // namespace zirn
