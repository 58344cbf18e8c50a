// Term graph build: count in memory, then write the whole graph at once, or
// in short transactions into new tables that replace the old ones; from
// kept counts, exactly or held (only what a change moved, at a held W).
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"
#include "common/console.h"
#include "common/pyfmt.h"
#include "common/sqlite.h"
#include "engine/engine.h"
#include "ranking/term_widener.h"
#include "ranking/term_graph_tally.h"
#include "ranking/term_widener_counts.h"

namespace zirn {
namespace {

using term_graph::Counts;
using term_graph::Tally;
using term_graph::TokenId;

constexpr unsigned MAX_BUILD_THREADS = 8;
constexpr std::size_t ROWS_PER_INSERT = 64;
// Distinct pairs counted at once: bounds the count tables (~25 bytes a pair,
// ~45 with their free slots). Small tables also stay in cache: more passes
// over the tokens cost less than they save. A small corpus counts in more
// passes, so that its tables stay near a seventh of its texts' size instead
// of peaking beside its index; a large one in the fewest.
constexpr std::size_t MIN_PAIRS_PER_PASS = std::size_t{3} << 16;
constexpr std::size_t MAX_PAIRS_PER_PASS = std::size_t{3} << 18;
constexpr std::size_t TEXT_BYTES_PER_PASS_PAIR = 320;

std::size_t pairs_per_pass(std::size_t text_bytes) {
  return std::clamp(text_bytes / TEXT_BYTES_PER_PASS_PAIR, MIN_PAIRS_PER_PASS, MAX_PAIRS_PER_PASS);
}

// Neighbours stored per term, and held per term between exact builds.
constexpr std::size_t STORED = TermWidener::NEIGHBORS_STORED;
constexpr std::size_t SLOTS = term_graph::HELD_NEIGHBORS;
static_assert(SLOTS >= STORED && SLOTS <= TermWidener::DIVERSITY_NEIGHBORS);

struct Neighbor {
  double pmi;
  TokenId term;
  std::uint32_t windows = 0;  // the pair's
};

struct Hub {
  TokenId term;
  std::size_t degree;
  double diversity;
};

// Where a term first took part in an edge: the window where the pair met, the
// pair itself, and whether the term was its smaller token (which counts first).
struct FirstSeen {
  std::uint32_t window = UINT32_MAX;
  TokenId smaller = 0;
  TokenId larger = 0;
  std::uint8_t side = 0;
  auto tie() const { return std::tie(window, smaller, larger, side); }
};

// The graph of one build. Each term keeps only the neighbours ever read in
// order, best first: NEIGHBORS_STORED of them, or DIVERSITY_NEIGHBORS for
// the hub candidates; its degree counts them all.
struct Graph {
  std::vector<TokenId> terms;             // with an edge, by rank
  std::vector<TokenId> candidates;        // hub candidates, by degree, then rank (see collect_candidates)
  std::size_t pool = 0;                   // places among them
  std::vector<std::uint32_t> degree;      // by term id
  std::vector<std::uint64_t> list_begin;  // by term id; list_begin[id + 1] ends it
  std::vector<Neighbor> entries;
  std::vector<Hub> hubs;
  std::size_t edges = 0;                  // rows written to "cooccurrence"

  std::span<const Neighbor> neighbors(TokenId term) const {
    return {entries.data() + list_begin[term], entries.data() + list_begin[term + 1]};
  }
};

// The stored texts one by one, in the order `texts` (a SELECT of them) reads.
TermWidener::NextText text_reader(Statement& texts) {
  return [&texts](std::string& text) {
    if (!texts.step()) return false;
    text = texts.column_text(0);
    return true;
  };
}

std::vector<std::string> read_chunk_texts(Database& db) {
  std::vector<std::string> texts;
  Statement rows = db.prepare("SELECT text FROM chunks");
  while (rows.step()) texts.push_back(rows.column_text(0));
  return texts;
}

// The counts of a full count: token ids are ranks already.
struct CountsSource {
  const Counts& counts;
  std::size_t size() const { return counts.vocabulary.size(); }
  std::uint64_t total_windows() const { return counts.total_windows; }
  std::uint32_t term_windows(TokenId term) const { return counts.term_windows[term]; }
  std::uint32_t pair_windows(TokenId a, TokenId b) const { return counts.pair_windows(a, b); }
  std::optional<TokenId> rank_of(std::string_view token) const {
    auto found = std::lower_bound(counts.vocabulary.begin(), counts.vocabulary.end(), token,
                                  [](const std::string& x, std::string_view y) { return x < y; });
    if (found == counts.vocabulary.end() || *found != token) return std::nullopt;
    return static_cast<TokenId>(found - counts.vocabulary.begin());
  }
  // visit(a, b, windows), a < b.
  template <typename Visit>
  void for_each_pair(Visit&& visit) const {
    for (const std::vector<term_graph::KeptPair>& partition : counts.partitions) {
      for (const term_graph::KeptPair& pair : partition) visit(pair.first, pair.second, pair.count);
    }
  }
};

// The kept counts, seen through the ranks of their tokens, with W at
// `total` and the tokens' windows at `counted` (by tally id): a held
// graph's, or the tally's own.
struct TallySource {
  TallySource(const Tally& tally, std::uint64_t total, std::span<const std::uint32_t> counted)
      : tally(tally), rank(tally.ranks()), id_of(rank.size()), total(total), counted(counted) {
    for (TokenId id = 0; id < rank.size(); ++id) id_of[rank[id]] = id;
  }
  const Tally& tally;
  std::vector<TokenId> rank;   // by tally id
  std::vector<TokenId> id_of;  // by rank
  std::uint64_t total;
  std::span<const std::uint32_t> counted;
  std::size_t size() const { return rank.size(); }
  std::uint64_t total_windows() const { return total; }
  std::uint32_t term_windows(TokenId term) const { return counted[id_of[term]]; }
  std::uint32_t windows_of(TokenId id) const { return counted[id]; }
  std::uint32_t pair_windows(TokenId a, TokenId b) const { return tally.pair_windows(id_of[a], id_of[b]); }
  std::optional<TokenId> rank_of(std::string_view token) const {
    const std::optional<TokenId> id = tally.find(token);
    return id ? std::optional<TokenId>(rank[*id]) : std::nullopt;
  }
  template <typename Visit>
  void for_each_pair(Visit&& visit) const {
    tally.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) { visit(rank[a], rank[b], windows); });
  }
};

// p_ab / (p_a * p_b) of a pair, in this order of operations (the stored
// pmi is its log). The product is the same whichever term comes first.
double pmi_ratio(std::uint32_t windows, std::uint32_t windows_a, std::uint32_t windows_b, std::uint64_t total_windows) {
  const auto total = static_cast<double>(total_windows);
  const double p_ab = static_cast<double>(windows) / total;
  const double p_a = static_cast<double>(windows_a) / total;
  const double p_b = static_cast<double>(windows_b) / total;
  return p_ab / (p_a * p_b);
}

template <typename Source>
double pmi_ratio(const Source& source, TokenId a, TokenId b, std::uint32_t windows) {
  return pmi_ratio(windows, source.term_windows(a), source.term_windows(b), source.total_windows());
}

// edge_at's rare case, apart so that the common one inlines.
[[gnu::noinline]] bool ratio_above_one(std::uint32_t windows, std::uint32_t windows_a, std::uint32_t windows_b,
                                       std::uint64_t total) {
  return pmi_ratio(windows, windows_a, windows_b, total) > 1.0;
}

// A pair is an edge when it shares at least MIN_COOCCUR windows with a
// positive PMI: log(ratio) > 0 exactly when ratio > 1. A term with no
// windows (one a change took away) has none. Decided in integers unless
// the ratio is within far more than its rounding of 1, where pmi_ratio
// decides as it does everywhere.
inline bool edge_at(std::uint32_t windows, std::uint32_t windows_a, std::uint32_t windows_b, std::uint64_t total) {
  if (windows < TermWidener::MIN_COOCCUR || windows_a == 0 || windows_b == 0) return false;
  const unsigned __int128 shared = static_cast<unsigned __int128>(windows) * total;
  const unsigned __int128 apart = static_cast<std::uint64_t>(windows_a) * windows_b;
  const unsigned __int128 margin = (apart >> 40) + 1;
  if (shared > apart + margin) return true;
  if (shared + margin < apart) return false;
  return ratio_above_one(windows, windows_a, windows_b, total);
}

template <typename Source>
bool is_edge(const Source& source, TokenId a, TokenId b, std::uint32_t windows) {
  return edge_at(windows, source.term_windows(a), source.term_windows(b), source.total_windows());
}

// Calls `visit(a, b, ratio)` for every edge.
template <typename Source, typename Visit>
void for_each_kept_pair(const Source& source, Visit&& visit) {
  source.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) {
    if (windows < TermWidener::MIN_COOCCUR) return;
    const double ratio = pmi_ratio(source, a, b, windows);
    if (ratio > 1.0) visit(a, b, ratio);
  });
}

