/*
 * Implements this build's cross-encoder loader, which throws RerankerMissing naming the requested
 * model.
 */
#include "server/reranker.h"

namespace zirn {

std::shared_ptr<Reranker> load_cross_encoder(std::string_view model) {
  throw RerankerMissing("no cross-encoder runtime in this build for " + std::string(model));
}

}  // namespace zirn
