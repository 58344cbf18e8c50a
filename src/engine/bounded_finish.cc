#include "engine/bounded_finish.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace zirn::engine {
namespace {

constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();
// Scores are sums of products in double (from float BM25 scores) and may
// exceed their exact value by a few ulps: every ceiling is raised by this.
constexpr double CEILING_MARGIN = 1.0 + 1e-9;
// Hits finished in the first round, at least; each round doubles.
constexpr std::size_t FIRST_ROUND = 8;

bool hit_before(const ScoredDoc& a, const ScoredDoc& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

double stage_ceiling(const QueryContext& ctx, const HitsHook& hook, const CeilingHook& ceiling, double score) {
  if (!hook) return score;
  if (!ceiling) return UNBOUNDED;
  return ceiling(ctx, score);
}

// The most the stages after the wave rescoring can make of `score`.
double after_wave_ceiling(const QueryContext& ctx, const StageRegistry& stages, double score) {
  score = stage_ceiling(ctx, stages.grammar.apply, stages.grammar.ceiling, score);
  score = stage_ceiling(ctx, stages.negation.penalize, stages.negation.ceiling, score);
  return score * CEILING_MARGIN;
}

// The most the post stages can make of `score`, in their order.
double post_ceiling(const QueryContext& ctx, const StageRegistry& stages, double score) {
  return after_wave_ceiling(ctx, stages, stage_ceiling(ctx, stages.wave.rescore, stages.wave.ceiling, score));
}

// The same for each of `hits` (scores before the post stages), from the
// hits' own wave ceilings when the stage states them.
void post_ceilings(const QueryContext& ctx, const StageRegistry& stages, std::vector<ScoredDoc>& hits) {
  if (stages.wave.rescore && stages.wave.hit_ceilings) {
    stages.wave.hit_ceilings(ctx, hits);
    for (ScoredDoc& hit : hits) hit.score = after_wave_ceiling(ctx, stages, hit.score);
  } else {
    for (ScoredDoc& hit : hits) hit.score = post_ceiling(ctx, stages, hit.score);
  }
}

void run_post_stages(const QueryContext& ctx, const StageRegistry& stages, std::vector<ScoredDoc>& hits) {
  if (stages.wave.rescore) stages.wave.rescore(ctx, hits);
  if (stages.grammar.apply) stages.grammar.apply(ctx, hits);
  if (stages.negation.penalize) stages.negation.penalize(ctx, hits);
  for (ScoredDoc& hit : hits)
    if (!std::isfinite(hit.score)) hit.score = 0;
}

// Hits this far ahead in a round have their coded tokens fetched early.
constexpr std::size_t FETCH_AHEAD = 4;

// Starts fetching where a built document's coded tokens lie (`bytes`
// false) or the tokens themselves, which the title signals read first.
void fetch_forward(const Generation& gen, DocIndex doc, bool bytes) {
  const BaseDocs& docs = *gen.base_docs;
  if (static_cast<std::size_t>(doc) + 1 >= docs.forward_offsets.size()) return;
  if (bytes) __builtin_prefetch(docs.forward_bytes.data() + docs.forward_offsets[doc]);
  else __builtin_prefetch(&docs.forward_offsets[doc]);
}

// The best `wanted` finished hits, worst on top of the heap.
class TopHits {
 public:
  explicit TopHits(std::size_t wanted) : wanted_(wanted) { heap_.reserve(wanted + 1); }
  // True when a hit scoring at most `ceiling` cannot enter.
  bool excludes(double ceiling) const { return heap_.size() == wanted_ && ceiling < heap_.front().hit.score; }
  void offer(const RankedHit& ranked) {
    auto worse = [](const RankedHit& a, const RankedHit& b) { return hit_before(a.hit, b.hit); };
    if (heap_.size() < wanted_) {
      heap_.push_back(ranked);
      std::push_heap(heap_.begin(), heap_.end(), worse);
    } else if (hit_before(ranked.hit, heap_.front().hit)) {
      std::pop_heap(heap_.begin(), heap_.end(), worse);
      heap_.back() = ranked;
      std::push_heap(heap_.begin(), heap_.end(), worse);
    }
  }
  std::vector<RankedHit> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), [](const RankedHit& a, const RankedHit& b) { return hit_before(a.hit, b.hit); });
    return std::move(heap_);
  }

 private:
  std::size_t wanted_;
  std::vector<RankedHit> heap_;
};

}  // namespace