bool ranks_before(const Neighbor& x, const Neighbor& y) {
  if (x.pmi != y.pmi) return x.pmi > y.pmi;
  return x.term > y.term;
}

// Keeps the best `capacity` neighbours offered: a heap with the worst on
// top once full, put in order by finish_list.
void offer(Neighbor* list, std::uint32_t& size, std::uint32_t capacity, Neighbor candidate) {
  if (size < capacity) {
    list[size++] = candidate;
    std::push_heap(list, list + size, ranks_before);
    return;
  }
  if (!ranks_before(candidate, list[0])) return;
  std::pop_heap(list, list + size, ranks_before);
  list[size - 1] = candidate;
  std::push_heap(list, list + size, ranks_before);
}

// The neighbour lists (`list_size` long, DIVERSITY_NEIGHBORS for the hub
// candidates), of every term or (`only`, by rank) of some: pairs with no
// listed side are passed over before their ratio.
template <typename Source>
void collect_neighbors(const Source& source, Graph& graph, const std::vector<std::uint8_t>* only = nullptr,
                       std::size_t list_size = TermWidener::NEIGHBORS_STORED) {
  const std::size_t vocabulary = source.size();
  std::vector<std::uint32_t> capacity(vocabulary, 0);
  for (const TokenId term : graph.terms) {
    if (only == nullptr || (*only)[term])
      capacity[term] = std::min<std::uint32_t>(graph.degree[term], list_size);
  }
  for (const TokenId term : graph.candidates) {
    if (only == nullptr || (*only)[term])
      capacity[term] = std::min<std::uint32_t>(graph.degree[term], TermWidener::DIVERSITY_NEIGHBORS);
  }
  graph.list_begin.assign(vocabulary + 1, 0);
  for (std::size_t id = 0; id < vocabulary; ++id) graph.list_begin[id + 1] = graph.list_begin[id] + capacity[id];
  graph.entries.resize(graph.list_begin[vocabulary]);
  std::vector<std::uint32_t> size(vocabulary, 0);
  auto offer_pair = [&](TokenId a, TokenId b, std::uint32_t windows, double ratio) {
    const double pmi = std::log(ratio);
    if (capacity[a] > 0) offer(&graph.entries[graph.list_begin[a]], size[a], capacity[a], {pmi, b, windows});
    if (capacity[b] > 0) offer(&graph.entries[graph.list_begin[b]], size[b], capacity[b], {pmi, a, windows});
  };
  if (only == nullptr) {
    source.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) {
      if (windows < TermWidener::MIN_COOCCUR) return;
      const double ratio = pmi_ratio(source, a, b, windows);
      if (ratio > 1.0) offer_pair(a, b, windows, ratio);
    });
  } else {
    source.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) {
      if ((capacity[a] | capacity[b]) == 0 || windows < TermWidener::MIN_COOCCUR) return;
      const double ratio = pmi_ratio(source, a, b, windows);
      if (ratio > 1.0) offer_pair(a, b, windows, ratio);
    });
  }
  for (const TokenId term : graph.terms) {
    Neighbor* list = &graph.entries[graph.list_begin[term]];
    std::sort_heap(list, list + size[term], ranks_before);
    graph.edges += std::min<std::size_t>(size[term], TermWidener::NEIGHBORS_STORED);
  }
}

template <typename Source>
double diversity_of(const Source& source, std::span<const Neighbor> list) {
  const std::size_t examined = std::min(TermWidener::DIVERSITY_NEIGHBORS, list.size());
  std::size_t pairs_checked = 0;
  std::size_t disconnected = 0;
  for (std::size_t i = 0; i < examined; ++i) {
    for (std::size_t j = i + 1; j < examined; ++j) {
      ++pairs_checked;
      if (source.pair_windows(list[i].term, list[j].term) < TermWidener::MIN_COOCCUR) ++disconnected;
    }
  }
  return static_cast<double>(disconnected) / static_cast<double>(std::max<std::size_t>(pairs_checked, 1));
}

// ---- the hub candidates --------------------------------------------------------
// The hub candidates are the HUB_CANDIDATES terms of highest degree; of
// equal degrees, the one whose first edge came first in the texts, in
// storage order. Counts keep no window where pairs first met: where that
// order decides something (which terms of the pool's last degree are in
// it, and the order of hubs of equal degree and score) it is found by
// reading the texts from the start until each term in question has met
// its first edge partner.

// Degrees; terms in rank order (their first-seen order is found apart).
template <typename Source>
void collect_degrees(const Source& source, Graph& graph) {
  graph.degree.assign(source.size(), 0);
  for_each_kept_pair(source, [&](TokenId a, TokenId b, double) {
    ++graph.degree[a];
    ++graph.degree[b];
  });
  for (TokenId term = 0; term < graph.degree.size(); ++term) {
    if (graph.degree[term] > 0) graph.terms.push_back(term);
  }
}

// Where each of `wanted` (ranks) first took part in an edge, reading the
// texts from `next_text` in storage order; a term never met stays last.
template <typename Source>
std::vector<FirstSeen> first_seen(const Source& source, const std::vector<TokenId>& wanted,
                                  const TermWidener::NextText& next_text, const term_graph::Tokenizer& tokenize) {
  std::vector<FirstSeen> first(wanted.size());
  std::unordered_map<TokenId, std::size_t> slot;
  for (std::size_t idx = 0; idx < wanted.size(); ++idx) slot.emplace(wanted[idx], idx);
  std::size_t left = wanted.size();
  std::uint64_t window = 0;
  std::string text;
  constexpr TokenId UNKNOWN = UINT32_MAX;
  while (left > 0 && next_text(text)) {
    std::vector<TokenId> tokens;
    for (const std::string& token : term_graph::tokenize_text(tokenize, text)) {
      tokens.push_back(source.rank_of(token).value_or(UNKNOWN));
    }
    for (std::size_t begin = 0; begin < tokens.size() && left > 0; ++begin, ++window) {
      std::array<TokenId, TermWidener::WINDOW_SIZE> distinct{};
      std::size_t size = 0;
      for (std::size_t pos = begin; pos < std::min(tokens.size(), begin + TermWidener::WINDOW_SIZE); ++pos) {
        if (tokens[pos] != UNKNOWN && std::find(distinct.begin(), distinct.begin() + size, tokens[pos]) ==
                                          distinct.begin() + size)
          distinct[size++] = tokens[pos];
      }
      for (std::size_t idx = 0; idx < size; ++idx) {
        auto found = slot.find(distinct[idx]);
        if (found == slot.end() || first[found->second].window != UINT32_MAX) continue;
        const TokenId term = distinct[idx];
        FirstSeen best;
        for (std::size_t other = 0; other < size; ++other) {
          const TokenId partner = distinct[other];
          if (partner == term || !is_edge(source, term, partner, source.pair_windows(term, partner))) continue;
          const FirstSeen seen{static_cast<std::uint32_t>(window), std::min(term, partner), std::max(term, partner),
                               static_cast<std::uint8_t>(term < partner ? 0 : 1)};
          if (seen.tie() < best.tie()) best = seen;
        }
        if (best.window == UINT32_MAX) continue;
        first[found->second] = best;
        --left;
      }
    }
  }
  return first;
}

// The pool's terms by degree, then rank. When more terms share its last
// degree than there are places left, and they can be hubs, all of them are
// listed: collect_hubs decides which are in, once their lists are known.
void collect_candidates(Graph& graph) {
  graph.pool = std::min(graph.terms.size(), TermWidener::HUB_CANDIDATES);
  graph.candidates.clear();
  if (graph.pool == 0) return;
  std::vector<std::uint32_t> top;  // the pool's degrees, the lowest first out
  top.reserve(graph.pool);
  for (const TokenId term : graph.terms) {
    const std::uint32_t degree = graph.degree[term];
    if (top.size() == graph.pool && degree <= top.front()) continue;
    if (top.size() == graph.pool) {
      std::pop_heap(top.begin(), top.end(), std::greater<>());
      top.pop_back();
    }
    top.push_back(degree);
    std::push_heap(top.begin(), top.end(), std::greater<>());
  }
  const std::uint32_t cut = top.front();
  std::vector<TokenId> at_cut;
  for (const TokenId term : graph.terms) {
    if (graph.degree[term] > cut) graph.candidates.push_back(term);
    if (graph.degree[term] == cut) at_cut.push_back(term);
  }
  const std::size_t places = graph.pool - graph.candidates.size();
  if (cut < TermWidener::MIN_HUB_DEGREE) at_cut.resize(places);
  graph.candidates.insert(graph.candidates.end(), at_cut.begin(), at_cut.end());
  std::stable_sort(graph.candidates.begin(), graph.candidates.end(),
                   [&](TokenId x, TokenId y) { return graph.degree[x] > graph.degree[y]; });
}

double score(const Hub& hub) { return static_cast<double>(hub.degree) * hub.diversity; }

