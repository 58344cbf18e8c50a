#pragma once
// The search pipeline's view of the ray engine, kept in its own file so the
// pipeline needn't see the ray engine's headers.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace zirn {

class RayEngine;

// True when `engine` exists and its index is built.
bool ray_engine_ready(const std::shared_ptr<RayEngine>& engine);

// One hit of the core index, and where the fusion put it.
struct RayCandidate {
  std::string_view doc_id;
  double score = 0.0;
};
struct RayPlace {
  std::size_t at = 0;  // position among the candidates given
  double score = 0.0;  // fused score
};

// The ray engine's fusion of `candidates` (the core index's hits for
// `query`, best first): all of them, in the fused order. `ranked_ms` is
// what retrieving them cost.
std::vector<RayPlace> ray_fuse(RayEngine& engine, std::string_view query, const std::vector<RayCandidate>& candidates,
                               double ranked_ms);

}  // namespace zirn
