#include "ranking/wave_stage.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "engine/stage_hooks.h"
#include "ranking/wave_index.h"
#include "ranking/wave_query.h"

namespace zirn {
namespace {

const std::string WAVE_KEY(engine::WAVE_STAGE);

// The tokens of document `doc` of a fresh build, as table rows of its text's tokens.
void resolve_document(const engine::Generation& gen, const std::vector<std::int64_t>& row_of_term, std::size_t doc,
                      DocTokens& out) {
  thread_local std::vector<engine::TermId> tokens;
  tokens.clear();
  gen.append_token_ids(static_cast<engine::DocIndex>(doc), false, tokens);
  out.token_count = tokens.size();
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    const engine::TermId term = tokens[pos];
    if (term >= row_of_term.size() || row_of_term[term] < 0) continue;
    out.occurrences.push_back({static_cast<std::uint32_t>(row_of_term[term]), static_cast<std::uint32_t>(pos)});
  }
}

std::shared_ptr<const engine::StageState> build(const engine::Generation& gen) {
  if (gen.doc_count() == 0) {
    // No documents: keep the previous map, so later appends are fingerprinted as before.
    const WaveIndex* previous = wave_state(*engine::current_generation());
    std::vector<std::vector<std::string>> none;
    return build_wave_index(none, {}, previous ? previous->tables : nullptr);
  }
  IdfList idf;
  idf.reserve(gen.term_count());
  gen.for_each_term([&idf](engine::TermId, const std::string& stem, double value) { idf.emplace_back(stem, value); });
  auto tables = std::make_shared<const WaveTables>(idf);
  std::vector<std::int64_t> row_of_term(gen.term_count(), -1);
  gen.for_each_term([&](engine::TermId term, const std::string& stem, double) { row_of_term[term] = tables->row_of(stem); });
  const DocTokensFn tokens_of = [&gen, &row_of_term](std::size_t doc, DocTokens& out) {
    resolve_document(gen, row_of_term, doc, out);
  };
  return build_wave_index(gen.doc_count(), tokens_of, std::move(tables), engine::build_threads());
}

std::shared_ptr<const engine::StageState> add_document(const engine::Generation& gen,
                                                       const engine::StageState* previous, engine::DocIndex doc) {
  const auto* index = dynamic_cast<const WaveIndex*>(previous);
  // Rows must stay aligned with document indices: append only right behind.
  if (!index || index->rows() != doc) return nullptr;
  return add_doc_to_wave_index(*index, gen.doc_tokens(doc));
}

// A batch's documents are resolved from their token ids, each distinct term
// looked up in the tables once, without making the tokens' strings.
std::shared_ptr<const engine::StageState> add_documents(const engine::Generation& gen,
                                                        const engine::StageState* previous, engine::DocIndex first) {
  const auto* index = dynamic_cast<const WaveIndex*>(previous);
  if (!index || index->rows() != first) return nullptr;
  std::unordered_map<engine::TermId, std::int64_t> row_of_term;
  std::vector<DocTokens> docs(gen.doc_count() - first);
  for (engine::DocIndex doc = first; doc < gen.doc_count(); ++doc) {
    const std::vector<engine::TermId> tokens = gen.doc_token_ids(doc);
    DocTokens& out = docs[doc - first];
    out.token_count = tokens.size();
    for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
      auto [row, fresh] = row_of_term.try_emplace(tokens[pos], -1);
      if (fresh) row->second = index->tables->row_of(gen.term_text(tokens[pos]));
      if (row->second >= 0)
        out.occurrences.push_back({static_cast<std::uint32_t>(row->second), static_cast<std::uint32_t>(pos)});
    }
  }
  return add_resolved_docs_to_wave_index(*index, docs);
}

void prepare_query(engine::QueryContext& ctx) {
  const WaveIndex* index = wave_state(ctx.gen);
  if (!index) return;
  auto state = std::make_shared<WaveQueryState>();
  state->fingerprint = query_fingerprint(*index, ctx.tokens);
  state->tables_serial = index->tables->serial();
  state->index = index;
  state->similarity.emplace(state->fingerprint);
  ctx.state[WAVE_KEY] = std::move(state);
}

// This query's state when it was made for `index`; else null.
WaveQueryState* state_for(const engine::QueryContext& ctx, const WaveIndex* index) {
  WaveQueryState* state = ctx.get<WaveQueryState>(WAVE_KEY);
  return state != nullptr && state->index == index && state->similarity ? state : nullptr;
}