// The hubs among the pool, by degree x diversity, then degree, then first
// edge (texts are read only for the terms whose place that decides).
template <typename Source>
void collect_hubs(const Source& source, Graph& graph, const TermWidener::NextText& next_text,
                  const term_graph::Tokenizer& tokenize) {
  const std::vector<TokenId>& candidates = graph.candidates;
  // Listed beyond the pool: candidates[contested, end) share the last
  // degree, and compete for pool - contested places.
  std::size_t contested = candidates.size();
  if (candidates.size() > graph.pool) {
    contested = graph.pool;
    while (contested > 0 && graph.degree[candidates[contested - 1]] == graph.degree[candidates.back()]) --contested;
  }
  std::vector<Hub> hubs;
  for (const TokenId term : candidates) {
    const std::size_t degree = graph.degree[term];
    if (degree < TermWidener::MIN_HUB_DEGREE) continue;
    const double diversity = diversity_of(source, graph.neighbors(term));
    if (diversity > TermWidener::DIVERSITY_THRESHOLD) hubs.push_back({term, degree, diversity});
  }
  auto by_score = [](const Hub& x, const Hub& y) {
    if (score(x) != score(y)) return score(x) > score(y);
    return x.degree > y.degree;
  };
  std::stable_sort(hubs.begin(), hubs.end(), by_score);
  std::vector<TokenId> wanted(candidates.begin() + static_cast<std::ptrdiff_t>(contested), candidates.end());
  for (std::size_t idx = 0; idx + 1 < hubs.size(); ++idx) {
    if (by_score(hubs[idx], hubs[idx + 1])) continue;
    wanted.push_back(hubs[idx].term);
    wanted.push_back(hubs[idx + 1].term);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::unordered_map<TokenId, FirstSeen> seen_of;
  if (!wanted.empty()) {
    const std::vector<FirstSeen> seen = first_seen(source, wanted, next_text, tokenize);
    for (std::size_t idx = 0; idx < wanted.size(); ++idx) seen_of.emplace(wanted[idx], seen[idx]);
  }
  auto first_of = [&](TokenId term) {
    auto found = seen_of.find(term);
    return found == seen_of.end() ? FirstSeen{} : found->second;
  };
  std::unordered_set<TokenId> left_out;
  if (contested < candidates.size()) {
    std::vector<TokenId> rivals(candidates.begin() + static_cast<std::ptrdiff_t>(contested), candidates.end());
    std::stable_sort(rivals.begin(), rivals.end(),
                     [&](TokenId x, TokenId y) { return first_of(x).tie() < first_of(y).tie(); });
    left_out.insert(rivals.begin() + static_cast<std::ptrdiff_t>(graph.pool - contested), rivals.end());
  }
  std::erase_if(hubs, [&](const Hub& hub) { return left_out.contains(hub.term); });
  std::stable_sort(hubs.begin(), hubs.end(), [&](const Hub& x, const Hub& y) {
    if (by_score(x, y) || by_score(y, x)) return by_score(x, y);
    return first_of(x.term).tie() < first_of(y.term).tie();
  });
  if (hubs.size() > TermWidener::HUBS_KEPT) hubs.resize(TermWidener::HUBS_KEPT);
  graph.hubs = std::move(hubs);
}

// `list_size` neighbours a term (more than are stored, for a graph held).
template <typename Source>
Graph build_graph(const Source& source, const TermWidener::NextText& next_text, const term_graph::Tokenizer& tokenize,
                  std::size_t list_size) {
  Graph graph;
  collect_degrees(source, graph);
  collect_candidates(graph);
  collect_neighbors(source, graph, nullptr, list_size);
  collect_hubs(source, graph, next_text, tokenize);
  return graph;
}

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
  const std::string& operator[](TokenId rank) const { return names_[at_[rank]]; }

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  std::vector<std::uint32_t> at_;
  std::vector<std::string> names_;
};

struct EdgeRow {
  TokenId term;
  TokenId neighbor;
  double pmi;
  std::uint32_t place = 0;  // the neighbour's place in the term's list
  std::uint32_t rowid = 0;  // its row in the table, 0: not known
};

// Many rows per statement: the per-statement overhead dominates otherwise.
// `Names`: a Vocabulary or SomeNames.
template <typename Names>
class EdgeWriter {
 public:
  EdgeWriter(Database& db, const Names& vocabulary, std::string_view table)
      : db_(db), vocabulary_(vocabulary), table_(table), full_(db.prepare(insert_sql(ROWS_PER_INSERT))) {}

  void add(const EdgeRow& row) {
    rows_[pending_++] = row;
    if (pending_ == ROWS_PER_INSERT) flush();
  }

  void flush() {
    if (pending_ == 0) return;
    std::optional<Statement> tail;
    if (pending_ < ROWS_PER_INSERT) tail.emplace(db_.prepare(insert_sql(pending_)));
    Statement& insert = tail ? *tail : full_;
    for (std::size_t idx = 0; idx < pending_; ++idx) {
      const int first = static_cast<int>(idx * 3);
      insert.bind(first + 1, vocabulary_[rows_[idx].term])
          .bind(first + 2, vocabulary_[rows_[idx].neighbor])
          .bind(first + 3, rows_[idx].pmi);
    }
    insert.run();
    insert.reset();
    pending_ = 0;
  }

 private:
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

// Writes the edges of the terms from `term` on into `table`, stopping after
// the term that reaches `max_rows` rows; returns the term to go on from
// (graph.degree.size() when all are written). Rows go in key order (term ids
// are ranks of the sorted vocabulary): far less B-tree shuffling.
TokenId write_edges(Database& db, const Vocabulary& vocabulary, const Graph& graph, std::string_view table, TokenId term,
                    std::size_t max_rows) {
  EdgeWriter writer(db, vocabulary, table);
  std::vector<Neighbor> stored;
  std::size_t rows = 0;
  for (; term < graph.degree.size() && rows < max_rows; ++term) {
    const std::span<const Neighbor> list = graph.neighbors(term);
    const std::size_t count = std::min(TermWidener::NEIGHBORS_STORED, list.size());
    stored.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(stored.begin(), stored.end(), [](const Neighbor& x, const Neighbor& y) { return x.term < y.term; });
    for (const Neighbor& neighbor : stored) writer.add({term, neighbor.term, neighbor.pmi});
    rows += count;
  }
  writer.flush();
  return term;
}

template <typename Names>
void write_hubs(Database& db, const Names& vocabulary, const std::vector<Hub>& hubs, std::string_view table) {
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

// REQUIRES: a transaction open on `db`.
void write_graph(Database& db, const Vocabulary& vocabulary, const Graph& graph, bool merge) {
  if (!merge) db.exec("DELETE FROM cooccurrence");
  write_edges(db, vocabulary, graph, "cooccurrence", 0, SIZE_MAX);
  db.exec("DELETE FROM hub_terms");
  write_hubs(db, vocabulary, graph.hubs, "hub_terms");
}

// ---- the graph written in turns ----------------------------------------------
// A new graph goes into "cooccurrence_next" and "hub_terms_next", which
// replace the tables in force in one short last transaction; the replaced
// tables are emptied and dropped in turns after it. A crash at any point
// leaves the previous graph (or, once swapped, the new one) in force; the
// leftovers are dropped by the next write. SQLite index names are global and
// can't be renamed, so the "term1" index of the new table takes whichever of
// the two names the table in force does not hold.

constexpr std::string_view TERM1_INDEX_NAMES[2] = {TermWidener::TERM1_INDEX, TermWidener::TERM1_INDEX_ALT};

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

// ---- the graph written in place ----------------------------------------------
// A change moves W, so every stored pmi moves: the rows are updated where
// they stand, and only rows entering or leaving a term's kept list are
// inserted or deleted. Widening reads order its ties by term, so the rows'
// storage order makes no difference to what it returns.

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

// Where the graph's kept rows are stored, learned as it goes.
struct RowPlace {
  TokenId term;         // by rank
  std::uint32_t place;  // in its list
  std::uint32_t rowid;
};
using RowPlaces = std::vector<RowPlace>;

void learn_row(RowPlaces* places, const EdgeRow& row, std::int64_t rowid) {
  if (places != nullptr && rowid > 0 && rowid <= UINT32_MAX)
    places->push_back({row.term, row.place, static_cast<std::uint32_t>(rowid)});
}

// One statement a row when their places are learned, many otherwise.
template <typename Names>
void insert_rows(Database& db, const Names& vocabulary, const std::vector<EdgeRow>& rows, RowPlaces* places) {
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
    learn_row(places, wanted.row(), stored.column_int(0));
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
  insert_rows(db, vocabulary, changes.added, places);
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
    db.exec("CREATE INDEX " + std::string(TERM1_INDEX_NAMES[0]) + " ON cooccurrence (term1)");
  }
  db.exec(
      "CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
}

// The cores this process may run on (its affinity mask), at most 8.
unsigned build_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(std::max(cores, 1)), 1u, MAX_BUILD_THREADS);
}

