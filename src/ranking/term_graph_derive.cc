// The term graph derived from counts: edges, neighbour lists, degrees, hub
// candidates and hubs.
#include "ranking/term_graph_derive.h"

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zirn::term_graph {

// Out-of-line slow path of edge_at for ratios near 1, which decides with the same floating-point
// pmi_ratio > 1.0 test that for_each_kept_pair and collect_neighbors apply.
bool ratio_above_one(std::uint32_t windows, std::uint32_t windows_a, std::uint32_t windows_b, std::uint64_t total) {
  return pmi_ratio(windows, windows_a, windows_b, total) > 1.0;
}

namespace {

// Where a term first took part in an edge: the window where the pair met, the
// pair itself, and whether the term was its smaller token (which counts first).
struct FirstSeen {
  // UINT32_MAX marks a term with no edge found yet; since tie() compares the window first, such an
  // entry, like a default FirstSeen, sorts after every real one.
  std::uint32_t window = UINT32_MAX;
  TokenId smaller = 0;
  TokenId larger = 0;
  // 0 when the term was the pair's smaller id, so at the same window and pair the smaller token
  // orders first.
  std::uint8_t side = 0;
  // Lexicographic order: earlier window, then smaller pair by its lower then higher id, then side.
  auto tie() const { return std::tie(window, smaller, larger, side); }
};

// Calls `visit(a, b, ratio)` for every edge.
template <typename Source, typename Visit>
void for_each_kept_pair(const Source& source, Visit&& visit) {
  // The same edge test collect_neighbors applies (at least MIN_COOCCUR windows and ratio > 1.0),
  // so the degrees count exactly the pairs later offered to the lists.
  source.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) {
    if (windows < TermWidener::MIN_COOCCUR) return;
    const double ratio = pmi_ratio(source, a, b, windows);
    if (ratio > 1.0) visit(a, b, ratio);
  });
}

}  // namespace

template <typename Source>
void collect_neighbors(const Source& source, Graph& graph, const std::vector<std::uint8_t>* only,
                       std::size_t list_size) {
  const std::size_t vocabulary = source.size();
  std::vector<std::uint32_t> capacity(vocabulary, 0);
  // A term outside `only` keeps capacity 0 and gets an empty list; no pair is ever offered to it.
  for (const TokenId term : graph.terms) {
    if (only == nullptr || (*only)[term])
      capacity[term] = std::min<std::uint32_t>(graph.degree[term], list_size);
  }
  // Runs after the terms loop, so a candidate's capacity becomes min(degree, DIVERSITY_NEIGHBORS)
  // whatever `list_size` is.
  for (const TokenId term : graph.candidates) {
    if (only == nullptr || (*only)[term])
      capacity[term] = std::min<std::uint32_t>(graph.degree[term], TermWidener::DIVERSITY_NEIGHBORS);
  }
  graph.list_begin.assign(vocabulary + 1, 0);
  // Prefix sums lay all lists end to end in `entries`: capacities 2, 0, 3 give list_begin 0, 2, 2,
  // 5 and five entries.
  for (std::size_t id = 0; id < vocabulary; ++id) graph.list_begin[id + 1] = graph.list_begin[id] + capacity[id];
  graph.entries.resize(graph.list_begin[vocabulary]);
  // Filled slots per term; never exceeds its capacity, which offer relies on.
  std::vector<std::uint32_t> size(vocabulary, 0);
  // Each edge is offered to both ends, each listing the other term, with pmi stored as log(ratio)
  // (positive since ratio > 1).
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
    // With a filter, a pair whose sides both have capacity 0 is dropped before its ratio is
    // computed.
    source.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) {
      if ((capacity[a] | capacity[b]) == 0 || windows < TermWidener::MIN_COOCCUR) return;
      const double ratio = pmi_ratio(source, a, b, windows);
      if (ratio > 1.0) offer_pair(a, b, windows, ratio);
    });
  }
  for (const TokenId term : graph.terms) {
    Neighbor* list = &graph.entries[graph.list_begin[term]];
    // Turns each heap into best-first order by ranks_before; candidates are a subset of terms, so
    // their lists are sorted here too.
    std::sort_heap(list, list + size[term], ranks_before);
    // Counts the rows a term contributes, at most NEIGHBORS_STORED even when its list holds more.
    graph.edges += std::min<std::size_t>(size[term], TermWidener::NEIGHBORS_STORED);
  }
}

