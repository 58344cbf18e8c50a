// retrieve and keyword_search: the query path over one generation.

#include "engine/retrieval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/text.h"
#include "engine/bounded_finish.h"
#include "engine/engine.h"
#include "engine/fine_score.h"
#include "engine/first_stage.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"
#include "engine/tokenizer.h"

namespace zirn::engine {
namespace {

// First-stage hits handed to the spatial widening as "the top hits".
constexpr std::size_t SPATIAL_SEED_HITS = 100;

// The first tier past the pool holds this many hits, each next one twice
// as many as the one before.
constexpr std::size_t PAST_POOL_TIER = POST_STAGE_DEPTH;

// Bounds are raised by this: scores are sums of products in double (from
// float BM25 scores) and may exceed their exact value by a few ulps.
constexpr double BOUND_MARGIN = 1.0 + 1e-9;

std::atomic<bool> pruning{true};

// Where an entry stands in a ranking: higher score first, then lower document.
struct RankKey {
  double score = 0;
  DocIndex doc = 0;
  std::uint32_t at = 0;  // position in the list it was made from
};

// A NaN score ranks last, so selection always sees a total order.
RankKey rank_key(double score, DocIndex doc, std::size_t at) {
  return {std::isnan(score) ? -std::numeric_limits<double>::infinity() : score, doc, static_cast<std::uint32_t>(at)};
}

bool key_before(const RankKey& a, const RankKey& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

// Leaves the best `count` keys first, sorted. The order is total (documents
// are distinct), so this is the ranking a full sort would give.
void select_best(std::vector<RankKey>& keys, std::size_t count) {
  count = std::min(count, keys.size());
  auto cut = keys.begin() + static_cast<std::ptrdiff_t>(count);
  if (cut != keys.end()) std::nth_element(keys.begin(), cut, keys.end(), key_before);
  std::sort(keys.begin(), cut, key_before);
  keys.resize(count);
}

// The first tier of the best `count` candidates, best first.
std::vector<FineScored> best_first_tier(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                                        std::span<const Candidate> candidates, std::size_t count) {
  thread_local std::vector<double> scores;
  thread_local std::vector<RankKey> keys;
  first_tier_scores(gen, plan, weights, candidates, scores);
  keys.resize(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) keys[i] = rank_key(scores[i], candidates[i].doc, i);
  select_best(keys, count);
  std::vector<FineScored> best;
  best.reserve(keys.size());
  for (const RankKey& key : keys) best.push_back(score_candidate(gen, plan, weights, candidates[key.at]));
  return best;
}

// The spatial stage's extra documents next to `best` (the best first-stage
// hits, best first), scored, sorted by document, and only those that hold a
// query term: a neighbour that shares no word with the query is not a
// match, however close.
std::vector<Candidate> spatial_extras(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                      const std::vector<Candidate>& best) {
  if (!stages.spatial.widen) return {};
  std::vector<ScoredDoc> seeds;
  seeds.reserve(best.size());
  for (const Candidate& c : best) seeds.push_back(ScoredDoc{c.doc, c.bm25});
  std::vector<DocIndex> extra = stages.spatial.widen(ctx, seeds);
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  while (!extra.empty() && extra.back() >= ctx.gen.doc_count()) extra.pop_back();
  std::vector<Candidate> scored = score_documents(ctx.gen, plan.terms, extra);
  std::erase_if(scored, [](const Candidate& c) { return c.term_mask == 0; });
  return scored;
}

// Appends the extras (sorted by document) that `candidates` lacks and that
// pass the field filters.
void add_extras(std::vector<Candidate>& candidates, const std::vector<Candidate>& extras, const DocFilter* filter) {
  if (extras.empty()) return;
  std::vector<bool> known(extras.size(), false);
  for (const Candidate& c : candidates) {
    auto it = std::lower_bound(extras.begin(), extras.end(), c.doc,
                               [](const Candidate& extra, DocIndex doc) { return extra.doc < doc; });
    if (it != extras.end() && it->doc == c.doc) known[static_cast<std::size_t>(it - extras.begin())] = true;
  }
  for (std::size_t i = 0; i < extras.size(); ++i)
    if (!known[i] && (filter == nullptr || (*filter)(extras[i].doc))) candidates.push_back(extras[i]);
}

// The documents the ranking fine-scores: the first stage's best `depth` by
// BM25 (their count in `first_stage_count`), then the spatial extras next to
// the best of them that the first stage did not keep. In no order.
std::vector<Candidate> depth_candidates(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                        const DocFilter* filter, std::size_t depth, std::size_t& first_stage_count) {
  std::vector<Candidate> candidates = first_stage(ctx.gen, plan.terms, depth, Strategy::automatic, Order::any, filter);
  first_stage_count = candidates.size();
  std::vector<Candidate> seeds = candidates;
  const auto seed_count = static_cast<std::ptrdiff_t>(std::min(seeds.size(), SPATIAL_SEED_HITS));
  std::partial_sort(seeds.begin(), seeds.begin() + seed_count, seeds.end(), [](const Candidate& a, const Candidate& b) {
    return ranks_before(a.bm25, a.doc, b.bm25, b.doc);
  });
  seeds.resize(static_cast<std::size_t>(seed_count));
  add_extras(candidates, spatial_extras(ctx, stages, plan, seeds), filter);
  return candidates;
}

LiftedScore first_tier_lift(const QueryContext& ctx, const QueryPlan& plan, const FineScoreWeights& weights) {
  LiftedScore lifted{{}, [&](const Candidate& c) { return first_tier_score(ctx.gen, plan, weights, c); }, {}};
  for (std::size_t held = 0; held < lifted.lift.size(); ++held)
    lifted.lift[held] = first_tier_factor(plan, weights, held) * BOUND_MARGIN;
  for (std::size_t slot = 0; slot < lifted.least_with.size(); ++slot)
    lifted.least_with[slot] = first_tier_least(plan, weights, slot) / BOUND_MARGIN;
  return lifted;
}

// The best `pool` by first tier of the first stage's best `depth` by BM25
// and the spatial extras. With `prune`, one scan ranks every document by
// its first tier directly, skipping those whose BM25 bound times
// first_tier_factor (for the query terms they may hold) cannot reach the
// pool; its result equals the depth cut's whenever every document of it
// is within the depth by BM25, which the scan reports (otherwise the depth
// is cut as without pruning). The spatial extras are then left out: each
// holds a query term and passes the filters, so the scan ranked it too,
// and below every member when it is not one.
std::vector<FineScored> first_tier_pool(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                        const FineScoreWeights& weights, const DocFilter* filter, std::size_t depth,
                                        std::size_t pool, bool prune) {
  if (prune) {
    LiftedScan scan = first_stage_lifted(ctx.gen, plan.terms, pool, first_tier_lift(ctx, plan, weights), filter, depth);
    if (scan.bm25_reach <= depth) return best_first_tier(ctx.gen, plan, weights, scan.best, pool);
  }
  std::size_t first_stage_count = 0;
  return best_first_tier(ctx.gen, plan, weights, depth_candidates(ctx, stages, plan, filter, depth, first_stage_count),
                         pool);
}

// The best of a pool and the hits finished from it.
struct Finished {
  std::vector<FineScored> pool;
  std::vector<RankedHit> ranked;
};

// Retrieve from a narrow first pass: the best `second_tier` by first tier
// instead of the whole pool, when that provably gives the whole pool's
// hits. Every document the narrow pass leaves out (a spatial extra too, as
// in first_tier_pool) ranks after all it keeps (so those keep their
// places, and tiers, in the pool), gets no second tier, and scores at most
// the lowest of them before the post stages: at most that raised by the
// post stages' ceilings in the end. When that is below the top_k-th hit
// finished, nothing left out can enter. Otherwise nothing (the caller
// ranks the whole pool).
std::optional<Finished> finish_narrow(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                      const FineScoreWeights& weights, const DocFilter* filter, std::size_t depth,
                                      std::size_t pool_size, std::size_t second_tier, std::size_t wanted,
                                      DocumentReadings& readings) {
  if (second_tier >= pool_size || !std::isfinite(post_stage_ceiling(ctx, stages, 0))) return std::nullopt;
  LiftedScan scan =
      first_stage_lifted(ctx.gen, plan.terms, second_tier, first_tier_lift(ctx, plan, weights), filter, depth);
  if (scan.bm25_reach > depth) return std::nullopt;
  const bool everything = scan.best.size() < second_tier;
  Finished out;
  out.pool = best_first_tier(ctx.gen, plan, weights, scan.best, second_tier);
  out.ranked = best_after_stages(ctx, stages, plan, weights, out.pool, second_tier, wanted, true, &readings);
  if (everything) return out;
  const double lowest = out.pool.empty() ? 0 : std::max(0.0, out.pool.back().score);
  const double ceiling = post_stage_ceiling(ctx, stages, lowest * BOUND_MARGIN);
  if (out.ranked.size() == wanted && ceiling < out.ranked.back().hit.score) return out;
  return std::nullopt;
}

// The ranking's documents after the pool's `pool_size`, in the order the
// tiers past the pool take them, `count` at most: the rest of the
// documents of the depth by first tier, then, when the first stage was cut
// at the depth, the other matches by BM25. Each with its first tier.
std::vector<FineScored> past_the_pool(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                      const FineScoreWeights& weights, const DocFilter* filter, std::size_t depth,
                                      std::size_t pool_size, std::size_t count) {
  std::size_t first_stage_count = 0;
  std::vector<Candidate> candidates = depth_candidates(ctx, stages, plan, filter, depth, first_stage_count);
  std::vector<FineScored> ranked = best_first_tier(ctx.gen, plan, weights, candidates, pool_size + count);
  std::vector<FineScored> out(ranked.begin() + static_cast<std::ptrdiff_t>(std::min(pool_size, ranked.size())),
                              ranked.end());
  if (out.size() >= count || first_stage_count < depth) return out;
  std::vector<DocIndex> held;
  held.reserve(candidates.size());
  for (const Candidate& c : candidates) held.push_back(c.doc);
  std::sort(held.begin(), held.end());
  // Ties break by document, so these begin with the first stage's best
  // `depth`; the extras among them are skipped too.
  const std::size_t reach = candidates.size() + (count - out.size());
  for (const Candidate& c : first_stage(ctx.gen, plan.terms, reach, Strategy::automatic, Order::best_first, filter)) {
    if (std::binary_search(held.begin(), held.end(), c.doc)) continue;
    out.push_back(score_candidate(ctx.gen, plan, weights, c));
    if (out.size() == count) break;
  }
  return out;
}

// A hit past the pool with its signals (no second tier).
struct DeepHit {
  ScoredDoc hit;
  ScoreSignals signals;
};

// The first `count` hits after the pool's, for a top_k beyond it. The
// documents past the pool (past_the_pool) fall in tiers of PAST_POOL_TIER,
// then twice, four times that...; each tier goes through the post stages
// and is ranked within itself, after every tier before it. The cuts are the
// same whatever `count`, so a larger top_k only adds hits behind a smaller
// one's, and the pages of one query never overlap.
std::vector<DeepHit> rank_past_the_pool(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                        const FineScoreWeights& weights, const DocFilter* filter, std::size_t depth,
                                        std::size_t pool_size, std::size_t count, bool prune) {
  std::size_t tiers_end = 0;
  for (std::size_t size = PAST_POOL_TIER; tiers_end < count; size *= 2) tiers_end += size;
  const std::vector<FineScored> rest = past_the_pool(ctx, stages, plan, weights, filter, depth, pool_size, tiers_end);
  std::vector<DeepHit> out;
  out.reserve(std::min(count, rest.size()));
  for (std::size_t begin = 0, size = PAST_POOL_TIER; begin < count && begin < rest.size(); begin += size, size *= 2) {
    const std::size_t end = std::min(begin + size, rest.size());
    std::vector<FineScored> tier(rest.begin() + static_cast<std::ptrdiff_t>(begin),
                                 rest.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t wanted = std::min(end, count) - begin;
    for (const RankedHit& ranked : best_after_stages(ctx, stages, plan, weights, tier, 0, wanted, prune))
      out.push_back(DeepHit{ranked.hit, tier[ranked.at].signals});
  }
  return out;
}

// The query as the stages parse it: what is searched, and its terms.
QueryPlan parse_query(QueryContext& ctx, const StageRegistry& stages, std::string_view widening) {
  if (stages.negation.parse) stages.negation.parse(ctx);
  if (stages.grammar.parse) stages.grammar.parse(ctx);
  ctx.tokens = _tokenize(ctx.search_text);
  return plan_query(ctx.gen, ctx.tokens, ctx.search_text, _tokenize(widening));
}

// Live documents that hold one of `terms` and pass `filter`: one pass over
// the lists, each document once (a bit per document). With a filter,
// counting stops once the count passes `filtered_limit`.
std::size_t count_holding(const Generation& gen, std::span<const QueryTerm> terms, const DocFilter* filter,
                          std::size_t filtered_limit) {
  std::vector<std::uint64_t> seen((gen.doc_count() + 63) / 64, 0);
  std::size_t count = 0;
  const std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    for (const PostingSpan& list : {gen.base_postings(terms[slot].term), gen.added_postings_of(terms[slot].term)}) {
      for (DocIndex doc : list.docs) {
        std::uint64_t& word = seen[doc / 64];
        const std::uint64_t bit = std::uint64_t{1} << (doc % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        if (!gen.is_live(doc) || (filter != nullptr && !(*filter)(doc))) continue;
        if (++count > filtered_limit && filter != nullptr) return count;
      }
    }
  }
  return count;
}

}  // namespace

void set_retrieve_pruning(bool on) { pruning.store(on); }

std::size_t effective_search_depth(std::size_t live_docs, int configured) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  return std::max(MIN_AUTO_DEPTH, (live_docs + 2) / 3);
}

std::size_t count_matches(std::string_view query, std::string_view widening, std::size_t filtered_limit) {
  std::shared_ptr<const Generation> gen = current_generation();
  if (!gen->indexed || gen->N() == 0) return 0;
  std::shared_ptr<const StageRegistry> stages = stage_registry();
  QueryContext ctx{*gen, query, std::string(query), {}, {}, {}};
  const QueryPlan plan = parse_query(ctx, *stages, widening);
  if (plan.terms.empty()) return 0;
  DocFilter filter;
  if (stages->grammar.filter) filter = stages->grammar.filter(ctx);
  return count_holding(*gen, plan.terms, filter ? &filter : nullptr, filtered_limit);
}

std::vector<RetrievalHit> retrieve(std::string_view query, int top_k, bool explain, const FineScoreWeights* weights,
                                   std::string_view widening, std::size_t* matched) {
  if (matched) *matched = 0;
  std::shared_ptr<const Generation> gen = current_generation();
  if (!gen->indexed || gen->N() == 0 || top_k <= 0) return {};
  std::shared_ptr<const StageRegistry> stages = stage_registry();
  FineScoreWeights used = sanitize(weights ? *weights : get_default_weights());
  auto wanted = static_cast<std::size_t>(top_k);

  QueryContext ctx{*gen, query, std::string(query), {}, {}, {}};
  QueryPlan plan = parse_query(ctx, *stages, widening);
  if (plan.terms.empty()) return {};
  if (stages->wave.prepare_query) stages->wave.prepare_query(ctx);

  DocFilter filter;
  if (stages->grammar.filter) filter = stages->grammar.filter(ctx);
  const DocFilter* filter_used = filter ? &filter : nullptr;
  const bool prune = pruning.load(std::memory_order_relaxed);
  // Every cut is the query's own, whatever top_k: a larger top_k only adds
  // hits behind a smaller one's.
  const std::size_t depth = effective_search_depth(gen->N(), get_search_depth());
  const std::size_t pool_size = POST_STAGE_DEPTH;
  const std::size_t second_tier = SECOND_TIER;
  const std::size_t pool_wanted = std::min(wanted, pool_size);
  // What the narrow pass read of each document serves the whole pool's
  // ranking when the narrow one can't stand for it.
  DocumentReadings readings;
  std::optional<Finished> done;
  if (prune)
    done = finish_narrow(ctx, *stages, plan, used, filter_used, depth, pool_size, second_tier, pool_wanted, readings);
  if (!done) {
    done.emplace();
    done->pool = first_tier_pool(ctx, *stages, plan, used, filter_used, depth, pool_size, prune);
    done->ranked =
        best_after_stages(ctx, *stages, plan, used, done->pool, second_tier, pool_wanted, prune, &readings);
  }
  const std::vector<FineScored>& pool = done->pool;
  const std::vector<RankedHit>& ranked = done->ranked;
  // Either pool holds the best min(matches, SECOND_TIER or more) of the
  // matches within the depth.
  static_assert(MATCH_COUNT_LIMIT <= SECOND_TIER && MATCH_COUNT_LIMIT <= POST_STAGE_DEPTH);
  if (matched) *matched = std::min(pool.size(), MATCH_COUNT_LIMIT);

  std::vector<RetrievalHit> out;
  out.reserve(ranked.size());
  auto add = [&](const ScoredDoc& hit, const ScoreSignals& signals) {
    if (hit.doc >= gen->doc_count()) return;
    RetrievalHit result{gen->doc_ids[hit.doc], hit.score, std::nullopt, DocRef{gen->number, hit.doc}};
    if (explain) result.signals = signals;
    out.push_back(std::move(result));
  };
  for (const RankedHit& ranked_hit : ranked) add(ranked_hit.hit, pool[ranked_hit.at].signals);
  // More were asked than the pool holds, and the pool or the depth is full:
  // matches may lie past it.
  if (ranked.size() < wanted && ranked.size() >= std::min(pool_size, depth)) {
    for (const DeepHit& deep : rank_past_the_pool(ctx, *stages, plan, used, filter_used, depth, pool_size,
                                                  wanted - ranked.size(), prune))
      add(deep.hit, deep.signals);
  }
  return out;
}

std::vector<KeywordHit> keyword_search(std::string_view query, int limit) {
  std::shared_ptr<const Generation> gen = current_generation();
  if (!gen->indexed || gen->N() == 0 || limit <= 0) return {};
  std::vector<TokenSpan> spans = thread_tokenizer().spans(query);
  std::vector<std::string> tokens;
  for (const TokenSpan& span : spans) tokens.push_back(span.token);
  QueryPlan plan = plan_query(*gen, tokens, query);
  std::vector<Candidate> candidates =
      first_stage(*gen, plan.terms, static_cast<std::size_t>(limit), Strategy::automatic, Order::best_first);

  // Each scoring term as the user wrote it (its first occurrence); a
  // word a context line carries as the word.
  std::vector<std::string> surface(plan.terms.size());
  for (std::size_t slot = 0; slot < plan.terms.size(); ++slot) {
    std::string_view term = gen->term_text(plan.terms[slot].term);
    if (is_context_token(term)) term.remove_prefix(CONTEXT_MARK.size());
    for (const TokenSpan& span : spans) {
      if (span.token != term) continue;
      surface[slot] = to_lower(query.substr(span.begin, span.end - span.begin));
      break;
    }
  }
  std::vector<KeywordHit> out;
  out.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    KeywordHit hit{gen->doc_ids[candidate.doc], candidate.bm25, {}};
    for (std::size_t slot = 0; slot < plan.terms.size(); ++slot) {
      if (!(candidate.term_mask & (1u << slot))) continue;
      std::vector<std::string>& matched = hit.matched_terms;
      if (std::find(matched.begin(), matched.end(), surface[slot]) == matched.end()) matched.push_back(surface[slot]);
    }
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace zirn::engine