// ---- the graph held between exact builds -------------------------------------
// Every change moves W, and so every stored pmi and the edges at pmi 0. A
// held graph keeps W where its last exact build had it: a change then moves
// only the pmi of pairs with a changed token, and rewrites only the kept
// lists those reach. It is a whole build's graph at that W, bit for bit;
// against the exact one its stored pmi differ by a common offset, ln(W/W0),
// which leaves every order widening reads as it was, and only edges within
// that offset of pmi 0 differ.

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

// The tally ids of a list's first SLOTS neighbours.
std::array<TokenId, SLOTS> ids_of(const TallySource& source, std::span<const Neighbor> list) {
  std::array<TokenId, SLOTS> ids{};
  for (std::size_t idx = 0; idx < std::min(SLOTS, list.size()); ++idx) ids[idx] = source.id_of[list[idx].term];
  return ids;
}

// `list`: the term's best neighbours, best first, `ids` their tally ids (of
// the first SLOTS at least); `more`: it has others, all ranked below them.
void keep_list(term_graph::HeldGraph& held, TokenId id, std::span<const Neighbor> list, std::span<const TokenId> ids,
               bool more) {
  const std::size_t count = std::min(SLOTS, list.size());
  for (std::size_t idx = 0; idx < count; ++idx) {
    held.kept[id * SLOTS + idx] = ids[idx];
    held.windows[id * SLOTS + idx] = list[idx].windows;
  }
  held.size[id] = static_cast<std::uint8_t>(count);
  held.more[id] = more || list.size() > count;
  held.worst[id] = count > 0 ? list[count - 1].pmi : 0.0;
}

// The graph just derived from `source`, held in the tally's ids.
std::unique_ptr<term_graph::HeldGraph> hold(const TallySource& source, const Graph& graph) {
  auto held = std::make_unique<term_graph::HeldGraph>();
  const std::size_t vocabulary = source.size();
  held->total = source.total;
  held->resize(vocabulary);
  std::copy(source.counted.begin(), source.counted.end(), held->counted.begin());
  for (const TokenId rank : graph.terms) {
    const TokenId id = source.id_of[rank];
    held->degree[id] = graph.degree[rank];
    const std::span<const Neighbor> list = graph.neighbors(rank);
    keep_list(*held, id, list, ids_of(source, list), graph.degree[rank] > list.size());
  }
  for (const TokenId rank : graph.candidates) held->candidates.push_back(source.id_of[rank]);
  return held;
}

// Marks, by tally id, the tokens of the changed texts the tally knows.
std::vector<std::uint8_t> touched_tokens(const Tally& tally, const std::vector<term_graph::DocChange>& changes,
                                         const term_graph::Tokenizer& tokenize) {
  std::unordered_set<std::string> tokens;
  for (const term_graph::DocChange& change : changes) {
    for (const std::optional<std::string>* text : {&change.old_text, &change.new_text}) {
      if (!*text) continue;
      for (std::string& token : term_graph::tokenize_text(tokenize, **text)) tokens.insert(std::move(token));
    }
  }
  std::vector<std::uint8_t> marks(tally.vocabulary_size(), 0);
  for (const std::string& token : tokens) {
    if (const std::optional<TokenId> id = tally.find(token)) marks[*id] = 1;
  }
  return marks;
}

// The held graph takes up the windows of the touched tokens that moved too
// far from those it holds (see KeptPrecision), or came from none, or went to
// none; it marks them, by tally id. The others keep theirs.
std::vector<std::uint8_t> take_up_windows(term_graph::HeldGraph& held, const Tally& tally,
                                          const std::vector<std::uint8_t>& touched) {
  std::vector<std::uint8_t> changed(touched.size(), 0);
  for (TokenId id = 0; id < touched.size(); ++id) {
    if (!touched[id]) continue;
    const std::uint32_t was = held.counted[id];
    const std::uint32_t now = tally.term_windows(id);
    const std::uint64_t drift = now > was ? now - was : was - now;
    if (drift == 0 || (was > 0 && now > 0 && drift * TermWidener::HELD_DRIFT <= was)) continue;
    held.counted[id] = now;
    changed[id] = 1;
  }
  return changed;
}

// The pairs whose own windows a change moved (both their tokens were
// touched), sorted by key in place: a change near the bound of W moves
// millions, which a second copy would double.
class PairMoves {
 public:
  PairMoves(std::vector<term_graph::PairMove>& moves, const std::vector<std::uint8_t>& touched)
      : moves_(moves), touched_(touched) {
    std::sort(moves.begin(), moves.end(), [](const term_graph::PairMove& x, const term_graph::PairMove& y) {
      return std::tie(x.first, x.second) < std::tie(y.first, y.second);
    });
  }
  // The pair's windows after the change, when it moved.
  std::optional<std::uint32_t> after(TokenId a, TokenId b) const {
    if (!touched_[a] || !touched_[b]) return std::nullopt;
    const TokenId first = std::min(a, b);
    const TokenId second = std::max(a, b);
    const auto found = std::lower_bound(moves_.begin(), moves_.end(), std::tie(first, second),
                                        [](const term_graph::PairMove& move, const auto& key) {
                                          return std::tie(move.first, move.second) < key;
                                        });
    if (found == moves_.end() || found->first != first || found->second != second) return std::nullopt;
    return found->after;
  }
  const std::vector<term_graph::PairMove>& all() const { return moves_; }

 private:
  const std::vector<term_graph::PairMove>& moves_;
  const std::vector<std::uint8_t>& touched_;
};

// A pair with a changed token, as a term that kept its counts sees it:
// its neighbour was kept, or it is an edge good enough to enter.
struct Moved {
  Neighbor neighbor;  // by rank
  TokenId term;
  bool edge;
};

// A ratio a little below exp(pmi): a pair whose ratio is under it has a pmi
// under `pmi`, whatever the rounding of log and exp. Spares the log of
// pairs that can't enter a list.
double floor_of(double pmi) { return std::exp(pmi) * (1.0 - 1e-9); }

// What one pass over the kept pairs after a change gathers: the whole lists
// (DIVERSITY_NEIGHBORS long: any of them may be a hub candidate now) of the
// changed tokens, of the held hub candidates and of the terms whose held
// list may not tell what follows it, and the pairs that may change the list
// of any other term.
class Gathered {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  static constexpr std::uint32_t WIDE = TermWidener::DIVERSITY_NEIGHBORS;

  Gathered(std::size_t vocabulary, const std::vector<std::uint8_t>& changed, const std::vector<TokenId>& candidates)
      : slot_(vocabulary, NONE) {
    for (TokenId id = 0; id < vocabulary; ++id) {
      if (changed[id]) add(id);
    }
    for (const TokenId id : candidates) add(id);
  }
  void add(TokenId id) {
    if (slot_[id] != NONE) return;
    slot_[id] = static_cast<std::uint32_t>(size_.size());
    size_.push_back(0);
  }
  bool has(TokenId id) const { return slot_[id] != NONE; }
  std::size_t size() const { return size_.size(); }
  std::uint32_t slot(TokenId id) const { return slot_[id]; }
  // After the last add, before the first offer.
  void open() {
    entries_.resize(size_.size() * WIDE);
    floor_.assign(size_.size(), 0.0);
  }
  // False when a pair of this ratio (up to a rounding) can't enter the list.
  bool admits(std::uint32_t slot, double ratio) const { return ratio >= floor_[slot]; }
  void offer(std::uint32_t slot, const Neighbor& neighbor) {
    Neighbor* list = &entries_[std::size_t{slot} * WIDE];
    zirn::offer(list, size_[slot], WIDE, neighbor);
    if (size_[slot] == WIDE) floor_[slot] = floor_of(list[0].pmi);
  }
  // Best first, once finish() ran.
  std::span<const Neighbor> list(TokenId id) const {
    const std::uint32_t slot = slot_[id];
    return {&entries_[std::size_t{slot} * WIDE], size_[slot]};
  }
  void finish() {
    for (std::size_t slot = 0; slot < size_.size(); ++slot)
      std::sort_heap(&entries_[slot * WIDE], &entries_[slot * WIDE] + size_[slot], ranks_before);
  }
  std::vector<Moved> moved;  // by term

 private:
  std::vector<std::uint32_t> slot_;  // by tally id
  std::vector<Neighbor> entries_;    // WIDE per slot, a heap until finish()
  std::vector<std::uint32_t> size_;  // by slot
  std::vector<double> floor_;        // by slot: what can't enter a full list
};

