// Term graph build: count in memory, then write the whole graph at once.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <thread>

#include "common/clock.h"
#include "common/console.h"
#include "common/pyfmt.h"
#include "common/sqlite.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_counts.h"

namespace zirn {
namespace {

using term_graph::Counts;
using term_graph::TokenId;

constexpr unsigned MAX_BUILD_THREADS = 8;
constexpr std::size_t ROWS_PER_INSERT = 64;

struct Neighbor {
  double pmi;
  TokenId term;
};

struct Hub {
  TokenId term;
  std::size_t degree;
  double diversity;
};

// Where a term first took part in a kept pair: the pair's first window, the
// pair itself, and whether the term was its smaller token (which counts first).
struct FirstSeen {
  std::uint32_t window = UINT32_MAX;
  TokenId smaller = 0;
  TokenId larger = 0;
  std::uint8_t side = 0;
  auto tie() const { return std::tie(window, smaller, larger, side); }
};

// The graph of one build. Neighbour lists are stored end to end; each list
// is ordered best first for its first DIVERSITY_NEIGHBORS entries (all that
// is ever read in order), and holds the term's every neighbour.
struct Graph {
  std::vector<TokenId> terms;             // order of first kept pair
  std::vector<std::uint64_t> list_begin;  // by term id; list_begin[id + 1] ends it
  std::vector<Neighbor> entries;
  std::vector<std::tuple<TokenId, TokenId, double>> edge_rows;
  std::vector<Hub> hubs;

