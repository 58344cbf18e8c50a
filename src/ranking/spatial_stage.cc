/*
 * Connects the spatial index to the core index as a stage with three hooks. build projects the
 * wave index's spectra and walks the generation's base postings. widen turns the nearest documents
 * of the query's spectrum and tokens into extra live candidates. add_documents appends rows for
 * documents added since the previous state. Each hook reads the wave stage's state and returns
 * null or empty without it, so the wave stage must be registered too.
 */
#include "ranking/spatial_stage.h"

#include <algorithm>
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

// With no wave state there is nothing to project and the stage gets no state. The k-d tree or hash
// grid choice comes from the process-wide setting.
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

// The already scored documents are not used. Candidates come only from the query's spectrum and
// its tokens.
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

// The new documents' positions, from their wave rows, and their stems for
// the centroids.
std::shared_ptr<const engine::StageState> add_documents(const engine::Generation& gen,
                                                        const engine::StageState& previous, engine::DocIndex) {
  const auto* index = dynamic_cast<const SpatialIndex*>(&previous);
  const WaveIndex* wave = wave_state(gen);
  if (!index || !wave) return nullptr;
  // Rows follow the documents: the next row is the first document it lacks.
  const std::size_t first = index->rows();
  // Only documents that already have a wave row can get a position.
  const std::size_t end = std::min(gen.doc_count(), wave->rows());
  // Null when there are no new rows, or when the state has fewer rows than the generation's built
  // documents.
  if (first >= end || first < gen.built_doc_count) return nullptr;
  std::vector<float> powers;
  powers.reserve((end - first) * index->bins);
  for (std::size_t doc = first; doc < end; ++doc) {
    const std::span<const float> power = wave->power(doc);
    // One spectrum of the wrong width makes the whole append return null.
    if (power.size() != index->bins) return nullptr;
    powers.insert(powers.end(), power.begin(), power.end());
  }
  auto stems_of = [&gen, first](std::size_t row) {
    // Token ids are sorted and deduplicated because each stem must be passed once per document.
    // The base postings give its built sample.
    std::vector<engine::TermId> terms = gen.doc_token_ids(static_cast<engine::DocIndex>(first + row), true);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::vector<AppendedStem> stems;
    stems.reserve(terms.size());
    for (engine::TermId term : terms)
      stems.push_back(AppendedStem{gen.term_text(term), gen.idf(term), gen.base_postings(term).docs});
    return stems;
  };
  return append_spatial_rows(*index, powers, stems_of);
}

}  // namespace

const SpatialIndex* spatial_state(const engine::Generation& gen) { return gen.stage<SpatialIndex>(SPATIAL_KEY); }

void register_spatial_stage() { engine::register_stage(engine::SpatialStage{build, widen, add_documents}); }

bool spatial_indexed() { return spatial_state(*engine::current_generation()) != nullptr; }

Json spatial_stats() {
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  return spatial_stats_of(spatial_state(*gen));
}

}  // namespace zirn
