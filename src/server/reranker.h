#pragma once
// The cross-encoder reranker: scores (query, passage) pairs. The runtime
// can't be installed on this platform, so the built-in loader always reports
// it missing and the search pipeline falls back to its score-gap heuristic.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirn {

inline constexpr std::string_view RERANKER_MODEL = "cross-encoder/ms-marco-MiniLM-L-6-v2";
inline constexpr int RERANKER_BATCH_SIZE = 64;

using RerankPair = std::pair<std::string, std::string>;  // (query, passage)

class Reranker {
 public:
  virtual ~Reranker() = default;
  // One score per pair, in pair order; higher is more relevant. May throw.
  // Thread-safety: called from any number of request threads at once.
  virtual std::vector<double> predict(const std::vector<RerankPair>& pairs, int batch_size) = 0;
};

// Thrown by a loader when the reranking runtime (or a part it needs) is absent.
class RerankerMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes a reranker for `model`; throws RerankerMissing or another exception.
using RerankerLoader = std::function<std::shared_ptr<Reranker>(std::string_view model)>;

// The loader of this build: always throws RerankerMissing.
std::shared_ptr<Reranker> load_cross_encoder(std::string_view model);

// What the console names as the component to install.
inline constexpr std::string_view RERANKER_INSTALL_HINT = "install a cross-encoder runtime";

}  // namespace zirn
