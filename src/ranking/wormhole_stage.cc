#include "ranking/wormhole_stage.h"

#include <exception>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "engine/stage_hooks.h"
#include "ranking/wave_index.h"
#include "ranking/wave_query.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_index.h"

namespace zirn {
namespace {

const std::string ROUTING_KEY(engine::ROUTING_STAGE);

// Terms of the documents of `gen`, read from its forward index.
ForwardTerms forward_terms(const engine::Generation& gen) {
  ForwardTerms terms;
  terms.tokens_of = [&gen](std::size_t doc, std::vector<std::uint32_t>& out) {
    gen.append_token_ids(static_cast<engine::DocIndex>(doc), true, out);
  };
  terms.idf_of = [&gen](std::uint32_t term) { return gen.idf(term); };
  terms.name_of = [&gen](std::uint32_t term) -> const std::string& { return gen.term_text(term); };
  return terms;
}

std::shared_ptr<const engine::StageState> build(const engine::Generation& gen) {
  // From the forward index, block by block on the build's threads: term ids
  // rise in the order the postings walk would name the stems.
  const ForwardTerms terms = forward_terms(gen);
  const WaveIndex* wave = wave_state(gen);
  std::span<const float> powers;
  if (wave) powers = wave->built->powers;
  return build_wormhole_index(terms, gen.built_doc_count, powers, POWER_BINS, engine::build_threads());
}

// The new documents in the blocks: the last one made again, then new ones.
std::shared_ptr<const engine::StageState> add_documents(const engine::Generation& gen,
                                                        const engine::StageState& previous, engine::DocIndex) {
  const auto* index = dynamic_cast<const WormholeIndex*>(&previous);
  if (!index || gen.doc_count() <= index->n_docs) return nullptr;
  const WaveIndex* wave = wave_state(gen);
  auto power_of = [wave](std::size_t doc) -> std::span<const float> {
    if (!wave || doc >= wave->rows()) return {};
    return wave->power(doc);
  };
  return append_wormhole_documents(*index, forward_terms(gen), gen.doc_count(), power_of);
}

}  // namespace

const WormholeIndex* wormhole_state(const engine::Generation& gen) { return gen.stage<WormholeIndex>(ROUTING_KEY); }

void register_wormhole_stage() { engine::register_stage(engine::RoutingStage{build, add_documents}); }

bool wormhole_indexed() { return wormhole_state(*engine::current_generation()) != nullptr; }

Json wormhole_stats() {
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  return wormhole_stats_of(wormhole_state(*gen));
}

}  // namespace zirn
