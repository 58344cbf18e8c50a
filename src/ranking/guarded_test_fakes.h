#pragma once
// Scripted collaborators of GuardedRetriever for its tests: a pipeline that
// answers numbered candidates, a reranker that answers scripted scores, and
// score lists that rate HIGH, MEDIUM or LOW.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ranking/guarded_retriever.h"

namespace zirn::testing {

// Answers candidates "d0", "d1", ... with pipeline scores 1000, 999, ...;
// `available` caps how many exist (-1: as many as asked).
class NumberedPipeline final : public CandidatePipeline {
 public:
  int available = -1;
  // Per call (0-based), an override of `available`.
  std::map<int, int> available_on_call;
  bool omit_scores = false;
  std::vector<int> calls;  // top_k of each call

  std::vector<GuardedCandidate> retrieve(std::string_view, int top_k) override {
    int count = top_k;
    const int call = static_cast<int>(calls.size());
    calls.push_back(top_k);
    const auto scripted = available_on_call.find(call);
    const int cap = scripted != available_on_call.end() ? scripted->second : available;
    if (cap >= 0) count = std::min(count, cap);
    std::vector<GuardedCandidate> candidates;
    for (int idx = 0; idx < count; ++idx) {
      GuardedCandidate candidate{"d" + std::to_string(idx), std::nullopt};
      if (!omit_scores) candidate.score = 1000.0 - idx;
      candidates.push_back(candidate);
    }
    return candidates;
  }
};

// Answers, for call n, script(n, pairs); records every call's pairs.
class ScriptedReranker final : public Reranker {
 public:
  std::function<std::vector<double>(int call, const std::vector<RerankPair>& pairs)> script;
  std::vector<std::vector<RerankPair>> calls;
  std::vector<int> batch_sizes;
  std::vector<bool> progress_bars;

  std::vector<double> predict(const std::vector<RerankPair>& pairs, int batch_size,
                              bool show_progress_bar) override {
    const int call = static_cast<int>(calls.size());
    calls.push_back(pairs);
    batch_sizes.push_back(batch_size);
    progress_bars.push_back(show_progress_bar);
    return script(call, pairs);
  }
};

enum class Rated { high, medium, low };

// `count` descending scores whose first twenty rate as `rated`.
inline std::vector<double> rated_scores(Rated rated, std::size_t count) {
  std::vector<double> head;
  switch (rated) {
    case Rated::high:
      head = {9.0, 3.0, 2.0, 1.0, 0.5};
      break;
    case Rated::medium:
      head = {4.5, 3.8, 2.5, 1.5, 0.8, 0.3, -0.2, -0.5, -0.8, -1.0,
              -1.2, -1.5, -1.8, -2.0, -2.2, -2.5, -2.8, -3.0, -3.2, -3.5};
      break;
    case Rated::low:
      head = std::vector<double>(20, 1.0);
      break;
  }
  std::vector<double> scores;
  for (std::size_t idx = 0; idx < count; ++idx) {
    scores.push_back(idx < head.size() ? head[idx] : -10.0 - 0.001 * static_cast<double>(idx));
  }
  if (rated == Rated::low) {
    for (double& score : scores) score = 1.0;
  }
  return scores;
}

}  // namespace zirn::testing