// The pairs of a held list that name a changed token or moved themselves,
// at their new windows, into `moved`. False when the list may not tell what
// follows it: fewer than the stored neighbours are sure to rank above every
// one not held (edges that enter from the pass would, but may not come).
bool held_moves(const term_graph::HeldGraph& held, const TallySource& source, const std::vector<std::uint8_t>& changed,
                const PairMoves& pairs, TokenId id, std::vector<Moved>& moved) {
  const std::size_t size = held.size[id];
  const TokenId* kept = &held.kept[id * SLOTS];
  const Neighbor last_held{held.worst[id], size > 0 ? source.rank[kept[size - 1]] : 0};
  const std::uint32_t now_id = source.windows_of(id);
  std::size_t above = 0;  // of the held ones, sure to stay
  for (std::size_t idx = 0; idx < size; ++idx) {
    const TokenId other = kept[idx];
    const std::optional<std::uint32_t> moved_to = pairs.after(id, other);
    if (!changed[other] && !moved_to) {
      ++above;
      continue;
    }
    const std::uint32_t windows = moved_to ? *moved_to : held.windows[id * SLOTS + idx];
    const std::uint32_t now_other = source.windows_of(other);
    const bool edge = edge_at(windows, now_id, now_other, held.total);
    const double pmi = edge ? std::log(pmi_ratio(windows, now_id, now_other, held.total)) : 0.0;
    const Neighbor neighbor{pmi, source.rank[other], windows};
    moved.push_back({neighbor, id, edge});
    if (edge && !ranks_before(last_held, neighbor)) ++above;
  }
  return !held.more[id] || above >= STORED;
}

// After a change moved the counts (`before`: each token's windows before
// it), the degrees move by the edges that came and went, and `gathered`
// gets its lists and the pairs that moved: those of the held lists that
// name a changed token or moved themselves, then, from one pass over the
// kept pairs, the edges of a changed token good enough to enter a list they
// were not in, and last the moved pairs that enter one. The degrees of a
// pair whose own windows moved are taken here as if they had not;
// settle_moved_pairs puts them right.
void pass_after_change(term_graph::HeldGraph& held, const TallySource& source, const std::vector<std::uint32_t>& before,
                       const std::vector<std::uint8_t>& changed, const PairMoves& pairs, Gathered& gathered) {
  const Tally& tally = source.tally;
  const std::size_t vocabulary = source.size();
  std::vector<Moved>& moved = gathered.moved;
  std::size_t held_changed = 0;  // held pairs with a changed token: most moves
  for (TokenId id = 0; id < vocabulary; ++id) {
    const TokenId* kept = &held.kept[id * SLOTS];
    for (std::size_t idx = 0; idx < held.size[id]; ++idx) held_changed += changed[kept[idx]];
  }
  moved.reserve(held_changed + held_changed / 4);
  for (TokenId id = 0; id < vocabulary; ++id) {
    if (gathered.has(id)) continue;
    const std::size_t first = moved.size();
    if (!held_moves(held, source, changed, pairs, id, moved)) {
      moved.resize(first);
      gathered.add(id);
    }
  }
  const std::size_t kept_moves = moved.size();
  gathered.open();

  constexpr std::uint8_t CHANGED = 1;
  constexpr std::uint8_t GATHERED = 2;  // every changed token is gathered
  constexpr std::uint8_t FELL = 4;      // changed, to fewer windows
  constexpr std::uint8_t FRESH = 8;     // changed, from none
  // What the pass reads of a token, in arrays small enough to stay in
  // cache: most pairs have no role, and the others read one line a token.
  std::vector<std::uint8_t> role(vocabulary, 0);
  struct Side {
    std::uint32_t now;  // windows
    // Gathered: its slot. Else a ratio below which a pair can't enter its
    // held list (0: the list holds all its neighbours).
    union {
      std::uint32_t slot;
      float floor;
    };
  };
  std::vector<Side> side(vocabulary);
  std::vector<std::uint32_t> then(gathered.size());  // by slot: windows before the change
  for (TokenId id = 0; id < vocabulary; ++id) {
    side[id].now = source.windows_of(id);
    if (gathered.has(id)) {
      role[id] = static_cast<std::uint8_t>(GATHERED | (changed[id] ? CHANGED : 0) |
                                           (before[id] > side[id].now ? FELL : 0) | (before[id] == 0 ? FRESH : 0));
      side[id].slot = gathered.slot(id);
      then[side[id].slot] = before[id];
    } else {
      side[id].floor = held.more[id] ? static_cast<float>(floor_of(held.worst[id]) * (1.0 - 1e-6)) : 0.0F;
    }
  }
  const auto total = static_cast<double>(held.total);
  auto enter = [&](TokenId term, TokenId other, const Neighbor& neighbor) {
    const TokenId* kept = &held.kept[term * SLOTS];
    const std::size_t size = held.size[term];
    if (held.more[term] && !ranks_before(neighbor, {held.worst[term], source.rank[kept[size - 1]]})) return;
    if (std::find(kept, kept + size, other) != kept + size) return;  // moved already
    moved.push_back({neighbor, term, true});
  };
  auto visit = [&](TokenId a, TokenId b, std::uint32_t windows) {
    const std::uint8_t role_a = role[a];
    const std::uint8_t role_b = role[b];
    const std::uint8_t roles = role_a | role_b;
    if (roles == 0 || windows < TermWidener::MIN_COOCCUR) return;
    const Side x = side[a];
    const Side y = side[b];
    bool was = false;
    bool edge = false;
    if (roles & CHANGED) {
      was = edge_at(windows, (role_a & CHANGED) ? then[x.slot] : x.now, (role_b & CHANGED) ? then[y.slot] : y.now,
                    held.total);
      // Its tokens had windows and lost none: its ratio did not rise, and
      // no edge came.
      if (!was && !(roles & (FELL | FRESH))) return;
      edge = edge_at(windows, x.now, y.now, held.total);
      if (edge != was) {
        const std::uint32_t step = edge ? 1 : UINT32_MAX;  // modulo 2^32: a pair may go before it comes
        held.degree[a] += step;
        held.degree[b] += step;
      }
    } else {
      edge = edge_at(windows, x.now, y.now, held.total);
    }
    if (!edge) return;
    // The ratio up to a few roundings, far within the floors' margins; the
    // pmi itself only for a pair that may enter a list.
    const double rough = static_cast<double>(windows) * total / (static_cast<double>(x.now) * y.now);
    double pmi = 0.0;
    bool known = false;
    auto neighbor = [&](TokenId other) {
      if (!known) pmi = std::log(pmi_ratio(windows, x.now, y.now, held.total));
      known = true;
      return Neighbor{pmi, source.rank[other], windows};
    };
    // An edge may enter the list of a term without a role only when its
    // ratio rose (its other token lost windows): above the list's floor,
    // or, when the list holds all its neighbours, as a new edge (an old one
    // is held, and moved already). A pair that moved enters below.
    auto may_enter = [&](const Side& term) {
      return (term.floor > 0.0F ? rough >= term.floor : !was) && !pairs.after(a, b);
    };
    if (role_a & GATHERED) {
      if (gathered.admits(x.slot, rough)) gathered.offer(x.slot, neighbor(b));
    } else if ((role_b & FELL) && may_enter(x)) {
      enter(a, b, neighbor(b));
    }
    if (role_b & GATHERED) {
      if (gathered.admits(y.slot, rough)) gathered.offer(y.slot, neighbor(a));
    } else if ((role_a & FELL) && may_enter(y)) {
      enter(b, a, neighbor(a));
    }
  };
  // What a pair reads of its larger token lies anywhere: it is fetched a
  // few pairs ahead.
  tally.for_each_pair(visit, [&](TokenId b) {
    __builtin_prefetch(&role[b]);
    __builtin_prefetch(&side[b]);
  });
  // A moved pair that is an edge now enters the list of a term that is not
  // gathered and did not hold it (enter passes over those it holds).
  for (const term_graph::PairMove& pair : pairs.all()) {
    for (const auto& [term, other] : {std::pair(pair.first, pair.second), std::pair(pair.second, pair.first)}) {
      if (gathered.has(term) || !edge_at(pair.after, side[term].now, side[other].now, held.total)) continue;
      const double pmi = std::log(pmi_ratio(pair.after, side[term].now, side[other].now, held.total));
      enter(term, other, {pmi, source.rank[other], pair.after});
    }
  }
  const auto entered = moved.begin() + static_cast<std::ptrdiff_t>(kept_moves);
  std::stable_sort(entered, moved.end(), [](const Moved& x, const Moved& y) { return x.term < y.term; });
  std::inplace_merge(moved.begin(), entered, moved.end(),
                     [](const Moved& x, const Moved& y) { return x.term < y.term; });
  gathered.finish();
}

// The degrees of the pairs whose own windows moved: the pass took them
// at their new windows with the old token counts.
void settle_moved_pairs(term_graph::HeldGraph& held, const std::vector<std::uint32_t>& before,
                        const std::vector<term_graph::PairMove>& moves) {
  for (const term_graph::PairMove& pair : moves) {
    const bool taken = edge_at(pair.after, before[pair.first], before[pair.second], held.total);
    const bool was = edge_at(pair.before, before[pair.first], before[pair.second], held.total);
    if (taken == was) continue;
    const std::uint32_t step = taken ? 1 : UINT32_MAX;
    held.degree[pair.first] += step;
    held.degree[pair.second] += step;
  }
}

