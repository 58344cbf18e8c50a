#pragma once
// Offline reports over stored reranker score lists, and the confidence
// self-test. Pure functions of their arguments; reentrant.

#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ranking/confidence.h"

namespace zirn {

// The rating of one score list, with the figures it came from.
struct ScoreAnalysis {
  std::string level;
  double top_score = 0.0;
  double second_score = 0.0;
  double score_gap = 0.0;
  double top20_mean = 0.0;
  double top20_std = 0.0;
  double top20_entropy = 0.0;
  std::string reason;
};
// {"level", "top_score", "second_score", "score_gap", "top20_mean",
//  "top20_std", "top20_entropy", "reason"}, full precision.
nlohmann::ordered_json to_json(const ScoreAnalysis& analysis);

struct LowQueryEntry {
  std::string query;
  double top_score = 0.0;
  double score_gap = 0.0;
  std::string reason;
};

struct ConfidenceReport {
  long long high = 0;
  long long medium = 0;
  long long low = 0;
  long long total = 0;
  double low_pct = 0.0;  // low / max(total, 1) * 100
  std::vector<LowQueryEntry> low_queries;  // every LOW query, input order
};
// {"high", "medium", "low", "total", "low_pct", "low_queries": [{"query",
//  "top_score", "score_gap", "reason"}, ...]}.
nlohmann::ordered_json to_json(const ConfidenceReport& report);

// Rates `scores` (any order) after sorting a copy best first, NaN last.
ScoreAnalysis analyze_score_distribution(std::span<const double> scores);

// Analyses every query's scores in the given order and counts the levels.
ConfidenceReport batch_confidence_report(
    const std::vector<std::pair<std::string, std::vector<double>>>& query_scores);

// Rates four fixed score lists, writes the report lines to `out` and checks
// the levels. Returns 0 when every check holds; on the first failed check
// writes "AssertionError: <message>" to `err`, stops, and returns 1.
int run_confidence_self_test(std::ostream& out, std::ostream& err);

}  // namespace zirn
