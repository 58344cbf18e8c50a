#pragma once
// The search pipeline's view of the ray engine, kept in its own file so the
// pipeline needn't see the ray engine's headers.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirn {

class RayEngine;

// True when `engine` exists and its index is built.
bool ray_engine_ready(const std::shared_ptr<RayEngine>& engine);

// (chunk id, score) pairs, best first, at most `top_k`.
std::vector<std::pair<std::string, double>> ray_retrieve(RayEngine& engine, std::string_view query, int top_k);

}  // namespace zirn