// The new list of a term whose counts did not move, from its held list and
// the pairs that moved (`more`: it has others beyond), best first. False
// when fewer than the stored neighbours are known to rank above every one
// not held: only a whole pass over its pairs can tell the rest. The held
// neighbours that did not move keep their order and their pmi: theirs is
// taken only where a moved one is placed among them, or is read later (a
// neighbour newly stored, the last one held); elsewhere it is NaN. `ids`
// gets the tally ids of the list's neighbours.
bool merged_list(const term_graph::HeldGraph& held, const TallySource& source, const std::vector<std::uint8_t>& changed,
                 const PairMoves& pairs, TokenId id, std::span<const Moved> moves, std::vector<Neighbor>& came,
                 std::vector<Neighbor>& list, std::vector<TokenId>& ids, bool& more) {
  const std::size_t size = held.size[id];
  const TokenId* kept = &held.kept[id * SLOTS];
  more = held.more[id] != 0;
  // Those not held rank below the last held one: a moved one that now ranks
  // below it may have been passed.
  const Neighbor last_held{held.worst[id], size > 0 ? source.rank[kept[size - 1]] : 0};
  came.clear();
  for (const Moved& move : moves) {
    if (move.edge && !(more && ranks_before(last_held, move.neighbor))) came.push_back(move.neighbor);
  }
  std::sort(came.begin(), came.end(), ranks_before);
  auto pmi_of = [&](std::size_t idx) {
    if (idx + 1 == size) return held.worst[id];
    const std::uint32_t windows = held.windows[id * SLOTS + idx];
    return std::log(pmi_ratio(windows, source.windows_of(id), source.windows_of(kept[idx]), held.total));
  };
  list.clear();
  ids.clear();
  auto take = [&](const Neighbor& moved) {
    list.push_back(moved);
    ids.push_back(source.id_of[moved.term]);
  };
  auto next = came.begin();
  for (std::size_t idx = 0; idx < size; ++idx) {
    const TokenId other = kept[idx];
    if (changed[other] || pairs.after(id, other)) continue;  // among the moves
    Neighbor stays{std::numeric_limits<double>::quiet_NaN(), source.rank[other], held.windows[id * SLOTS + idx]};
    if (next != came.end()) {
      stays.pmi = pmi_of(idx);
      while (next != came.end() && ranks_before(*next, stays)) take(*next++);
    }
    if (std::isnan(stays.pmi) && ((idx >= STORED && list.size() < STORED) || idx + 1 == size)) stays.pmi = pmi_of(idx);
    list.push_back(stays);
    ids.push_back(other);
  }
  for (; next != came.end(); ++next) take(*next);
  // The last one kept is read for the next update.
  if (const std::size_t last = std::min(list.size(), SLOTS); last > 0 && std::isnan(list[last - 1].pmi)) {
    const TokenId other = ids[last - 1];
    const std::size_t idx = static_cast<std::size_t>(std::find(kept, kept + size, other) - kept);
    list[last - 1].pmi = pmi_of(idx);
  }
  return !more || list.size() >= STORED;
}

// The lists of the `whole` ranks into the graph: the gathered ones cut to
// their length, the others from a pass over their pairs (terms that became
// hub candidates, or whose held list can't tell what follows it).
void collect_whole_lists(const TallySource& source, Graph& graph, const std::vector<std::uint8_t>& whole,
                         const Gathered& gathered) {
  const std::size_t vocabulary = source.size();
  std::vector<std::uint8_t> candidate(vocabulary, 0);  // by rank
  for (const TokenId rank : graph.candidates) candidate[rank] = 1;
  std::vector<std::uint8_t> rest(vocabulary, 0);
  bool any_rest = false;
  for (TokenId rank = 0; rank < vocabulary; ++rank) {
    rest[rank] = whole[rank] && !gathered.has(source.id_of[rank]);
    any_rest = any_rest || rest[rank];
  }
  Graph passed;
  if (any_rest) {
    passed.degree = graph.degree;
    passed.terms = graph.terms;
    passed.candidates = graph.candidates;
    collect_neighbors(source, passed, &rest, SLOTS);
  }
  graph.list_begin.assign(vocabulary + 1, 0);
  graph.entries.clear();
  for (TokenId rank = 0; rank < vocabulary; ++rank) {
    std::span<const Neighbor> list;
    if (rest[rank]) {
      list = passed.neighbors(rank);
    } else if (whole[rank]) {
      list = gathered.list(source.id_of[rank]);
      list = list.first(std::min(list.size(), candidate[rank] ? TermWidener::DIVERSITY_NEIGHBORS : SLOTS));
    }
    graph.entries.insert(graph.entries.end(), list.begin(), list.end());
    graph.list_begin[rank + 1] = graph.entries.size();
  }
}

// The hub candidates and the lists a change reaches, derived again at the
// held W, with the rows they change. The held graph follows. The lists of the
// changed tokens and of the candidates are derived from all their pairs;
// the others are merged from their kept lists and the pairs that moved.
HeldRows derive_held(term_graph::HeldGraph& held, const TallySource& source, const std::vector<std::uint32_t>& before,
                     const std::vector<std::uint8_t>& changed, const PairMoves& pairs, Gathered& gathered,
                     const TermWidener::NextText& next_text, const term_graph::Tokenizer& tokenize) {
  const std::size_t vocabulary = source.size();
  Graph graph;
  graph.degree.assign(vocabulary, 0);
  HeldRows rows;
  for (TokenId id = 0; id < vocabulary; ++id) {
    graph.degree[source.rank[id]] = held.degree[id];
    rows.edges += std::min<std::size_t>(held.degree[id], STORED);
  }
  for (TokenId rank = 0; rank < vocabulary; ++rank) {
    if (graph.degree[rank] > 0) graph.terms.push_back(rank);
  }
  rows.terms = graph.terms.size();
  collect_candidates(graph);

  // Rows by rank, in key order once sorted (ranks are in byte order).
  std::vector<EdgeRow>& removed = rows.removed;
  std::vector<EdgeRow>& updated = rows.updated;
  std::vector<EdgeRow>& added = rows.added;
  auto moved_count = [&](TokenId id) { return source.windows_of(id) != before[id]; };
  auto rewrite = [&](TokenId id, std::span<const Neighbor> list, std::span<const TokenId> ids, bool more) {
    const std::span<const Neighbor> stored = list.first(std::min(STORED, list.size()));
    const TokenId term = source.rank[id];
    const TokenId* kept = &held.kept[id * SLOTS];
    std::uint32_t* rowid = &held.rowid[id * SLOTS];
    const std::size_t kept_size = std::min<std::size_t>(held.size[id], STORED);
    std::array<std::uint32_t, STORED> rowids{};  // of the new stored ones
    const bool term_moved = moved_count(id);
    for (std::size_t idx = 0; idx < stored.size(); ++idx) {
      const Neighbor& neighbor = stored[idx];
      const TokenId other = ids[idx];
      const auto place = static_cast<std::uint32_t>(idx);
      const std::size_t was = static_cast<std::size_t>(std::find(kept, kept + kept_size, other) - kept);
      if (was == kept_size) {
        added.push_back({term, neighbor.term, neighbor.pmi, place});
        continue;
      }
      rowids[idx] = rowid[was];
      // The same windows of the pair and its tokens at the same W: the same pmi.
      if (term_moved || neighbor.windows != held.windows[id * SLOTS + was] || (changed[other] && moved_count(other)))
        updated.push_back({term, neighbor.term, neighbor.pmi, place, rowid[was]});
    }
    const std::span<const TokenId> stored_ids = ids.first(stored.size());
    for (std::size_t idx = 0; idx < kept_size; ++idx) {
      const TokenId other = kept[idx];
      if (std::find(stored_ids.begin(), stored_ids.end(), other) == stored_ids.end())
        removed.push_back({term, source.rank[other], 0.0, 0, rowid[idx]});
    }
    keep_list(held, id, list, ids, more);
    std::copy(rowids.begin(), rowids.end(), rowid);
    std::fill(rowid + STORED, rowid + SLOTS, 0);
  };

  std::vector<std::uint8_t> whole(vocabulary, 0);  // by rank
  for (TokenId id = 0; id < vocabulary; ++id) whole[source.rank[id]] = gathered.has(id);
  for (const TokenId rank : graph.candidates) whole[rank] = 1;
  std::vector<Moved>& moved = gathered.moved;
  updated.reserve(moved.size());  // most updated rows are moved pairs
  std::vector<Neighbor> came;
  std::vector<Neighbor> merged;
  std::vector<TokenId> merged_ids;
  for (auto begin = moved.begin(); begin != moved.end();) {
    const TokenId id = begin->term;
    auto end = std::find_if(begin, moved.end(), [id](const Moved& move) { return move.term != id; });
    bool more = false;
    if (!whole[source.rank[id]]) {
      if (merged_list(held, source, changed, pairs, id, {begin, end}, came, merged, merged_ids, more)) {
        rewrite(id, merged, merged_ids, more);
      } else {
        whole[source.rank[id]] = 1;
      }
    }
    begin = end;
  }
  std::vector<Moved>().swap(moved);
  collect_whole_lists(source, graph, whole, gathered);
  collect_hubs(source, graph, next_text, tokenize);
  held.candidates.clear();
  for (const TokenId rank : graph.candidates) held.candidates.push_back(source.id_of[rank]);
  for (TokenId rank = 0; rank < vocabulary; ++rank) {
    if (!whole[rank]) continue;
    const std::span<const Neighbor> list = graph.neighbors(rank);
    rewrite(source.id_of[rank], list, ids_of(source, list), graph.degree[rank] > list.size());
  }
  rows.hubs = std::move(graph.hubs);
  rows.names = SomeNames(vocabulary);
  auto name = [&](TokenId rank) { rows.names.add(rank, source.tally.token(source.id_of[rank])); };
  // In key order: each page of the table is visited once.
  for (std::vector<EdgeRow>* list : {&removed, &updated, &added}) {
    std::sort(list->begin(), list->end(), [](const EdgeRow& x, const EdgeRow& y) {
      return std::tie(x.term, x.neighbor) < std::tie(y.term, y.neighbor);
    });
    for (const EdgeRow& row : *list) {
      name(row.term);
      name(row.neighbor);
    }
  }
  for (const Hub& hub : rows.hubs) name(hub.term);
  return rows;
}

