#include "ranking/negation_stage.h"

#include <algorithm>

#include "common/text.h"
#include "engine/stage_hooks.h"
#include "ranking/negation.h"

namespace zirn {
namespace {

bool posting_holds(engine::PostingSpan postings, engine::DocIndex doc) {
  return std::binary_search(postings.docs.begin(), postings.docs.end(), doc);
}

// Whether `doc` holds the index token `token` (the token-count shortcut).
bool doc_has_token(const engine::Generation& gen, std::size_t doc, std::string_view token) {
  const std::optional<engine::TermId> term = gen.term_id(token);
  if (!term) return false;
  const auto doc_index = static_cast<engine::DocIndex>(doc);
  return posting_holds(gen.base_postings(*term), doc_index) ||
         posting_holds(gen.added_postings_of(*term), doc_index);
}

void parse(engine::QueryContext& ctx) {
  NegationResult result = parse_negation(ctx.search_text);
  ctx.search_text = std::move(result.clean_query);
  ctx.negated_terms = std::move(result.negated);
}

void penalize(const engine::QueryContext& ctx, std::vector<engine::ScoredDoc>& hits) {
  if (ctx.negated_terms.empty() || hits.empty()) return;
  const engine::Generation& gen = ctx.gen;
  std::vector<ScoredCandidate> candidates;
  candidates.reserve(hits.size());
  for (const engine::ScoredDoc& hit : hits) candidates.push_back({hit.doc, hit.score});

  const LowerTextFn lower_text = [&gen](std::size_t doc) {
    return doc < gen.doc_count() ? to_lower(gen.doc_texts[doc]) : std::string();
  };
  const HasTokenFn has_token = [&gen](std::size_t doc, std::string_view token) {
    return doc_has_token(gen, doc, token);
  };
  const std::vector<ScoredCandidate> penalised =
      apply_negation_penalty(candidates, ctx.negated_terms, lower_text, has_token);
  for (std::size_t idx = 0; idx < hits.size(); ++idx) hits[idx].score = penalised[idx].score;
}

}  // namespace

void register_negation_stage() { engine::register_stage(engine::NegationStage{parse, penalize}); }

}  // namespace zirn