  std::span<const Neighbor> neighbors(TokenId term) const {
    return {entries.data() + list_begin[term], entries.data() + list_begin[term + 1]};
  }
};

std::vector<std::string> read_chunk_texts(Database& db) {
  std::vector<std::string> texts;
  Statement rows = db.prepare("SELECT text FROM chunks");
  while (rows.step()) texts.push_back(rows.column_text(0));
  return texts;
}

// Calls `visit(smaller, larger, slot, ratio)` for every pair sharing at
// least MIN_COOCCUR windows with a positive PMI (= log(ratio)), in table order.
template <typename Visit>
void for_each_kept_pair(const Counts& counts, Visit&& visit) {
  const auto windows = static_cast<double>(counts.total_windows);
  for (const term_graph::PairTable& table : counts.partitions) {
    for (const term_graph::PairTable::Slot& slot : table.slots()) {
      if (slot.key == 0 || slot.count < TermWidener::MIN_COOCCUR) continue;
      const TokenId a = term_graph::key_first(slot.key);
      const TokenId b = term_graph::key_second(slot.key);
      const double p_ab = static_cast<double>(slot.count) / windows;
      const double p_a = static_cast<double>(counts.term_windows[a]) / windows;
      const double p_b = static_cast<double>(counts.term_windows[b]) / windows;
      const double ratio = p_ab / (p_a * p_b);
      if (ratio > 1.0) visit(a, b, slot, ratio);  // log(ratio) > 0 exactly when ratio > 1
    }
  }
}

bool ranks_before(const Neighbor& x, const Neighbor& y) {
  if (x.pmi != y.pmi) return x.pmi > y.pmi;
  return x.term > y.term;
}

// Degrees, the order in which terms first took part in a kept pair (pairs
// were counted window by window, each window's pairs in token order), and
// the neighbour lists.
void collect_neighbors(const Counts& counts, Graph& graph) {
  const std::size_t vocabulary = counts.vocabulary.size();
  std::vector<std::uint64_t> degree(vocabulary + 1, 0);
  std::vector<FirstSeen> first(vocabulary);
  for_each_kept_pair(counts, [&](TokenId a, TokenId b, const auto& slot, double) {
    ++degree[a];
    ++degree[b];
    const FirstSeen seen_a{slot.first_window, a, b, 0};
    const FirstSeen seen_b{slot.first_window, a, b, 1};
    if (seen_a.tie() < first[a].tie()) first[a] = seen_a;
    if (seen_b.tie() < first[b].tie()) first[b] = seen_b;
  });
  for (TokenId id = 0; id < vocabulary; ++id) {
    if (degree[id] > 0) graph.terms.push_back(id);
  }
  std::sort(graph.terms.begin(), graph.terms.end(),
            [&](TokenId x, TokenId y) { return first[x].tie() < first[y].tie(); });

  graph.list_begin.assign(vocabulary + 1, 0);
  for (std::size_t id = 0; id < vocabulary; ++id) graph.list_begin[id + 1] = graph.list_begin[id] + degree[id];
  graph.entries.resize(graph.list_begin[vocabulary]);
  std::vector<std::uint64_t> fill(graph.list_begin.begin(), graph.list_begin.end() - 1);
  for_each_kept_pair(counts, [&](TokenId a, TokenId b, const auto&, double ratio) {
    const double pmi = std::log(ratio);
    graph.entries[fill[a]++] = {pmi, b};
    graph.entries[fill[b]++] = {pmi, a};
  });
  for (const TokenId term : graph.terms) {
    auto begin = graph.entries.begin() + static_cast<std::ptrdiff_t>(graph.list_begin[term]);
    auto end = graph.entries.begin() + static_cast<std::ptrdiff_t>(graph.list_begin[term + 1]);
    const auto ordered = std::min<std::ptrdiff_t>(end - begin, TermWidener::DIVERSITY_NEIGHBORS);
    std::partial_sort(begin, begin + ordered, end, ranks_before);
  }
}

void collect_edge_rows(Graph& graph) {
  for (const TokenId term : graph.terms) {
    const std::span<const Neighbor> list = graph.neighbors(term);
    const std::size_t stored = std::min(TermWidener::NEIGHBORS_STORED, list.size());
    for (std::size_t idx = 0; idx < stored; ++idx) graph.edge_rows.emplace_back(term, list[idx].term, list[idx].pmi);
  }
}

double diversity_of(const Counts& counts, std::span<const Neighbor> list) {
  const std::size_t examined = std::min(TermWidener::DIVERSITY_NEIGHBORS, list.size());
  std::size_t pairs_checked = 0;
  std::size_t disconnected = 0;
  for (std::size_t i = 0; i < examined; ++i) {
    for (std::size_t j = i + 1; j < examined; ++j) {
      ++pairs_checked;
      if (counts.pair_windows(list[i].term, list[j].term) < TermWidener::MIN_COOCCUR) ++disconnected;
    }
  }
  return static_cast<double>(disconnected) / static_cast<double>(std::max<std::size_t>(pairs_checked, 1));
}

void collect_hubs(const Counts& counts, Graph& graph) {
  std::vector<TokenId> candidates = graph.terms;
  const auto degree = [&](TokenId term) { return graph.neighbors(term).size(); };
  std::stable_sort(candidates.begin(), candidates.end(), [&](TokenId x, TokenId y) { return degree(x) > degree(y); });
  if (candidates.size() > TermWidener::HUB_CANDIDATES) candidates.resize(TermWidener::HUB_CANDIDATES);

  for (const TokenId term : candidates) {
    if (degree(term) < TermWidener::MIN_HUB_DEGREE) continue;
    const double diversity = diversity_of(counts, graph.neighbors(term));
    if (diversity > TermWidener::DIVERSITY_THRESHOLD) graph.hubs.push_back({term, degree(term), diversity});
  }
  std::stable_sort(graph.hubs.begin(), graph.hubs.end(), [](const Hub& x, const Hub& y) {
    return static_cast<double>(x.degree) * x.diversity > static_cast<double>(y.degree) * y.diversity;
  });
  if (graph.hubs.size() > TermWidener::HUBS_KEPT) graph.hubs.resize(TermWidener::HUBS_KEPT);
}

Graph build_graph(const Counts& counts) {
  Graph graph;
  collect_neighbors(counts, graph);
  collect_edge_rows(graph);
  collect_hubs(counts, graph);
  return graph;
}

// REQUIRES: a transaction open on `db`.
void write_graph(Database& db, const Counts& counts, const Graph& graph, bool merge) {
  if (!merge) db.exec("DELETE FROM cooccurrence");
  // Rows go in key order: same table, far less B-tree shuffling.
  std::vector<const std::tuple<TokenId, TokenId, double>*> rows;
  rows.reserve(graph.edge_rows.size());
  for (const auto& row : graph.edge_rows) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const auto* x, const auto* y) {
    return std::tie(std::get<0>(*x), std::get<1>(*x)) < std::tie(std::get<0>(*y), std::get<1>(*y));
  });
  // Many rows per statement: the per-statement overhead dominates otherwise.
  const auto insert_sql = [](std::size_t count) {
    std::string sql = "INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)";
    for (std::size_t idx = 1; idx < count; ++idx) sql += ", (?, ?, ?)";
    return sql;
  };
  Statement full = db.prepare(insert_sql(ROWS_PER_INSERT));
  for (std::size_t begin = 0; begin < rows.size(); begin += ROWS_PER_INSERT) {
    const std::size_t count = std::min(ROWS_PER_INSERT, rows.size() - begin);
    std::optional<Statement> tail;
    if (count < ROWS_PER_INSERT) tail.emplace(db.prepare(insert_sql(count)));
    Statement& insert = tail ? *tail : full;
    for (std::size_t idx = 0; idx < count; ++idx) {
      const auto& [term, neighbor, pmi] = *rows[begin + idx];
      const int first = static_cast<int>(idx * 3);
      insert.bind(first + 1, counts.vocabulary[term]).bind(first + 2, counts.vocabulary[neighbor]).bind(first + 3, pmi);
    }
    insert.run();
    insert.reset();
  }
  db.exec("DELETE FROM hub_terms");
  if (graph.hubs.empty()) return;
  Statement insert_hub = db.prepare("INSERT OR REPLACE INTO hub_terms (term, degree, diversity) VALUES (?, ?, ?)");
  for (const Hub& hub : graph.hubs) {
    insert_hub.bind(1, counts.vocabulary[hub.term])
        .bind(2, static_cast<std::int64_t>(hub.degree))
        .bind(3, hub.diversity);
    insert_hub.run();
    insert_hub.reset();
  }
}

// The cores this process may run on (its affinity mask), at most 8.
unsigned build_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(std::max(cores, 1)), 1u, MAX_BUILD_THREADS);
}

}  // namespace

void TermWidener::build_from_corpus(Database& db, bool merge) {
  const Stopwatch elapsed;
  std::vector<std::string> texts = read_chunk_texts(db);
  if (texts.empty()) return;
  console_write("    Building co-occurrence graph...");

  const Counts counts = term_graph::count_windows(texts, index_.tokenize, build_threads());
  if (counts.total_windows == 0) return;
  const Graph graph = build_graph(counts);
  {
    std::unique_lock graph_lock(graph_mutex_);
    Transaction tx(db_);
    write_graph(db_, counts, graph, merge);
    tx.commit();
  }
  ready_.store(true, std::memory_order_release);
  const auto terms = static_cast<long long>(graph.terms.size());
  const auto edges = static_cast<long long>(graph.edge_rows.size());
  console_line(" done (" + py_fixed(elapsed.elapsed_seconds(), 1) + "s, " + group_thousands(terms) + " terms, " +
               group_thousands(edges) + " edges, " + std::to_string(graph.hubs.size()) + " hubs)");
}

}  // namespace zirn