double post_stage_ceiling(const QueryContext& ctx, const StageRegistry& stages, double score) {
  return post_ceiling(ctx, stages, score);
}

std::vector<RankedHit> best_after_stages(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                         const FineScoreWeights& weights, std::vector<FineScored>& pool,
                                         std::size_t second_tier, std::size_t wanted, bool prune,
                                         DocumentReadings* readings) {
  const std::size_t count = pool.size();
  second_tier = std::min(second_tier, count);
  const bool bounded = prune && post_ceiling(ctx, stages, 0) < UNBOUNDED;
  auto ceiling_of = [&](double score) { return bounded ? post_ceiling(ctx, stages, score) : UNBOUNDED; };
  std::vector<double> ceilings(count);
  for (std::size_t i = 0; i < count; ++i) {
    double before = pool[i].score;
    if (i < second_tier) before += second_tier_ceiling(plan, weights, pool[i]) * CEILING_MARGIN;
    ceilings[i] = ceiling_of(before);
  }
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  if (bounded)
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ceilings[a] > ceilings[b]; });

  TopHits top(wanted);
  std::vector<ScoredDoc> hits;
  std::vector<std::uint32_t> batch_order;
  // Hits of a round that wait for their own post-stage ceilings: where they
  // stand in the pool, and each one's most before the post stages.
  std::vector<std::uint32_t> waiting;
  std::vector<ScoredDoc> own;
  std::size_t next = 0;
  std::size_t round = bounded ? std::max(wanted, FIRST_ROUND) : count;
  while (next < count && !top.excludes(ceilings[order[next]])) {
    hits.clear();
    batch_order.clear();
    waiting.clear();
    own.clear();
    // The top stays as it is through a round, so each hit's checks may be
    // made in any order; the cheap ones first: the title (a few ids)
    // before the proximity scan (the whole text), the post stages' general
    // ceiling before the hits' own (which read their documents, side by
    // side). ceilings[at] holds already.
    const std::size_t end = std::min(count, next + round);
    for (std::size_t i = next; i < end; ++i)
      if (order[i] < second_tier) fetch_forward(ctx.gen, pool[order[i]].doc, false);
    for (; next < end && !top.excludes(ceilings[order[next]]); ++next) {
      std::uint32_t at = order[next];
      FineScored& hit = pool[at];
      if (next + FETCH_AHEAD < end && order[next + FETCH_AHEAD] < second_tier)
        fetch_forward(ctx.gen, pool[order[next + FETCH_AHEAD]].doc, true);
      if (at >= second_tier) {
        if (bounded) {
          waiting.push_back(at);
          own.push_back(ScoredDoc{hit.doc, hit.score});
        } else {
          batch_order.push_back(at);
        }
        continue;
      }
      add_title_signals(ctx.gen, plan, weights, hit, readings);
      const double proximity = proximity_ceiling(plan, weights, hit);
      if (proximity <= 0) {
        batch_order.push_back(at);
        continue;
      }
      const double most = hit.score + proximity * CEILING_MARGIN;
      if (top.excludes(ceiling_of(most))) continue;
      if (bounded) {
        waiting.push_back(at);
        own.push_back(ScoredDoc{hit.doc, most});
      } else {
        add_proximity_signals(ctx.gen, plan, weights, hit, readings);
        batch_order.push_back(at);
      }
    }
    if (!own.empty()) post_ceilings(ctx, stages, own);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (top.excludes(own[i].score)) continue;
      const std::uint32_t at = waiting[i];
      if (at < second_tier) add_proximity_signals(ctx.gen, plan, weights, pool[at], readings);
      batch_order.push_back(at);
    }
    // The stages see each batch best first, as they would see the whole pool.
    std::sort(batch_order.begin(), batch_order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return hit_before(ScoredDoc{pool[a].doc, pool[a].score}, ScoredDoc{pool[b].doc, pool[b].score});
    });
    for (std::uint32_t at : batch_order) hits.push_back(ScoredDoc{pool[at].doc, pool[at].score});
    run_post_stages(ctx, stages, hits);
    for (std::size_t i = 0; i < hits.size(); ++i) top.offer(RankedHit{hits[i], batch_order[i]});
    round *= 2;
  }
  return top.take_sorted();
}

}  // namespace zirn::engine
