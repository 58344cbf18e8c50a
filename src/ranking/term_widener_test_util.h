#pragma once
// Test helpers for the term widener: a corpus.db in a temp folder with a
// chunks table, and a whitespace tokenizer standing in for the core index.

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/files.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "ranking/term_widener.h"

namespace zirn::widener_test {

inline WidenerIndexView whitespace_index(std::set<std::string> stop = {"the", "a", "of"}) {
  WidenerIndexView view;
  view.tokenize = [](std::string_view text) { return split_whitespace(to_lower(text)); };
  view.is_stop = [stop = std::move(stop)](std::string_view token) { return stop.contains(std::string(token)); };
  return view;
}

// A graph's stored rows, the pmi and diversity as their bits: edges in key
// order (rows updated in place don't keep a build's storage order), hubs in
// storage order (the bridge reads ties among hubs in it).
struct StoredGraph {
  std::vector<std::string> edges;
  std::vector<std::string> hubs;
  bool operator==(const StoredGraph&) const = default;
};

inline std::string bits_of(double value) { return std::to_string(std::bit_cast<std::uint64_t>(value)); }

inline StoredGraph stored_graph(Database& db) {
  StoredGraph out;
  Statement edges = db.prepare("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2");
  while (edges.step())
    out.edges.push_back(edges.column_text(0) + " " + edges.column_text(1) + " " + bits_of(edges.column_double(2)));
  Statement hubs = db.prepare("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid");
  while (hubs.step())
    out.hubs.push_back(hubs.column_text(0) + " " + std::to_string(hubs.column_int(1)) + " " +
                       bits_of(hubs.column_double(2)));
  return out;
}

// Every term of the graph widened alone (as a rare token) and bridged.
inline std::vector<std::string> widenings(Database& db, TermWidener& widener) {
  std::vector<std::string> out;
  Statement terms = db.prepare("SELECT term1 FROM cooccurrence UNION SELECT term2 FROM cooccurrence ORDER BY 1");
  const TermWidener::DocFreqFn rare = [](std::string_view) { return std::size_t{0}; };
  while (terms.step()) {
    const std::string term = terms.column_text(0);
    std::string bridged;
    for (const std::string& other : widener._hub_bridge(term)) bridged += " " + other;
    out.push_back(widener.expand(term, rare) + " |" + bridged);
  }
  return out;
}

// Words with a skew: a few common ones (hubs, many ties of degree) and a
// long tail.
inline std::string skewed_text(std::mt19937& random, int words) {
  std::string text;
  for (int idx = 0; idx < words; ++idx) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    text += "w" + std::to_string(static_cast<int>(u * u * 900)) + " ";
  }
  return text;
}

struct CorpusDb {
  TempDir dir{"zirn-widener-"};
  Database db{dir.path() / "corpus.db"};

  CorpusDb() {
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)");
  }
  // The chunks changed as the corpus keeper changes them, each change handed
  // to `widener` as the keeper hands it (with the text it replaces). INSERT
  // OR REPLACE: a replaced row moves to the end of the table, as the keeper's do.
  std::map<std::string, std::string> texts;
  void put(TermWidener& widener, const std::string& doc_id, const std::string& text) {
    db.prepare("INSERT OR REPLACE INTO chunks (doc_id, title, text) VALUES (?, '', ?)")
        .bind(1, doc_id)
        .bind(2, text)
        .run();
    std::optional<std::string> old;
    if (texts.contains(doc_id)) old = texts[doc_id];
    texts[doc_id] = text;
    widener.record_changes({{doc_id, old, text}});
  }
  void remove(TermWidener& widener, const std::string& doc_id) {
    db.prepare("DELETE FROM chunks WHERE doc_id = ?").bind(1, doc_id).run();
    std::optional<std::string> old;
    if (texts.contains(doc_id)) old = texts[doc_id];
    texts.erase(doc_id);
    widener.record_changes({{doc_id, old, std::nullopt}});
  }

  void set_chunks(const std::vector<std::string>& chunk_texts) {
    Transaction tx(db);
    db.exec("DELETE FROM chunks");
    Statement insert = db.prepare("INSERT INTO chunks (doc_id, title, text) VALUES (?, '', ?)");
    for (std::size_t idx = 0; idx < chunk_texts.size(); ++idx) {
      insert.bind(1, "c" + std::to_string(idx)).bind(2, chunk_texts[idx]).run();
      insert.reset();
    }
    tx.commit();
  }
  using Edge = std::tuple<std::string, std::string, double>;
  std::vector<Edge> edges() {
    std::vector<Edge> rows;
    Statement select = db.prepare("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2");
    while (select.step()) rows.emplace_back(select.column_text(0), select.column_text(1), select.column_double(2));
    return rows;
  }
  using HubRow = std::tuple<std::string, std::int64_t, double>;
  std::vector<HubRow> hubs() {
    std::vector<HubRow> rows;
    Statement select = db.prepare("SELECT term, degree, diversity FROM hub_terms ORDER BY term");
    while (select.step()) rows.emplace_back(select.column_text(0), select.column_int(1), select.column_double(2));
    return rows;
  }
  void add_edge(const std::string& a, const std::string& b, double pmi) {
    db.prepare("INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)")
        .bind(1, a).bind(2, b).bind(3, pmi).run();
  }
  void add_hub(const std::string& term, int degree, double diversity) {
    db.prepare("INSERT OR REPLACE INTO hub_terms (term, degree, diversity) VALUES (?, ?, ?)")
        .bind(1, term).bind(2, degree).bind(3, diversity).run();
  }
};

}  // namespace zirn::widener_test
