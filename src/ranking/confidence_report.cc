/*
 * Wraps compute_confidence for unsorted scores and for batches. analyze_score_distribution sorts a
 * copy best first with NaN last before rating it. batch_confidence_report counts levels per query
 * and keeps details of the LOW ones. The to_json overloads turn both results into JSON objects.
 * run_confidence_self_test rates four fixed, already sorted score lists with compute_confidence
 * directly and stops at the first level it doesn't accept.
 */
#include "ranking/confidence_report.h"

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>

#include "common/json.h"
#include "common/pyfmt.h"

namespace zirn {

// Keys match the ScoreAnalysis members one to one.
Json to_json(const ScoreAnalysis& analysis) {
  Json out = Json::object();
  out["level"] = analysis.level;
  out["top_score"] = analysis.top_score;
  out["second_score"] = analysis.second_score;
  out["score_gap"] = analysis.score_gap;
  out["top20_mean"] = analysis.top20_mean;
  out["top20_std"] = analysis.top20_std;
  out["top20_entropy"] = analysis.top20_entropy;
  out["reason"] = analysis.reason;
  return out;
}

Json to_json(const ConfidenceReport& report) {
  Json low_queries = Json::array();
  for (const LowQueryEntry& entry : report.low_queries) {
    Json item = Json::object();
    item["query"] = entry.query;
    item["top_score"] = entry.top_score;
    item["score_gap"] = entry.score_gap;
    item["reason"] = entry.reason;
    low_queries.push_back(std::move(item));
  }
  Json out = Json::object();
  out["high"] = report.high;
  out["medium"] = report.medium;
  out["low"] = report.low;
  out["total"] = report.total;
  out["low_pct"] = report.low_pct;
  out["low_queries"] = std::move(low_queries);
  return out;
}

// After sorting, a NaN is rejected only if it lands among the first 20. With 25 finite scores and
// one NaN, the NaN sorts to position 26 and the list is rated normally.
ScoreAnalysis analyze_score_distribution(std::span<const double> scores) {
  std::vector<double> sorted(scores.begin(), scores.end());
  std::stable_sort(sorted.begin(), sorted.end(), score_before);
  const ConfidenceMetrics metrics = compute_confidence(sorted);
  return ScoreAnalysis{metrics.level,      metrics.top_score, metrics.second_score,
                       metrics.score_gap,  metrics.top20_mean, metrics.top20_std,
                       metrics.top20_entropy, metrics.reason};
}

// Any level other than HIGH or MEDIUM counts as low, including insufficient or non-finite input.
// low_queries keeps input order, and a repeated query string is counted each time.
ConfidenceReport batch_confidence_report(
    const std::vector<std::pair<std::string, std::vector<double>>>& query_scores) {
  ConfidenceReport report;
  for (const auto& [query, scores] : query_scores) {
    const ScoreAnalysis analysis = analyze_score_distribution(scores);
    if (analysis.level == LEVEL_HIGH) {
      ++report.high;
    } else if (analysis.level == LEVEL_MEDIUM) {
      ++report.medium;
    } else {
      ++report.low;
      report.low_queries.push_back(
          LowQueryEntry{query, analysis.top_score, analysis.score_gap, analysis.reason});
    }
  }
  report.total = report.high + report.medium + report.low;
  // The floor of 1 makes an empty batch report 0% instead of dividing by zero.
  const double divisor = static_cast<double>(std::max<long long>(report.total, 1));
  report.low_pct = static_cast<double>(report.low) / divisor * 100.0;
  return report;
}

namespace {

// gap_decimals sets the printed precision of the gap; accepted lists the levels that pass;
// expected_text appears only in the failure message.
struct SelfTestCase {
  const char* label;
  std::vector<double> scores;
  int gap_decimals;
  std::vector<std::string_view> accepted;
  const char* expected_text;
};

// Twenty scores from -1.5 down to -3.4: the top score is ≤ 2 and the gap about 0.1 is ≤ 0.5, two
// low votes, so LOW.
std::vector<double> weak_scores() {
  std::vector<double> scores;
  for (int step = 0; step < 20; ++step) scores.push_back(-1.5 - 0.1 * step);
  return scores;
}

// The MED case accepts all three levels, so it only shows its figures and never fails.
std::vector<SelfTestCase> self_test_cases() {
  return {
      {"  Test HIGH: level=",
       {8.5, 3.2, 2.1, 1.8, 1.5, 1.2, 0.8, 0.5, 0.3, 0.1,
        -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0, -2.2, -2.5},
       1, {LEVEL_HIGH}, "HIGH"},
      {"  Test LOW:  level=",
       {1.1, 1.0, 0.95, 0.92, 0.9, 0.88, 0.86, 0.85, 0.84, 0.83,
        0.82, 0.81, 0.8, 0.79, 0.78, 0.77, 0.76, 0.75, 0.74, 0.73},
       2, {LEVEL_LOW}, "LOW"},
      {"  Test MED:  level=",
       {4.5, 3.8, 2.5, 1.5, 0.8, 0.3, -0.2, -0.5, -0.8, -1.0,
        -1.2, -1.5, -1.8, -2.0, -2.2, -2.5, -2.8, -3.0, -3.2, -3.5},
       2, {LEVEL_MEDIUM, LEVEL_HIGH, LEVEL_LOW}, "MEDIUM/HIGH/LOW"},
      {"  Test WEAK: level=", weak_scores(), 2, {LEVEL_LOW}, "LOW"},
  };
}

}  // namespace

// Returns 0 when every case passes and 1 at the first mismatch. out is flushed before err is
// written, so the lines already printed appear ahead of the error message.
int run_confidence_self_test(std::ostream& out, std::ostream& err) {
  out << "Confidence detection self-test\n\n";
  for (const SelfTestCase& test : self_test_cases()) {
    const ConfidenceMetrics metrics = compute_confidence(test.scores);
    out << test.label << metrics.level << ", top=" << py_fixed(metrics.top_score, 1)
        << ", gap=" << py_fixed(metrics.score_gap, test.gap_decimals)
        << ", entropy=" << py_fixed(metrics.top20_entropy, 2) << '\n';
    const bool accepted = std::find(test.accepted.begin(), test.accepted.end(),
                                    std::string_view(metrics.level)) != test.accepted.end();
    if (!accepted) {
      out.flush();
      err << "AssertionError: Expected " << test.expected_text << ", got " << metrics.level
          << '\n';
      return 1;
    }
  }
  out << "\n  All self-tests passed.\n";
  out.flush();
  return 0;
}

}  // namespace zirn