namespace {

template <typename Source>
double diversity_of(const Source& source, std::span<const Neighbor> list) {
  // Fraction of pairs among a term's best DIVERSITY_NEIGHBORS neighbours that share fewer than
  // MIN_COOCCUR windows: 4 neighbours give 6 pairs, 3 of them unlinked give 0.5.
  const std::size_t examined = std::min(TermWidener::DIVERSITY_NEIGHBORS, list.size());
  std::size_t pairs_checked = 0;
  std::size_t disconnected = 0;
  for (std::size_t i = 0; i < examined; ++i) {
    for (std::size_t j = i + 1; j < examined; ++j) {
      ++pairs_checked;
      if (source.pair_windows(list[i].term, list[j].term) < TermWidener::MIN_COOCCUR) ++disconnected;
    }
  }
  // The max with 1 makes lists of 0 or 1 neighbour score 0 rather than divide by zero.
  return static_cast<double>(disconnected) / static_cast<double>(std::max<std::size_t>(pairs_checked, 1));
}

// Degrees; terms in rank order (their first-seen order is found apart).
template <typename Source>
void collect_degrees(const Source& source, Graph& graph) {
  graph.degree.assign(source.size(), 0);
  for_each_kept_pair(source, [&](TokenId a, TokenId b, double) {
    ++graph.degree[a];
    ++graph.degree[b];
  });
  // Ascending id is rank order, so graph.terms comes out sorted by rank.
  for (TokenId term = 0; term < graph.degree.size(); ++term) {
    if (graph.degree[term] > 0) graph.terms.push_back(term);
  }
}

// Where each of `wanted` (ranks) first took part in an edge, reading the
// texts from `next_text` in storage order; a term never met stays last.
template <typename Source>
std::vector<FirstSeen> first_seen(const Source& source, const std::vector<TokenId>& wanted,
                                  const TermWidener::NextText& next_text, const Tokenizer& tokenize) {
  std::vector<FirstSeen> first(wanted.size());
  std::unordered_map<TokenId, std::size_t> slot;
  // Maps each wanted term to its slot in the result. `wanted` must hold no duplicates: a repeated
  // term's second slot would never fill, `left` would never reach 0, and every text would be read.
  for (std::size_t idx = 0; idx < wanted.size(); ++idx) slot.emplace(wanted[idx], idx);
  std::size_t left = wanted.size();
  // One window per token start, counted across all texts; the last starts of a text give windows
  // shorter than WINDOW_SIZE.
  std::uint64_t window = 0;
  std::string text;
  constexpr TokenId UNKNOWN = UINT32_MAX;
  while (left > 0 && next_text(text)) {
    std::vector<TokenId> tokens;
    for (const std::string& token : tokenize_text(tokenize, text)) {
      tokens.push_back(source.rank_of(token).value_or(UNKNOWN));
    }
    for (std::size_t begin = 0; begin < tokens.size() && left > 0; ++begin, ++window) {
      std::array<TokenId, TermWidener::WINDOW_SIZE> distinct{};
      std::size_t size = 0;
      for (std::size_t pos = begin; pos < std::min(tokens.size(), begin + TermWidener::WINDOW_SIZE); ++pos) {
        // Tokens absent from the source are skipped; the rest are deduplicated in order of
        // appearance.
        if (tokens[pos] != UNKNOWN && std::find(distinct.begin(), distinct.begin() + size, tokens[pos]) ==
                                          distinct.begin() + size)
          distinct[size++] = tokens[pos];
      }
      for (std::size_t idx = 0; idx < size; ++idx) {
        auto found = slot.find(distinct[idx]);
        // Skips terms not asked for and terms already placed, so only the first window with an
        // edge counts.
        if (found == slot.end() || first[found->second].window != UINT32_MAX) continue;
        const TokenId term = distinct[idx];
        FirstSeen best;
        for (std::size_t other = 0; other < size; ++other) {
          const TokenId partner = distinct[other];
          // Within one window the smallest tie() picks the edge partner; a window with no edge
          // partner leaves the term open for later windows.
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

}  // namespace

void collect_candidates(Graph& graph) {
  // The pool is HUB_CANDIDATES places, or fewer when fewer terms have an edge.
  graph.pool = std::min(graph.terms.size(), TermWidener::HUB_CANDIDATES);
  graph.candidates.clear();
  if (graph.pool == 0) return;
  std::vector<std::uint32_t> top;  // the pool's degrees, the lowest first out
  top.reserve(graph.pool);
  for (const TokenId term : graph.terms) {
    const std::uint32_t degree = graph.degree[term];
    // A min-heap of the highest `pool` degrees. Equal degrees are skipped once full, so the top
    // ends as the pool's last degree.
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
  // With pool 3 and degrees 9, 5, 5, 5, 2 the cut is 5: 9 is in, three 5s compete for 2 places.
  const std::size_t places = graph.pool - graph.candidates.size();
  // Below MIN_HUB_DEGREE none can be a hub, so the places go by rank. Otherwise all are kept and
  // collect_hubs picks the winners.
  if (cut < TermWidener::MIN_HUB_DEGREE) at_cut.resize(places);
  graph.candidates.insert(graph.candidates.end(), at_cut.begin(), at_cut.end());
  // Stable, so equal degrees stay in rank order as graph.terms gave them.
  std::stable_sort(graph.candidates.begin(), graph.candidates.end(),
                   [&](TokenId x, TokenId y) { return graph.degree[x] > graph.degree[y]; });
}

namespace {

double score(const Hub& hub) { return static_cast<double>(hub.degree) * hub.diversity; }

}  // namespace

template <typename Source>
void collect_hubs(const Source& source, Graph& graph, const TermWidener::NextText& next_text,
                  const Tokenizer& tokenize) {
  const std::vector<TokenId>& candidates = graph.candidates;
  // Listed beyond the pool: candidates[contested, end) share the last
  // degree, and compete for pool - contested places.
  std::size_t contested = candidates.size();
  if (candidates.size() > graph.pool) {
    contested = graph.pool;
    while (contested > 0 && graph.degree[candidates[contested - 1]] == graph.degree[candidates.back()]) --contested;
  }
  std::vector<Hub> hubs;
  // Contested candidates are scored too; the ones that lose their place are removed below.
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
  // After this sort, hubs tied on score and degree are adjacent, so comparing neighbours finds
  // each tied run.
  std::stable_sort(hubs.begin(), hubs.end(), by_score);
  std::vector<TokenId> wanted(candidates.begin() + static_cast<std::ptrdiff_t>(contested), candidates.end());
  for (std::size_t idx = 0; idx + 1 < hubs.size(); ++idx) {
    if (by_score(hubs[idx], hubs[idx + 1])) continue;
    wanted.push_back(hubs[idx].term);
    wanted.push_back(hubs[idx + 1].term);
  }
  // Sorted and deduplicated because first_seen needs distinct terms.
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
    // Rivals in first-edge order take the pool - contested places left; the rest, including rivals
    // never seen with an edge (they sort last), are dropped.
    left_out.insert(rivals.begin() + static_cast<std::ptrdiff_t>(graph.pool - contested), rivals.end());
  }
  std::erase_if(hubs, [&](const Hub& hub) { return left_out.contains(hub.term); });
  std::stable_sort(hubs.begin(), hubs.end(), [&](const Hub& x, const Hub& y) {
    // Score and degree decide first. Only a full tie falls to first edge; terms not looked up
    // compare equal there and keep their order.
    if (by_score(x, y) || by_score(y, x)) return by_score(x, y);
    return first_of(x.term).tie() < first_of(y.term).tie();
  });
  // At most HUBS_KEPT hubs remain, best first.
  if (hubs.size() > TermWidener::HUBS_KEPT) hubs.resize(TermWidener::HUBS_KEPT);
  graph.hubs = std::move(hubs);
}

TermWidener::NextText text_reader(Statement& texts) {
  // Each call steps the statement and copies column 0; it returns false once the rows run out.
  return [&texts](std::string& text) {
    if (!texts.step()) return false;
    text = texts.column_text(0);
    return true;
  };
}

template <typename Source>
Graph build_graph(const Source& source, const TermWidener::NextText& next_text, const Tokenizer& tokenize,
                  std::size_t list_size) {
  Graph graph;
  // Order matters: candidates need degrees and terms, list capacities need candidates, and
  // diversity reads the collected lists.
  collect_degrees(source, graph);
  collect_candidates(graph);
  collect_neighbors(source, graph, nullptr, list_size);
  collect_hubs(source, graph, next_text, tokenize);
  return graph;
}

// The templates are defined only in this file, so these explicit instantiations supply the two
// Source types used elsewhere.
template void collect_neighbors(const CountsSource&, Graph&, const std::vector<std::uint8_t>*, std::size_t);
template void collect_neighbors(const TallySource&, Graph&, const std::vector<std::uint8_t>*, std::size_t);
template void collect_hubs(const CountsSource&, Graph&, const TermWidener::NextText&, const Tokenizer&);
template void collect_hubs(const TallySource&, Graph&, const TermWidener::NextText&, const Tokenizer&);
template Graph build_graph(const CountsSource&, const TermWidener::NextText&, const Tokenizer&, std::size_t);
template Graph build_graph(const TallySource&, const TermWidener::NextText&, const Tokenizer&, std::size_t);

}  // namespace zirn::term_graph
