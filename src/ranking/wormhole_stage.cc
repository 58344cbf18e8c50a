#include "ranking/wormhole_stage.h"

#include <exception>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/wave_index.h"
#include "ranking/wave_query.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_index.h"

namespace zirn {
namespace {

const std::string ROUTING_KEY(engine::ROUTING_STAGE);

std::shared_ptr<const engine::StageState> build(const engine::Generation& gen) {
  const TfPostingWalk postings = [&gen](const TfPostingVisitor& visit) {
    gen.for_each_term([&](engine::TermId term, const std::string& stem, double idf) {
      const engine::PostingSpan list = gen.base_postings(term);
      visit(stem, idf, list.docs, list.tfs);
    });
  };
  const WaveIndex* wave = wave_state(gen);
  std::span<const float> powers;
  if (wave) powers = wave->built->powers;
  return build_wormhole_index(postings, gen.built_doc_count, powers, POWER_BINS);
}

}  // namespace

const WormholeIndex* wormhole_state(const engine::Generation& gen) { return gen.stage<WormholeIndex>(ROUTING_KEY); }

void register_wormhole_stage() { engine::register_stage(engine::RoutingStage{build}); }

bool wormhole_indexed() { return wormhole_state(*engine::current_generation()) != nullptr; }

Json wormhole_stats() {
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  return wormhole_stats_of(wormhole_state(*gen));
}

}  // namespace zirn