// Each hit's bonus depends on its own row alone; a hit without a row (a
// document the wave state does not cover) keeps its score.
void rescore(const engine::QueryContext& ctx, std::vector<engine::ScoredDoc>& hits) {
  const WaveIndex* index = wave_state(ctx.gen);
  if (!index || hits.empty()) return;
  std::vector<std::int64_t> indices;
  std::vector<double> scores;
  std::vector<std::size_t> positions;
  indices.reserve(hits.size());
  scores.reserve(hits.size());
  positions.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].doc >= index->rows()) continue;
    indices.push_back(hits[i].doc);
    scores.push_back(hits[i].score);
    positions.push_back(i);
  }
  if (WaveQueryState* state = state_for(ctx, index); state != nullptr && !state->known.empty()) {
    // Rows whose similarity the per-hit ceiling has worked out are not read again.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const double* known = state->known.find(static_cast<engine::DocIndex>(indices[i]));
      if (known == nullptr) {
        indices[kept] = indices[i];
        scores[kept] = scores[i];
        positions[kept++] = positions[i];
      } else if (std::isfinite(*known)) {
        hits[positions[i]].score += WAVE_WEIGHT * *known;
      }
    }
    indices.resize(kept);
    scores.resize(kept);
    positions.resize(kept);
    if (indices.empty()) return;
  }
  try {
    const WaveQueryState* state = ctx.get<WaveQueryState>(WAVE_KEY);
    std::vector<double> rescored = state && state->tables_serial == index->tables->serial()
                                       ? wave_rescore(*index, state->fingerprint, indices, scores)
                                       : wave_rescore(*index, ctx.tokens, indices, scores);
    for (std::size_t i = 0; i < positions.size(); ++i) hits[positions[i]].score = rescored[i];
  } catch (const std::exception&) {
    // No fingerprint for this query: the scores stay as they are.
  }
}

// The similarity is a product of two shares in [0, 1]; float rows may lift
// it a few ulps above 1.
constexpr double MOST_BONUS = WAVE_WEIGHT * (1.0 + 1e-6);

double ceiling(const engine::QueryContext& ctx, double score) {
  // The query's state stands for the generation's wave state, without
  // looking it up per hit.
  const WaveQueryState* state = ctx.get<WaveQueryState>(WAVE_KEY);
  if (state == nullptr && !wave_state(ctx.gen)) return score;
  return score + MOST_BONUS;
}

// Each hit's own bonus, from its row: the similarity rescore adds, worked
// out here once (rows read side by side) and kept for it.
void hit_ceilings(const engine::QueryContext& ctx, std::vector<engine::ScoredDoc>& hits) {
  WaveQueryState* state = ctx.get<WaveQueryState>(WAVE_KEY);
  const WaveIndex* index = state != nullptr ? state->index : wave_state(ctx.gen);
  if (!index) return;
  if (state_for(ctx, index) == nullptr) {
    for (engine::ScoredDoc& hit : hits)
      if (hit.doc < index->rows()) hit.score = ceiling(ctx, hit.score);
    return;
  }
  thread_local std::vector<std::int64_t> rows;
  rows.clear();
  for (const engine::ScoredDoc& hit : hits)
    if (hit.doc < index->rows() && state->known.find(hit.doc) == nullptr) rows.push_back(hit.doc);
  const std::vector<double> worked_out = spectral_score_batch(*state->similarity, *index, rows);
  for (std::size_t i = 0; i < rows.size(); ++i)
    *state->known.find_or_add(static_cast<engine::DocIndex>(rows[i])).first = worked_out[i];
  for (engine::ScoredDoc& hit : hits) {
    if (hit.doc >= index->rows()) continue;
    const double similarity = *state->known.find(hit.doc);
    if (std::isfinite(similarity)) hit.score += WAVE_WEIGHT * (std::max(0.0, similarity) * (1.0 + 1e-9) + 1e-9);
  }
}

}  // namespace

const WaveIndex* wave_state(const engine::Generation& gen) { return gen.stage<WaveIndex>(WAVE_KEY); }

const WaveQueryState* wave_query_state(const engine::QueryContext& ctx) { return ctx.get<WaveQueryState>(WAVE_KEY); }

void register_wave_stage() {
  engine::WaveStage stage;
  stage.build = build;
  stage.add_document = add_document;
  stage.add_documents = add_documents;
  stage.prepare_query = prepare_query;
  stage.rescore = rescore;
  stage.ceiling = ceiling;
  stage.hit_ceilings = hit_ceilings;
  engine::register_stage(std::move(stage));
}

bool wave_indexed() { return wave_state(*engine::current_generation()) != nullptr; }

Json wave_stats() {
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  return wave_stats_of(wave_state(*gen));
}

}  // namespace zirn
