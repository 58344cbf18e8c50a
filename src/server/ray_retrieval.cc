/*
 * Adapts the search pipeline's candidates to the ray engine's fusion: each candidate becomes a
 * CoreHit in the given order, and each fused hit comes back as its position among those candidates
 * with its fused score.
 */
#include "server/ray_retrieval.h"

#include "ranking/ray_engine.h"

namespace zirn {

bool ray_engine_ready(const std::shared_ptr<RayEngine>& engine) { return engine && engine->enabled(); }

std::vector<RayPlace> ray_fuse(RayEngine& engine, std::string_view query, const std::vector<RayCandidate>& candidates,
                               double ranked_ms) {
  std::vector<CoreHit> hits;
  hits.reserve(candidates.size());
  for (const RayCandidate& candidate : candidates) hits.push_back(CoreHit{candidate.doc_id, candidate.score});
  std::vector<RayPlace> places;
  places.reserve(candidates.size());
  for (const FusedHit& hit : engine.fuse(query, hits, ranked_ms)) places.push_back(RayPlace{hit.at, hit.score});
  return places;
}

}  // namespace zirn
