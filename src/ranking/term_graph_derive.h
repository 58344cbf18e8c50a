#pragma once
// The term graph derived from counts: which pairs are edges (pmi > 0 over at
// least MIN_COOCCUR shared windows), each term's best neighbours, its degree,
// the hub candidates and the hubs. The same derivation serves a whole build
// (counts of every text, see term_widener_counts.h) and the kept counts
// (term_graph_tally.h, at the corpus's counts or at held ones). Internal to
// the term widener.
//
// Pure functions of their inputs; not thread-safe on a shared Graph.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "ranking/term_graph_tally.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_counts.h"

namespace zirn::term_graph {

// Neighbours stored per term, and held per term between exact builds.
constexpr std::size_t STORED = TermWidener::NEIGHBORS_STORED;
constexpr std::size_t SLOTS = HELD_NEIGHBORS;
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

// The graph of one build, by rank (ids in code-point order of the tokens).
// Each term keeps only the neighbours ever read in order, best first:
// NEIGHBORS_STORED of them, or DIVERSITY_NEIGHBORS for the hub candidates;
// its degree counts them all.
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

// ---- what a derivation reads: a Source ---------------------------------------
// size(), total_windows(), term_windows(rank), pair_windows(rank, rank),
// rank_of(token) and for_each_pair(visit(a, b, windows)), a < b, by rank.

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
    for (const std::vector<KeptPair>& partition : counts.partitions) {
      for (const KeptPair& pair : partition) visit(pair.first, pair.second, pair.count);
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

// ---- a pair's pmi and whether it is an edge -----------------------------------

// p_ab / (p_a * p_b) of a pair, in this order of operations (the stored
// pmi is its log). The product is the same whichever term comes first.
inline double pmi_ratio(std::uint32_t windows, std::uint32_t windows_a, std::uint32_t windows_b,
                        std::uint64_t total_windows) {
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
                                       std::uint64_t total);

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

// ---- neighbour lists ---------------------------------------------------------

// Best first: the higher pmi, then the higher rank.
inline bool ranks_before(const Neighbor& x, const Neighbor& y) {
  if (x.pmi != y.pmi) return x.pmi > y.pmi;
  return x.term > y.term;
}

// Keeps the best `capacity` neighbours offered: a heap with the worst on
// top once full, put in order by std::sort_heap with ranks_before.
inline void offer(Neighbor* list, std::uint32_t& size, std::uint32_t capacity, Neighbor candidate) {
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
// candidates), best first, of every term or (`only`, by rank) of some:
// pairs with no listed side are passed over before their ratio.
// REQUIRES: graph.degree, graph.terms and graph.candidates set.
// Instantiated for CountsSource and TallySource.
template <typename Source>
void collect_neighbors(const Source& source, Graph& graph, const std::vector<std::uint8_t>* only = nullptr,
                       std::size_t list_size = TermWidener::NEIGHBORS_STORED);

// ---- the hub candidates and the hubs -----------------------------------------
// The hub candidates are the HUB_CANDIDATES terms of highest degree; of
// equal degrees, the one whose first edge came first in the texts, in
// storage order. Counts keep no window where pairs first met: where that
// order decides something (which terms of the pool's last degree are in
// it, and the order of hubs of equal degree and score) it is found by
// reading the texts from the start until each term in question has met
// its first edge partner.

// The pool's terms by degree, then rank. When more terms share its last
// degree than there are places left, and they can be hubs, all of them are
// listed: collect_hubs decides which are in, once their lists are known.
// REQUIRES: graph.degree and graph.terms set.
void collect_candidates(Graph& graph);

// The hubs among the pool, by degree x diversity, then degree, then first
// edge (`next_text` is read, from the start of the stored texts, only for
// the terms whose place that decides). REQUIRES: the candidates' lists
// collected. Throws what the tokenizer and `next_text` throw.
// Instantiated for CountsSource and TallySource.
template <typename Source>
void collect_hubs(const Source& source, Graph& graph, const TermWidener::NextText& next_text,
                  const Tokenizer& tokenize);

// The stored texts one by one, in the order `texts` (a SELECT of them)
// reads; `texts` must outlive the reader.
TermWidener::NextText text_reader(Statement& texts);

// The whole graph: `list_size` neighbours a term (more than are stored, for
// a graph held). Instantiated for CountsSource and TallySource.
template <typename Source>
Graph build_graph(const Source& source, const TermWidener::NextText& next_text, const Tokenizer& tokenize,
                  std::size_t list_size);

}  // namespace zirn::term_graph
