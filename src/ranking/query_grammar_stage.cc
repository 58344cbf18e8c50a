#include "ranking/query_grammar_stage.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/stage_hooks.h"

namespace zirn {
namespace {

constexpr const char* GRAMMAR_STATE = "grammar";

struct GrammarQueryState final : engine::StageQueryState {
  ParsedQuery parsed;
  double most_boost = 1;  // boost_ceiling(parsed), read per hit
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
  state->most_boost = boost_ceiling(state->parsed);
  ctx.state[GRAMMAR_STATE] = std::move(state);
}

TextLookup text_of(const engine::Generation& gen) {
  return [&gen](std::string_view doc_id) -> std::optional<std::string> {
    const std::optional<engine::DocIndex> doc = gen.doc_index(doc_id);
    if (!doc) return std::nullopt;
    return gen.doc_texts[*doc];
  };
}

const ParsedQuery* parsed_of(const engine::QueryContext& ctx) {
  const GrammarQueryState* state = ctx.get<GrammarQueryState>(GRAMMAR_STATE);
  return state == nullptr ? nullptr : &state->parsed;
}

// The chunk fields of a document: the installed lookup's, or, without one
// (or when only titles are asked about), the title the index holds, which is
// the chunk's title. A document the index has removed has none.
std::optional<ChunkFields> fields_of(const engine::Generation& gen, engine::DocIndex doc, const ChunkLookup* lookup) {
  if (!gen.is_live(doc)) return std::nullopt;
  if (lookup != nullptr) return (*lookup)(gen.doc_ids[doc]);
  ChunkFields fields;
  fields.title = gen.doc_titles[doc];
  return fields;
}

// Whether a document passes the field filters, remembered per document: the
// first stage and the spatial extras may both ask, and the lookup reads
// the corpus.
engine::DocFilter filter(const engine::QueryContext& ctx) {
  const ParsedQuery* parsed = parsed_of(ctx);
  if (parsed == nullptr || parsed->field_filters.empty()) return {};
  std::shared_ptr<const ChunkLookup> lookup;
  if (filters_read_store(*parsed)) {
    lookup = installed_lookup();
    if (lookup && !*lookup) lookup.reset();
  }
  auto memo = std::make_shared<std::unordered_map<engine::DocIndex, bool>>();
  return [&gen = ctx.gen, parsed, lookup, memo](engine::DocIndex doc) {
    auto [entry, fresh] = memo->emplace(doc, false);
    if (!fresh) return entry->second;
    const std::optional<ChunkFields> fields = fields_of(gen, doc, lookup.get());
    entry->second = fields && passes_field_filters(*fields, *parsed);
    return entry->second;
  };
}

// Phrase and OR boosts; the hits keep their order (the boosts sort the list
// they work on, so scores go back by document).
void apply(const engine::QueryContext& ctx, std::vector<engine::ScoredDoc>& hits) {
  const ParsedQuery* parsed = parsed_of(ctx);
  if (parsed == nullptr || (parsed->phrases.empty() && parsed->or_groups.empty()) || hits.empty()) return;
  const engine::Generation& gen = ctx.gen;
  HitList results;
  results.reserve(hits.size());
  for (const engine::ScoredDoc& hit : hits) {
    const std::string doc_id = hit.doc < gen.doc_count() ? gen.doc_ids[hit.doc] : std::string();
    results.push_back({doc_id, hit.score, std::nullopt, {}});
  }
  const TextLookup texts = text_of(gen);
  apply_phrase_boost(results, *parsed, texts);
  apply_or_boost(results, *parsed, texts);
  std::unordered_map<std::string_view, double> boosted;
  for (const engine::RetrievalHit& hit : results) boosted.emplace(hit.doc_id, hit.score);
  for (engine::ScoredDoc& hit : hits) {
    if (hit.doc >= gen.doc_count()) continue;
    auto found = boosted.find(gen.doc_ids[hit.doc]);
    if (found != boosted.end()) hit.score = found->second;
  }
}

// Boosts multiply each hit's score by at most their product (scores are
// never negative).
double ceiling(const engine::QueryContext& ctx, double score) {
  const GrammarQueryState* state = ctx.get<GrammarQueryState>(GRAMMAR_STATE);
  return state == nullptr ? score : score * state->most_boost * (1.0 + 1e-12);
}

}  // namespace

void register_query_grammar_stage() {
  engine::register_stage(engine::GrammarStage{parse, apply, filter, ceiling});
}

void set_query_grammar_chunk_lookup(ChunkLookup lookup) {
  auto installed = std::make_shared<const ChunkLookup>(std::move(lookup));
  std::lock_guard lock(lookup_mutex);
  chunk_lookup = std::move(installed);
}

}  // namespace zirn
