// retrieve and keyword_search: the query path over one generation.

#include "engine/retrieval.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "common/text.h"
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

bool scored_before(const FineScored& a, const FineScored& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

bool hit_before(const ScoredDoc& a, const ScoredDoc& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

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

// Keeps the best `count` entries (each with a distinct doc), sorted best first.
template <typename T>
void keep_best(std::vector<T>& items, std::size_t count) {
  std::vector<RankKey> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys[i] = rank_key(items[i].score, items[i].doc, i);
  select_best(keys, count);
  std::vector<T> best;
  best.reserve(keys.size());
  for (const RankKey& key : keys) best.push_back(std::move(items[key.at]));
  items = std::move(best);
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

// The documents as sorted, disjoint [begin, end) ranges, touching ones
// merged. Routed lists come as runs of consecutive documents (blocks), so
// the runs are sorted, not the documents.
std::vector<std::pair<DocIndex, DocIndex>> document_ranges(const std::vector<DocIndex>& docs) {
  std::vector<std::pair<DocIndex, DocIndex>> runs;
  for (DocIndex doc : docs) {
    if (!runs.empty() && runs.back().second == doc) {
      runs.back().second = doc + 1;
      continue;
    }
    runs.emplace_back(doc, doc + 1);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::pair<DocIndex, DocIndex>> ranges;
  ranges.reserve(runs.size());
  for (const auto& run : runs) {
    if (!ranges.empty() && ranges.back().second >= run.first) {
      ranges.back().second = std::max(ranges.back().second, run.second);
      continue;
    }
    ranges.push_back(run);
  }
  return ranges;
}

std::optional<ScanRestriction> routing_restriction(const QueryContext& ctx, const StageRegistry& stages,
                                                   const QueryPlan& plan) {
  if (!stages.routing.route) return std::nullopt;
  std::optional<std::vector<DocIndex>> routed = stages.routing.route(ctx);
  if (!routed || routed->empty()) return std::nullopt;
  ScanRestriction restriction;
  restriction.ranges = document_ranges(*routed);
  const Generation& gen = ctx.gen;
  restriction.open_from = static_cast<DocIndex>(gen.built_doc_count);
  std::size_t rare = std::max(RARE_TERM_MIN_DF, gen.N() / 1000);
  for (const QueryTerm& term : plan.terms) restriction.whole_terms.push_back(gen.df[term.term] <= rare);
  return restriction;
}

// Adds the spatial stage's extra documents that hold a query term and pass
// the field filters: a neighbour that shares no word with the query is not a
// match, however close.
void widen_spatially(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                     const DocFilter* filter, std::vector<Candidate>& candidates) {
  if (!stages.spatial.widen) return;
  std::vector<ScoredDoc> seeds;
  seeds.reserve(candidates.size());
  for (const Candidate& c : candidates) seeds.push_back(ScoredDoc{c.doc, c.bm25});
  keep_best(seeds, SPATIAL_SEED_HITS);
  std::vector<DocIndex> extra = stages.spatial.widen(ctx, seeds);
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  std::vector<bool> known(extra.size(), false);
  for (const Candidate& c : candidates) {
    auto it = std::lower_bound(extra.begin(), extra.end(), c.doc);
    if (it != extra.end() && *it == c.doc) known[static_cast<std::size_t>(it - extra.begin())] = true;
  }
  std::vector<DocIndex> fresh;
  for (std::size_t i = 0; i < extra.size(); ++i)
    if (!known[i] && extra[i] < ctx.gen.doc_count()) fresh.push_back(extra[i]);
  for (const Candidate& c : score_documents(ctx.gen, plan.terms, fresh))
    if (c.term_mask != 0 && (filter == nullptr || (*filter)(c.doc))) candidates.push_back(c);
}

void run_post_stages(const QueryContext& ctx, const StageRegistry& stages, std::vector<ScoredDoc>& hits) {
  if (stages.wave.rescore) stages.wave.rescore(ctx, hits);
  if (stages.grammar.apply) stages.grammar.apply(ctx, hits);
  if (stages.negation.penalize) stages.negation.penalize(ctx, hits);
  for (ScoredDoc& hit : hits)
    if (!std::isfinite(hit.score)) hit.score = 0;
  std::stable_sort(hits.begin(), hits.end(), hit_before);
}

}  // namespace

std::size_t effective_search_depth(std::size_t live_docs, int configured) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  return std::max(MIN_AUTO_DEPTH, (live_docs + 2) / 3);
}

std::vector<RetrievalHit> retrieve(std::string_view query, int top_k, bool explain, const FineScoreWeights* weights) {
  std::shared_ptr<const Generation> gen = current_generation();
  if (!gen->indexed || gen->N() == 0 || top_k <= 0) return {};
  std::shared_ptr<const StageRegistry> stages = stage_registry();
  FineScoreWeights used = sanitize(weights ? *weights : get_default_weights());
  auto wanted = static_cast<std::size_t>(top_k);

  QueryContext ctx{*gen, query, std::string(query), {}, {}, {}};
  if (stages->negation.parse) stages->negation.parse(ctx);
  if (stages->grammar.parse) stages->grammar.parse(ctx);
  ctx.tokens = _tokenize(ctx.search_text);
  QueryPlan plan = plan_query(*gen, ctx.tokens, ctx.search_text);
  if (plan.terms.empty()) return {};
  if (stages->wave.prepare_query) stages->wave.prepare_query(ctx);

  DocFilter filter;
  if (stages->grammar.filter) filter = stages->grammar.filter(ctx);
  const DocFilter* filter_used = filter ? &filter : nullptr;
  // Routed blocks are chosen without the filter and may hold none of the
  // documents it passes: a filtered query scans every block.
  std::optional<ScanRestriction> restriction;
  if (!filter) restriction = routing_restriction(ctx, *stages, plan);
  std::size_t depth = std::max(effective_search_depth(gen->N(), get_search_depth()), wanted);
  std::vector<Candidate> candidates = first_stage(*gen, plan.terms, depth, restriction ? &*restriction : nullptr,
                                                  Strategy::automatic, Order::any, filter_used);
  widen_spatially(ctx, *stages, plan, filter_used, candidates);

  std::size_t second_tier = std::clamp(wanted, MIN_SECOND_TIER, MAX_SECOND_TIER);
  std::vector<FineScored> scored =
      best_first_tier(*gen, plan, used, candidates, std::max({wanted, POST_STAGE_DEPTH, second_tier}));
  for (std::size_t i = 0; i < std::min(second_tier, scored.size()); ++i)
    add_document_signals(*gen, plan, used, scored[i]);
  std::sort(scored.begin(), scored.end(), scored_before);
  if (scored.size() > std::max(wanted, POST_STAGE_DEPTH)) scored.resize(std::max(wanted, POST_STAGE_DEPTH));

  std::vector<ScoredDoc> hits;
  hits.reserve(scored.size());
  std::unordered_map<DocIndex, const ScoreSignals*> signals;
  for (const FineScored& hit : scored) {
    hits.push_back(ScoredDoc{hit.doc, hit.score});
    if (explain) signals.emplace(hit.doc, &hit.signals);
  }
  run_post_stages(ctx, *stages, hits);
  if (hits.size() > wanted) hits.resize(wanted);

  std::vector<RetrievalHit> out;
  out.reserve(hits.size());
  for (const ScoredDoc& hit : hits) {
    if (hit.doc >= gen->doc_count()) continue;
    RetrievalHit result{gen->doc_ids[hit.doc], hit.score, std::nullopt};
    if (explain) {
      auto found = signals.find(hit.doc);
      result.signals = found != signals.end() ? *found->second : ScoreSignals{};
    }
    out.push_back(std::move(result));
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
      first_stage(*gen, plan.terms, static_cast<std::size_t>(limit), nullptr, Strategy::automatic, Order::best_first);

  // Each scoring term as the user wrote it (its first occurrence).
  std::vector<std::string> surface(plan.terms.size());
  for (std::size_t slot = 0; slot < plan.terms.size(); ++slot) {
    const std::string& term = gen->term_text(plan.terms[slot].term);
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
    for (std::size_t slot = 0; slot < plan.terms.size(); ++slot)
      if (candidate.term_mask & (1u << slot)) hit.matched_terms.push_back(surface[slot]);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace zirn::engine
