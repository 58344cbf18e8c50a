#pragma once
// How far the top of a ranked candidate list can be trusted: "HIGH",
// "MEDIUM", "LOW", or "NONE" when there is nothing to rate. Pure functions,
// safe on any thread.

#include <span>
#include <string>

namespace zirn {

// Scale-free rule on the first two scores and the tenth (or last): relative
// gap > 0.3 and relative spread > 0.5 -> HIGH; relative gap > 0.1 -> MEDIUM;
// else LOW. Empty -> NONE; one score or a top score <= 0 (or NaN) -> LOW.
std::string compute_confidence_heuristic(std::span<const double> scores);

// The confidence library's level for cross-encoder scores, best first.
// Never "NONE".
std::string compute_confidence_reranker(std::span<const double> scores);

}  // namespace zirn
