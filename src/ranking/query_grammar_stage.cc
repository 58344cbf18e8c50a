#include "ranking/query_grammar_stage.h"

#include <memory>
#include <mutex>

#include "engine/stage_hooks.h"

namespace zirn {
namespace {

constexpr const char* GRAMMAR_STATE = "grammar";

struct GrammarQueryState : engine::StageQueryState {
  ParsedQuery parsed;
};

std::mutex lookup_mutex;
std::shared_ptr<const ChunkLookup> chunk_lookup;  // GUARDED_BY(lookup_mutex)

std::shared_ptr<const ChunkLookup> installed_lookup() {
  std::lock_guard lock(lookup_mutex);
  return chunk_lookup;
}

void parse(engine::QueryContext& ctx) {
  auto state = std::make_shared<GrammarQueryState>();
  state->parsed = parse_query(ctx.search_text);
  // A query of filters or operators only is searched as typed.
  if (!state->parsed.clean_query.empty()) ctx.search_text = state->parsed.clean_query;
  ctx.state[GRAMMAR_STATE] = std::move(state);
}

ChunkLookup chunk_fields_of(const engine::Generation& gen) {
  if (std::shared_ptr<const ChunkLookup> installed = installed_lookup(); installed && *installed) {
    return *installed;
  }
  return [&gen](std::string_view doc_id) -> std::optional<ChunkFields> {
    const std::optional<engine::DocIndex> doc = gen.doc_index(doc_id);
    if (!doc) return std::nullopt;
    ChunkFields fields;
    fields.title = gen.doc_titles[*doc];
    return fields;
  };
}

TextLookup text_of(const engine::Generation& gen) {
  return [&gen](std::string_view doc_id) -> std::optional<std::string> {
    const std::optional<engine::DocIndex> doc = gen.doc_index(doc_id);
    if (!doc) return std::nullopt;
    return gen.doc_texts[*doc];
  };
}

void apply(const engine::QueryContext& ctx, std::vector<engine::ScoredDoc>& hits) {
  const GrammarQueryState* state = ctx.get<GrammarQueryState>(GRAMMAR_STATE);
  if (state == nullptr || !state->parsed.has_structure() || hits.empty()) return;
  const engine::Generation& gen = ctx.gen;

  HitList results;
  results.reserve(hits.size());
  for (const engine::ScoredDoc& hit : hits) {
    if (hit.doc < gen.doc_count()) results.push_back({gen.doc_ids[hit.doc], hit.score, std::nullopt});
  }
  apply_field_filters(results, state->parsed, chunk_fields_of(gen));
  const TextLookup texts = text_of(gen);
  apply_phrase_boost(results, state->parsed, texts);
  apply_or_boost(results, state->parsed, texts);

  std::vector<engine::ScoredDoc> kept;
  kept.reserve(results.size());
  for (const engine::RetrievalHit& hit : results) {
    if (const std::optional<engine::DocIndex> doc = gen.doc_index(hit.doc_id)) kept.push_back({*doc, hit.score});
  }
  hits.swap(kept);
}

}  // namespace

void register_query_grammar_stage() { engine::register_stage(engine::GrammarStage{parse, apply}); }

void set_query_grammar_chunk_lookup(ChunkLookup lookup) {
  auto installed = std::make_shared<const ChunkLookup>(std::move(lookup));
  std::lock_guard lock(lookup_mutex);
  chunk_lookup = std::move(installed);
}

}  // namespace zirn
