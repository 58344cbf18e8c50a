#include "server/ray_retrieval.h"

#include "ranking/ray_engine.h"

namespace zirn {

bool ray_engine_ready(const std::shared_ptr<RayEngine>& engine) { return engine && engine->enabled(); }

std::vector<std::pair<std::string, double>> ray_retrieve(RayEngine& engine, std::string_view query, int top_k) {
  std::vector<std::pair<std::string, double>> hits;
  for (auto& hit : engine.retrieve(query, top_k)) hits.emplace_back(std::move(hit.doc_id), hit.score);
  return hits;
}

}  // namespace zirn
