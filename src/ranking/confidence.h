#pragma once
// Retrieval confidence: rates a best-first list of reranker scores as HIGH,
// MEDIUM or LOW from the shape of its distribution.
//
// Pure functions of their arguments; any thread may call them at once.

#include <span>
#include <string>
#include <string_view>

namespace zirn {

inline constexpr std::string_view LEVEL_HIGH = "HIGH";
inline constexpr std::string_view LEVEL_MEDIUM = "MEDIUM";
inline constexpr std::string_view LEVEL_LOW = "LOW";

// Thresholds on the reranker's raw score scale.
inline constexpr double TOP_SCORE_HIGH = 5.0;
inline constexpr double TOP_SCORE_LOW = 2.0;
inline constexpr double GAP_HIGH = 2.0;
inline constexpr double GAP_LOW = 0.5;
inline constexpr double ENTROPY_HIGH = 0.8;
inline constexpr double VARIANCE_LOW = 1.0;  // compared with the standard deviation
inline constexpr double TOP5_SPREAD_LOW = 3.5;

// Only this many leading scores are read.
inline constexpr std::size_t CONFIDENCE_HEAD = 20;

// Score distribution metrics from reranker output. A default record reads
// LOW with an empty reason and every number 0.0.
struct ConfidenceMetrics {
  double top_score = 0.0;
  double second_score = 0.0;
  double score_gap = 0.0;
  double top20_mean = 0.0;
  double top20_std = 0.0;      // population form
  double top20_entropy = 0.0;  // softmax entropy / ln(head length), in [0, 1]
  std::string level = std::string(LEVEL_LOW);
  std::string reason;  // low votes joined by "; ", "ok", or a fixed reason below
};

inline constexpr std::string_view REASON_INSUFFICIENT = "insufficient_candidates";
inline constexpr std::string_view REASON_NON_FINITE = "non_finite_scores";

// Rates `scores` as given (expected best first; neither sorted nor checked).
// Reads only the length and the first 20 scores.
//  - fewer than two scores: LOW, "insufficient_candidates", numbers 0.0;
//  - a NaN or infinity among the first 20: LOW, "non_finite_scores",
//    numbers 0.0 (so no non-finite value leaves here);
//  - otherwise the vote of the high/low signals.
// Never throws.
ConfidenceMetrics compute_confidence(std::span<const double> scores);

// Sum and mean the way the numeric array library adds a short array
// (pairwise blocks of eight), so figures match its last digits.
double pairwise_sum(std::span<const double> values);

// Orders scores best first with NaN last; a strict weak ordering for sorts.
inline bool score_before(double a, double b) {
  if (a != a) return false;  // NaN never ranks before anything
  if (b != b) return true;
  return a > b;
}

}  // namespace zirn