// REQUIRES: a transaction open on `db`, which holds the held graph's rows.
// Rows whose place is known are found by it (no search of the key's
// index), and by key when it is not, or no longer holds them. Returns the
// rows found by key; `places` learns the added rows'.
std::size_t write_held_rows(Database& db, const HeldRows& rows, RowPlaces* places) {
  const SomeNames& token = rows.names;
  std::size_t by_key = 0;
  // (pmi,) (rowid,) term1, term2
  auto bind_row = [&](Statement& statement, const EdgeRow& row, bool with_pmi, bool at_place) {
    int next = 1;
    if (with_pmi) statement.bind(next++, row.pmi);
    if (at_place) statement.bind(next++, static_cast<std::int64_t>(row.rowid));
    statement.bind_static(next, token[row.term]).bind_static(next + 1, token[row.neighbor]);
  };
  auto run = [&](Statement& at_place, Statement& at_key, const EdgeRow& row, bool with_pmi) {
    if (row.rowid != 0) {
      bind_row(at_place, row, with_pmi, true);
      at_place.run();
      at_place.reset();
      if (db.changes() > 0) return;
    }
    ++by_key;
    bind_row(at_key, row, with_pmi, false);
    at_key.run();
    at_key.reset();
  };
  Statement remove_at = db.prepare("DELETE FROM cooccurrence WHERE rowid = ? AND term1 = ? AND term2 = ?");
  Statement remove = db.prepare("DELETE FROM cooccurrence WHERE term1 = ? AND term2 = ?");
  for (const EdgeRow& row : rows.removed) run(remove_at, remove, row, false);
  Statement update_at = db.prepare("UPDATE cooccurrence SET pmi = ? WHERE rowid = ? AND term1 = ? AND term2 = ?");
  Statement update = db.prepare("UPDATE cooccurrence SET pmi = ? WHERE term1 = ? AND term2 = ?");
  for (const EdgeRow& row : rows.updated) run(update_at, update, row, true);
  insert_rows(db, token, rows.added, places);
  db.exec("DELETE FROM hub_terms");
  write_hubs(db, token, rows.hubs, "hub_terms");
  return by_key;
}

}  // namespace

class TermWidener::PreparedGraph {
 public:
  PreparedGraph(Vocabulary vocabulary, Graph graph) : vocabulary(std::move(vocabulary)), graph(std::move(graph)) {}
  explicit PreparedGraph(HeldRows rows) : held(std::move(rows)) {}
  Stopwatch elapsed;  // since the build began
  Vocabulary vocabulary;  // by rank
  Graph graph;
  // A held update: the rows it changes, in place of a whole graph.
  std::optional<HeldRows> held;
  std::uint64_t generation = 0;  // of the held graph it leaves, 0 for none
  std::vector<TokenId> id_of;    // by rank: the kept counts' ids, when derived from them
  std::size_t terms() const { return held ? held->terms : graph.terms.size(); }
  std::size_t edges() const { return held ? held->edges : graph.edges; }
  std::size_t hubs() const { return held ? held->hubs.size() : graph.hubs.size(); }
};

void TermWidener::build_from_corpus(Database& db, bool merge) {
  std::shared_ptr<const PreparedGraph> graph = prepare_graph(db);
  if (graph) write_graph(*graph, merge);
}

std::shared_ptr<const TermWidener::PreparedGraph> TermWidener::prepare_graph(
    Database& db, const std::atomic<bool>* cancel, const HeldCounts* at) {
  const Stopwatch elapsed;
  // The index builds that ran just before leave much freed memory behind.
  malloc_trim(0);
  std::vector<std::string> texts = read_chunk_texts(db);
  if (texts.empty()) return nullptr;
  // Reading every text filled the connection's page cache; the counts
  // need that room more, and the pages are cheap to read again.
  db.exec("PRAGMA shrink_memory");
  console_write("    Building co-occurrence graph...");

  term_graph::CountOptions options;
  options.threads = build_threads();
  options.min_windows = MIN_COOCCUR;
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  options.pairs_per_pass = pairs_per_pass(bytes);
  options.cancel = cancel;
  Counts counts = term_graph::count_windows(texts, index_.tokenize, options);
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
  Graph graph = build_graph(CountsSource{counts}, text_reader(stored), index_.tokenize, NEIGHBORS_STORED);
  auto prepared = std::make_shared<PreparedGraph>(std::move(counts.vocabulary), std::move(graph));
  prepared->elapsed = elapsed;
  return prepared;
}

// ---- the graph from kept counts ------------------------------------------------

namespace {

std::vector<term_graph::DocText> read_chunk_docs(Database& db) {
  std::vector<term_graph::DocText> docs;
  Statement rows = db.prepare("SELECT doc_id, text FROM chunks");
  while (rows.step()) docs.push_back({rows.column_text(0), rows.column_text(1)});
  return docs;
}

}  // namespace

void TermWidener::record_changes(std::vector<term_graph::DocChange> changes) {
  std::lock_guard lock(changes_mutex_);
  if (!keep_changes_) return;
  for (term_graph::DocChange& change : changes) queued_.push_back(std::move(change));
}

void TermWidener::pin_changes() {
  std::lock_guard lock(changes_mutex_);
  keep_changes_ = true;
  for (term_graph::DocChange& change : queued_) pinned_.push_back(std::move(change));
  queued_.clear();
}

void TermWidener::drop_counts() {
  std::lock_guard lock(changes_mutex_);
  drop_counts_ = true;
}

TermWidener::KeptCounts TermWidener::kept_counts() {
  std::lock_guard lock(tally_mutex_);
  std::size_t waiting = 0;
  {
    std::lock_guard queue(changes_mutex_);
    waiting = queued_.size() + pinned_.size();
  }
  KeptCounts kept{0, 0, 0, 0, recounts_, waiting};
  kept.held_updates = held_updates_;
  if (!tally_) return kept;
  kept.documents = tally_->documents();
  kept.terms = tally_->vocabulary_size();
  kept.pairs = tally_->pairs();
  kept.bytes = tally_->memory_bytes();
  kept.total_windows = tally_->total_windows();
  if (held_ && held_->written) kept.held_windows = held_->total;
  if (held_) {
    kept.bytes += held_->counted.capacity() * sizeof(std::uint32_t) +
                  held_->degree.capacity() * sizeof(std::uint32_t) + held_->kept.capacity() * sizeof(TokenId) +
                  held_->windows.capacity() * sizeof(std::uint32_t) + held_->size.capacity() +
                  held_->worst.capacity() * sizeof(double) + held_->rowid.capacity() * sizeof(std::uint32_t);
  }
  return kept;
}

TermWidener::HeldCounts TermWidener::held_counts() {
  std::lock_guard lock(tally_mutex_);
  HeldCounts at;
  if (!tally_ || !held_ || !held_->written) return at;
  at.total_windows = held_->total;
  for (TokenId id = 0; id < held_->counted.size(); ++id) {
    if (held_->counted[id] != tally_->term_windows(id)) at.term_windows.emplace(tally_->token(id), held_->counted[id]);
  }
  return at;
}

