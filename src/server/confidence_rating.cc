/*
 * Rates a best-first score list as HIGH, MEDIUM, LOW or NONE. It does so either by a scale-free
 * gap-and-spread rule on the raw scores, or by handing cross-encoder scores to the ranking
 * library's compute_confidence.
 */
#include "server/confidence_rating.h"

#include <algorithm>
#include <cmath>

#include "ranking/confidence.h"

namespace zirn {

std::string compute_confidence_heuristic(std::span<const double> scores) {
  if (scores.empty()) return "NONE";
  if (scores.size() < 2) return "LOW";
  const double top = scores[0];
  if (!(top > 0)) return "LOW";  // also NaN
  const double gap = top - scores[1];
  // The spread uses the tenth score, or the last if there are fewer. For {10, 4}, gap and spread
  // are both 6, so 0.6 relative, which rates HIGH.
  const double spread = top - scores[std::min<std::size_t>(9, scores.size() - 1)];
  const double denominator = std::max(top, 0.01);
  const double relative_gap = gap / denominator;
  const double relative_spread = spread / denominator;
  if (relative_gap > 0.3 && relative_spread > 0.5) return "HIGH";
  if (relative_gap > 0.1) return "MEDIUM";
  return "LOW";
}

std::string compute_confidence_reranker(std::span<const double> scores) {
  return compute_confidence(scores).level;
}

}  // namespace zirn
