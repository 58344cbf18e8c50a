// The term graph held between exact builds: a change derives again only
// what it reaches, at the held counts.
#include "ranking/term_graph_held.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/console.h"

namespace zirn::term_graph {
namespace {

// The tally ids of a list's first SLOTS neighbours.
std::array<TokenId, SLOTS> ids_of(const TallySource& source, std::span<const Neighbor> list) {
  std::array<TokenId, SLOTS> ids{};
  for (std::size_t idx = 0; idx < std::min(SLOTS, list.size()); ++idx) ids[idx] = source.id_of[list[idx].term];
  return ids;
}

// A neighbour of a list merged from a held one (see merged_list). A held
// neighbour that did not move keeps the pmi of its stored row: it is
// computed only where the list is read for it.
struct MergedNeighbor {
  std::optional<double> pmi;  // nullopt: not computed
  TokenId term;               // by rank
  std::uint32_t windows = 0;  // the pair's
};

double known_pmi(const Neighbor& neighbor) { return neighbor.pmi; }
// Throws std::bad_optional_access where merged_list left it out.
double known_pmi(const MergedNeighbor& neighbor) { return neighbor.pmi.value(); }

// `list`: the term's best neighbours, best first, `ids` their tally ids (of
// the first SLOTS at least); `more`: it has others, all ranked below them.
// Reads the pmi of the last one held only.
template <typename Entry>
void keep_list(HeldGraph& held, TokenId id, std::span<const Entry> list, std::span<const TokenId> ids, bool more) {
  const std::size_t count = std::min(SLOTS, list.size());
  for (std::size_t idx = 0; idx < count; ++idx) {
    held.kept[id * SLOTS + idx] = ids[idx];
    held.windows[id * SLOTS + idx] = list[idx].windows;
  }
  held.size[id] = static_cast<std::uint8_t>(count);
  held.more[id] = more || list.size() > count;
  held.worst[id] = count > 0 ? known_pmi(list[count - 1]) : 0.0;
}

}  // namespace

std::unique_ptr<HeldGraph> hold(const TallySource& source, const Graph& graph) {
  auto held = std::make_unique<HeldGraph>();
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

void save_held(SavedWriter& out, const Graph& graph, const Counts& counts) {
  const std::size_t vocabulary = counts.vocabulary.size();
  // Each array as HeldGraph::save writes it, one element at a time: by
  // slot, at(list, slot); by term, at(id, list, slots used).
  const auto by_slot = [&](auto at) {
    out.value<std::uint64_t>(vocabulary * SLOTS);
    for (TokenId id = 0; id < vocabulary; ++id) {
      const std::span<const Neighbor> list = graph.neighbors(id);
      for (std::size_t slot = 0; slot < SLOTS; ++slot) out.value(at(list, slot));
    }
  };
  const auto by_term = [&](auto at) {
    out.value<std::uint64_t>(vocabulary);
    for (TokenId id = 0; id < vocabulary; ++id) {
      const std::span<const Neighbor> list = graph.neighbors(id);
      out.value(at(id, list, std::min(SLOTS, list.size())));
    }
  };
  out.value(counts.total_windows);
  out.array(counts.term_windows);
  by_term([&](TokenId id, auto, std::size_t) { return graph.degree[id]; });
  by_slot([](std::span<const Neighbor> list, std::size_t slot) {
    return slot < list.size() ? list[slot].term : TokenId{0};
  });
  by_slot([](std::span<const Neighbor> list, std::size_t slot) {
    return slot < list.size() ? list[slot].windows : std::uint32_t{0};
  });
  by_term([](TokenId, auto, std::size_t count) { return static_cast<std::uint8_t>(count); });
  by_term([&](TokenId id, std::span<const Neighbor> list, std::size_t count) {
    return static_cast<std::uint8_t>(graph.degree[id] > list.size() || list.size() > count);
  });
  by_term([](TokenId, std::span<const Neighbor> list, std::size_t count) {
    return count > 0 ? list[count - 1].pmi : 0.0;
  });
  out.array(graph.candidates);
  out.value<std::uint64_t>(vocabulary * SLOTS);
  for (std::size_t slot = 0; slot < vocabulary * SLOTS; ++slot) out.value(std::uint32_t{0});
}

namespace {

// Marks, by tally id, the tokens of the changed texts the tally knows.
std::vector<std::uint8_t> touched_tokens(const Tally& tally, const std::vector<DocChange>& changes,
                                         const Tokenizer& tokenize) {
  std::unordered_set<std::string> tokens;
  for (const DocChange& change : changes) {
    for (const std::optional<std::string>* text : {&change.old_text, &change.new_text}) {
      if (!*text) continue;
      for (std::string& token : tokenize_text(tokenize, **text)) tokens.insert(std::move(token));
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
std::vector<std::uint8_t> take_up_windows(HeldGraph& held, const Tally& tally,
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
  PairMoves(std::vector<PairMove>& moves, const std::vector<std::uint8_t>& touched)
      : moves_(moves), touched_(touched) {
    std::sort(moves.begin(), moves.end(), [](const PairMove& x, const PairMove& y) {
      return std::tie(x.first, x.second) < std::tie(y.first, y.second);
    });
  }
  // The pair's windows after the change, when it moved.
  std::optional<std::uint32_t> after(TokenId a, TokenId b) const {
    if (!touched_[a] || !touched_[b]) return std::nullopt;
    const TokenId first = std::min(a, b);
    const TokenId second = std::max(a, b);
    const auto found = std::lower_bound(moves_.begin(), moves_.end(), std::tie(first, second),
                                        [](const PairMove& move, const auto& key) {
                                          return std::tie(move.first, move.second) < key;
                                        });
    if (found == moves_.end() || found->first != first || found->second != second) return std::nullopt;
    return found->after;
  }
  const std::vector<PairMove>& all() const { return moves_; }

 private:
  const std::vector<PairMove>& moves_;
  const std::vector<std::uint8_t>& touched_;
};

// A change as the steps of a held update see it.
struct ChangeView {
  HeldGraph& held;
  const TallySource& source;                 // at the held counts, after the change
  const std::vector<std::uint32_t>& before;  // by id: each token's held windows before the change
  const std::vector<std::uint8_t>& changed;  // by id: its windows were taken up
  const PairMoves& pairs;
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
    term_graph::offer(list, size_[slot], WIDE, neighbor);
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
bool held_moves(const ChangeView& view, TokenId id, std::vector<Moved>& moved) {
  const HeldGraph& held = view.held;
  const TallySource& source = view.source;
  const std::vector<std::uint8_t>& changed = view.changed;
  const std::size_t size = held.size[id];
  const TokenId* kept = &held.kept[id * SLOTS];
  const Neighbor last_held{held.worst[id], size > 0 ? source.rank[kept[size - 1]] : 0};
  const std::uint32_t now_id = source.windows_of(id);
  std::size_t above = 0;  // of the held ones, sure to stay
  for (std::size_t idx = 0; idx < size; ++idx) {
    const TokenId other = kept[idx];
    const std::optional<std::uint32_t> moved_to = view.pairs.after(id, other);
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
void pass_after_change(const ChangeView& view, Gathered& gathered) {
  HeldGraph& held = view.held;
  const TallySource& source = view.source;
  const std::vector<std::uint32_t>& before = view.before;
  const std::vector<std::uint8_t>& changed = view.changed;
  const PairMoves& pairs = view.pairs;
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
    if (!held_moves(view, id, moved)) {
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
  for (const PairMove& pair : pairs.all()) {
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
void settle_moved_pairs(HeldGraph& held, const std::vector<std::uint32_t>& before,
                        const std::vector<PairMove>& moves) {
  for (const PairMove& pair : moves) {
    const bool taken = edge_at(pair.after, before[pair.first], before[pair.second], held.total);
    const bool was = edge_at(pair.before, before[pair.first], before[pair.second], held.total);
    if (taken == was) continue;
    const std::uint32_t step = taken ? 1 : UINT32_MAX;
    held.degree[pair.first] += step;
    held.degree[pair.second] += step;
  }
}

// A list merged_list makes, with its buffers: reused from term to term.
struct MergedList {
  std::vector<Neighbor> came;         // the moved neighbours it may take, best first
  std::vector<MergedNeighbor> list;   // best first
  std::vector<TokenId> ids;           // by place: the tally ids of list's neighbours
  bool more = false;                  // it has others beyond, all ranked below
};

// The new list of a term whose counts did not move, from its held list and
// the pairs that moved (`moves`), into `merged`. False when fewer than the
// stored neighbours are known to rank above every one not held: only a
// whole pass over its pairs can tell the rest. The held neighbours that did
// not move keep their order and their pmi: theirs is computed only where a
// moved one is placed among them, or where it is read later (a neighbour
// newly stored, the last one held).
bool merged_list(const ChangeView& view, TokenId id, std::span<const Moved> moves, MergedList& merged) {
  const HeldGraph& held = view.held;
  const TallySource& source = view.source;
  std::vector<Neighbor>& came = merged.came;
  std::vector<MergedNeighbor>& list = merged.list;
  std::vector<TokenId>& ids = merged.ids;
  bool& more = merged.more;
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
    list.push_back({moved.pmi, moved.term, moved.windows});
    ids.push_back(source.id_of[moved.term]);
  };
  auto next = came.begin();
  for (std::size_t idx = 0; idx < size; ++idx) {
    const TokenId other = kept[idx];
    if (view.changed[other] || view.pairs.after(id, other)) continue;  // among the moves
    MergedNeighbor stays{std::nullopt, source.rank[other], held.windows[id * SLOTS + idx]};
    if (next != came.end()) {
      const Neighbor placed{pmi_of(idx), stays.term, stays.windows};
      stays.pmi = placed.pmi;
      while (next != came.end() && ranks_before(*next, placed)) take(*next++);
    }
    if (!stays.pmi && ((idx >= STORED && list.size() < STORED) || idx + 1 == size)) stays.pmi = pmi_of(idx);
    list.push_back(stays);
    ids.push_back(other);
  }
  for (; next != came.end(); ++next) take(*next);
  // The last one kept is read for the next update.
  if (const std::size_t last = std::min(list.size(), SLOTS); last > 0 && !list[last - 1].pmi) {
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
HeldRows derive_held(const ChangeView& view, Gathered& gathered, const TermWidener::NextText& next_text,
                     const Tokenizer& tokenize) {
  HeldGraph& held = view.held;
  const TallySource& source = view.source;
  const std::vector<std::uint32_t>& before = view.before;
  const std::vector<std::uint8_t>& changed = view.changed;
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
  // `list`: a std::span of Neighbor or of MergedNeighbor.
  auto rewrite = [&](TokenId id, auto list, std::span<const TokenId> ids, bool more) {
    const auto stored = list.first(std::min(STORED, list.size()));
    const TokenId term = source.rank[id];
    const TokenId* kept = &held.kept[id * SLOTS];
    std::uint32_t* rowid = &held.rowid[id * SLOTS];
    const std::size_t kept_size = std::min<std::size_t>(held.size[id], STORED);
    std::array<std::uint32_t, STORED> rowids{};  // of the new stored ones
    const bool term_moved = moved_count(id);
    for (std::size_t idx = 0; idx < stored.size(); ++idx) {
      const auto& neighbor = stored[idx];
      const TokenId other = ids[idx];
      const auto place = static_cast<std::uint32_t>(idx);
      const std::size_t was = static_cast<std::size_t>(std::find(kept, kept + kept_size, other) - kept);
      if (was == kept_size) {
        added.push_back({term, neighbor.term, known_pmi(neighbor), place});
        continue;
      }
      rowids[idx] = rowid[was];
      // The same windows of the pair and its tokens at the same W: the same pmi.
      if (term_moved || neighbor.windows != held.windows[id * SLOTS + was] || (changed[other] && moved_count(other)))
        updated.push_back({term, neighbor.term, known_pmi(neighbor), place, rowid[was]});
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
  MergedList merged;
  for (auto begin = moved.begin(); begin != moved.end();) {
    const TokenId id = begin->term;
    auto end = std::find_if(begin, moved.end(), [id](const Moved& move) { return move.term != id; });
    if (!whole[source.rank[id]]) {
      if (merged_list(view, id, {begin, end}, merged)) {
        rewrite(id, std::span<const MergedNeighbor>(merged.list), merged.ids, merged.more);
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

}  // namespace

HeldUpdate update_held(HeldGraph& held, const Tally& tally, HeldChange change, Database& db,
                       const Tokenizer& tokenize) {
  const std::vector<std::uint8_t> touched = touched_tokens(tally, change.changes, tokenize);
  std::vector<DocChange>().swap(change.changes);
  held.resize(tally.vocabulary_size());
  const std::vector<std::uint32_t> before = held.counted;  // by id: each token's windows before
  const std::vector<std::uint8_t> changed = take_up_windows(held, tally, touched);
  const PairMoves pairs(change.pair_moves, touched);
  const TallySource source(tally, held.total, held.counted);
  const ChangeView view{held, source, before, changed, pairs};
  Gathered gathered(source.size(), changed, held.candidates);
  pass_after_change(view, gathered);
  settle_moved_pairs(held, before, change.pair_moves);
  Statement texts = db.prepare("SELECT text FROM chunks");
  const TermWidener::NextText next_text = text_reader(texts);
  console_write("    Building co-occurrence graph...");
  HeldRows rows = derive_held(view, gathered, next_text, tokenize);
  return {std::move(rows), source.id_of};
}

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

}  // namespace zirn::term_graph