std::shared_ptr<const TermWidener::PreparedGraph> TermWidener::prepare_graph_kept(Database& db,
                                                                                  const std::atomic<bool>* cancel,
                                                                                  KeptPrecision precision) {
  const Stopwatch elapsed;
  std::lock_guard lock(tally_mutex_);
  std::vector<term_graph::DocChange> changes;
  {
    std::lock_guard queue(changes_mutex_);
    changes.swap(pinned_);
    if (drop_counts_) tally_.reset();
    drop_counts_ = false;
  }
  // A held update starts from the graph the tables hold, and from counts
  // that moved only by the changes it is given.
  if (!tally_ || !held_ || !held_->written) held_.reset();
  std::unique_ptr<term_graph::HeldGraph> held = std::move(held_);
  if (precision == KeptPrecision::exact) held.reset();
  try {
    std::vector<term_graph::PairMove> pair_moves;
    if (tally_ && !tally_->apply(changes, index_.tokenize, held ? &pair_moves : nullptr)) tally_.reset();
    if (held && tally_) {
      const std::uint64_t total = tally_->total_windows();
      const std::uint64_t drift = total > held->total ? total - held->total : held->total - total;
      if (total > 0 && drift * HELD_DRIFT <= held->total) {
        const std::vector<std::uint8_t> touched = touched_tokens(*tally_, changes, index_.tokenize);
        std::vector<term_graph::DocChange>().swap(changes);
        held->resize(tally_->vocabulary_size());
        const std::vector<std::uint32_t> before = held->counted;  // by id: each token's windows before
        const std::vector<std::uint8_t> changed = take_up_windows(*held, *tally_, touched);
        const PairMoves pairs(pair_moves, touched);
        const TallySource source(*tally_, held->total, held->counted);
        Gathered gathered(source.size(), changed, held->candidates);
        pass_after_change(*held, source, before, changed, pairs, gathered);
        settle_moved_pairs(*held, before, pair_moves);
        Statement texts = db.prepare("SELECT text FROM chunks");
        const NextText next_text = text_reader(texts);
        console_write("    Building co-occurrence graph...");
        HeldRows rows = derive_held(*held, source, before, changed, pairs, gathered, next_text, index_.tokenize);
        auto prepared = std::make_shared<PreparedGraph>(std::move(rows));
        prepared->elapsed = elapsed;
        held->written = false;
        held->generation = prepared->generation = ++held_generation_;
        prepared->id_of = source.id_of;
        held_ = std::move(held);
        ++held_updates_;
        return prepared;
      }
    }
  } catch (...) {
    tally_.reset();
    throw;
  }
  held.reset();
  std::vector<term_graph::DocChange>().swap(changes);
  if (!tally_ && !ready()) {
    // A first graph (a first ingest) is built without keeping counts: they
    // hold every pair that ever shared a window, and a corpus that is not
    // changed again never needs them. The first change counts them.
    {
      std::lock_guard queue(changes_mutex_);
      std::vector<term_graph::DocChange>().swap(queued_);
      keep_changes_ = false;
    }
    return prepare_graph(db, cancel);
  }
  if (!tally_) {
    malloc_trim(0);
    term_graph::CountOptions options;
    options.threads = build_threads();
    std::vector<term_graph::DocText> docs = read_chunk_docs(db);
    std::size_t bytes = 0;
    for (const term_graph::DocText& doc : docs) bytes += doc.text.size();
    options.pairs_per_pass = pairs_per_pass(bytes);
    options.cancel = cancel;
    tally_ = std::make_unique<Tally>(Tally::count(std::move(docs), index_.tokenize, options));
    if (tally_->documents() > 0) ++recounts_;
    db.exec("PRAGMA shrink_memory");
  }
  if (tally_->documents() == 0) {
    // Counting an empty corpus again costs nothing; the texts of the
    // changes until then (a first ingest) need not be held.
    tally_.reset();
    std::lock_guard queue(changes_mutex_);
    std::vector<term_graph::DocChange>().swap(queued_);
    keep_changes_ = false;
    return nullptr;
  }
  console_write("    Building co-occurrence graph...");
  if (tally_->total_windows() == 0) return nullptr;

  const TallySource source(*tally_, tally_->total_windows(), tally_->term_windows());
  Statement texts = db.prepare("SELECT text FROM chunks");
  const NextText next_text = text_reader(texts);
  Graph graph = build_graph(source, next_text, index_.tokenize, term_graph::HELD_NEIGHBORS);
  held_ = hold(source, graph);
  Vocabulary vocabulary(source.size());
  for (TokenId rank = 0; rank < vocabulary.size(); ++rank) {
    if (graph.degree[rank] > 0) vocabulary[rank] = tally_->token(source.id_of[rank]);
  }
  auto prepared = std::make_shared<PreparedGraph>(std::move(vocabulary), std::move(graph));
  prepared->elapsed = elapsed;
  held_->generation = prepared->generation = ++held_generation_;
  prepared->id_of = source.id_of;
  return prepared;
}

namespace {

void print_done(const TermWidener::PreparedGraph& prepared);

}  // namespace

void TermWidener::write_graph(const PreparedGraph& prepared, bool merge) {
  if (prepared.held) throw std::logic_error("term graph: a held update is written in place");
  {
    std::unique_lock graph_lock(graph_mutex_);
    Transaction tx(db_);
    zirn::write_graph(db_, prepared.vocabulary, prepared.graph, merge);
    tx.commit();
  }
  ready_.store(true, std::memory_order_release);
  print_done(prepared);
}

TermWidener::InPlaceWrite TermWidener::write_graph_in_place(const PreparedGraph& prepared, const WriteTurn& turn,
                                                            const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw engine::BuildCancelled();
  const Vocabulary& vocabulary = prepared.vocabulary;
  const Graph& graph = prepared.graph;
  InPlaceWrite written;
  // Where the rows went, for the held graph's next update.
  RowPlaces places;
  RowPlaces* learned = prepared.id_of.empty() ? nullptr : &places;
  turn([&](Database& db) {
    // For readers on the shared connection; taken inside the turn, as the
    // writers' lock comes before it everywhere.
    std::unique_lock graph_lock(graph_mutex_);
    Transaction tx(db);
    prepare_tables(db);
    places.clear();
    if (prepared.held) {
      const HeldRows& rows = *prepared.held;
      written = {rows.updated.size(), rows.removed.size(), rows.added.size()};
      written.by_key = write_held_rows(db, rows, learned);
    } else {
      if (!db.prepare("SELECT 1 FROM cooccurrence LIMIT 1").step()) {
        // A first graph: written as it stands, without a copy of its rows.
        write_edges(db, vocabulary, graph, "cooccurrence", 0, SIZE_MAX);
        written = {0, 0, graph.edges};
      } else {
        if (learned != nullptr) places.reserve(graph.edges);
        EdgeChanges changes = diff_edges(db, vocabulary, graph, learned);
        written = {changes.updated.size(), changes.removed.size(), changes.added.size()};
        apply_edge_changes(db, vocabulary, changes, learned);
      }
      db.exec("DELETE FROM hub_terms");
      write_hubs(db, vocabulary, graph.hubs, "hub_terms");
    }
    tx.commit();
  });
  {
    // The tables now hold the graph the next held update starts from.
    std::lock_guard lock(tally_mutex_);
    if (held_ && prepared.generation != 0 && held_->generation == prepared.generation) {
      held_->written = true;
      for (const RowPlace& known : places)
        held_->rowid[std::size_t{prepared.id_of[known.term]} * SLOTS + known.place] = known.rowid;
    }
  }
  ready_.store(true, std::memory_order_release);
  print_done(prepared);
  return written;
}

void TermWidener::write_graph_in_turns(const PreparedGraph& prepared, bool merge, const WriteTurn& turn,
                                       const std::atomic<bool>* cancel, std::size_t rows_per_turn) {
  if (prepared.held) throw std::logic_error("term graph: a held update is written in place");
  const Vocabulary& vocabulary = prepared.vocabulary;
  const Graph& graph = prepared.graph;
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
  for (TokenId term = 0; term < graph.degree.size();) {
    in_transaction(
        [&](Database& db) { term = write_edges(db, vocabulary, graph, "cooccurrence_next", term, rows_per_turn); });
  }
  // Merging keeps the old edges the new graph lacks: copied after the new
  // ones, which they never replace.
  std::optional<std::int64_t> copied = 0;
  while (merge && copied) {
    in_transaction([&](Database& db) { copied = copy_old_edges(db, *copied, rows_per_turn); });
  }
  in_transaction([&](Database& db) { write_hubs(db, vocabulary, graph.hubs, "hub_terms_next"); });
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
  print_done(prepared);
}

namespace {

void print_done(const TermWidener::PreparedGraph& prepared) {
  const auto terms = static_cast<long long>(prepared.terms());
  const auto edges = static_cast<long long>(prepared.edges());
  console_line(" done (" + py_fixed(prepared.elapsed.elapsed_seconds(), 1) + "s, " + group_thousands(terms) +
               " terms, " + group_thousands(edges) + " edges, " + std::to_string(prepared.hubs()) + " hubs)");
}

}  // namespace

void TermWidener::settle_schema(Database& db) {
  prepare_tables(db);
  create_schema(db);
}

}  // namespace zirn
