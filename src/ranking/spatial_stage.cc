#include "ranking/spatial_stage.h"

#include <exception>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/spatial_index.h"
#include "ranking/wave_index.h"
#include "ranking/wave_query.h"
#include "ranking/wave_stage.h"

namespace zirn {
namespace {

const std::string SPATIAL_KEY(engine::SPATIAL_STAGE);

std::shared_ptr<const engine::StageState> build(const engine::Generation& gen) {
  const WaveIndex* wave = wave_state(gen);
  if (!wave) return nullptr;
  const PostingWalk postings = [&gen](const PostingVisitor& visit) {
    gen.for_each_term([&](engine::TermId term, const std::string& stem, double idf) {
      visit(stem, idf, gen.base_postings(term).docs);
    });
  };
  return build_spatial_index(wave->built->powers, POWER_BINS, postings, spatial_has_kdtree());
}

std::vector<engine::DocIndex> widen(const engine::QueryContext& ctx, std::span<const engine::ScoredDoc>) {
  const SpatialIndex* index = spatial_state(ctx.gen);
  const WaveQueryState* query = wave_query_state(ctx);
  if (!index || !query) return {};
  const auto idf = [&ctx](const std::string& stem) { return ctx.gen.idf_of(stem); };
  try {
    const std::vector<std::int32_t> found = spatial_candidates(*index, query->fingerprint.power, ctx.tokens, idf);
    std::vector<engine::DocIndex> out;
    out.reserve(found.size());
    for (std::int32_t doc : found)
      if (doc >= 0 && ctx.gen.is_live(static_cast<engine::DocIndex>(doc))) out.push_back(static_cast<engine::DocIndex>(doc));
    return out;
  } catch (const std::exception&) {
    return {};  // a malformed query spectrum: no widening
  }
}

}  // namespace

const SpatialIndex* spatial_state(const engine::Generation& gen) { return gen.stage<SpatialIndex>(SPATIAL_KEY); }

void register_spatial_stage() { engine::register_stage(engine::SpatialStage{build, widen}); }

bool spatial_indexed() { return spatial_state(*engine::current_generation()) != nullptr; }

Json spatial_stats() {
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  return spatial_stats_of(spatial_state(*gen));
}

}  // namespace zirn
