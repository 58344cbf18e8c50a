/*
 * Rates a best-first score list as HIGH, MEDIUM or LOW. compute_confidence rejects short or
 * non-finite input and takes the gap between the first two scores. measure_head computes mean,
 * deviation and normalised entropy over the first 20 scores at most. count_votes turns the
 * thresholds into high and low votes, with a text reason for each low vote. Two low votes give
 * LOW; no low vote and at least two high votes give HIGH; anything else is MEDIUM. Every sum goes
 * through pairwise_sum.
 */
#include "ranking/confidence.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/pyfmt.h"

namespace zirn {
namespace {

// Head measures: mean, population deviation and normalised softmax entropy.
void measure_head(std::span<const double> head, ConfidenceMetrics& metrics) {
  // The caller passes at least two scores, so count and ln(count) are nonzero.
  const double count = static_cast<double>(head.size());
  const double mean = pairwise_sum(head) / count;

  std::vector<double> work(head.size());
  for (std::size_t idx = 0; idx < head.size(); ++idx) {
    const double deviation = head[idx] - mean;
    work[idx] = deviation * deviation;
  }
  const double std_dev = std::sqrt(pairwise_sum(work) / count);

  // Subtracting the maximum keeps each exp term in (0, 1], so nothing overflows and the total is
  // at least 1.
  const double top = *std::max_element(head.begin(), head.end());
  for (std::size_t idx = 0; idx < head.size(); ++idx) work[idx] = std::exp(head[idx] - top);
  const double total = pairwise_sum(work);
  for (double& value : work) {
    const double probability = value / total;
    // The 1e-12 keeps the log finite for a probability that underflowed to zero.
    value = probability * std::log(probability + 1e-12);
  }
  const double entropy = -pairwise_sum(work);

  metrics.top20_mean = mean;
  metrics.top20_std = std_dev;
  // Dividing by ln(count), the entropy of equal scores, maps to [0, 1]: 20 equal scores give about
  // 1.0, which casts a low vote at the 0.8 threshold.
  metrics.top20_entropy = entropy / std::log(count);
}

// "name=" value with two decimals, the sign, the threshold in shortest form.
std::string vote_text(std::string_view name, double value, char sign, double threshold) {
  std::string text(name);
  text += '=';
  text += py_fixed(value, 2);
  text += sign;
  text += py_repr(threshold);
  return text;
}

// Only low votes carry reasons, in the order count_votes checks them, and that order fixes the
// joined reason text.
struct Votes {
  int high = 0;
  int low = 0;
  std::vector<std::string> reasons;

  void vote_low(std::string reason) {
    ++low;
    reasons.push_back(std::move(reason));
  }
};

// The top score is worth two high votes and the gap one; entropy, deviation and top-5 spread can
// only vote low. A top score between 2 and 5 votes neither way. The spread check applies only to
// an already high top score: 6, 5, 4, 3, 2.6 gives a spread of 3.4 < 3.5, a low vote.
Votes count_votes(std::span<const double> scores, const ConfidenceMetrics& metrics) {
  Votes votes;
  if (metrics.top_score >= TOP_SCORE_HIGH) {
    votes.high += 2;
  } else if (metrics.top_score <= TOP_SCORE_LOW) {
    votes.vote_low(vote_text("top_score", metrics.top_score, '<', TOP_SCORE_LOW));
  }
  if (metrics.score_gap >= GAP_HIGH) {
    votes.high += 1;
  } else if (metrics.score_gap <= GAP_LOW) {
    votes.vote_low(vote_text("gap", metrics.score_gap, '<', GAP_LOW));
  }
  if (metrics.top20_entropy >= ENTROPY_HIGH) {
    votes.vote_low(vote_text("norm_entropy", metrics.top20_entropy, '>', ENTROPY_HIGH));
  }
  if (metrics.top20_std < VARIANCE_LOW) {
    votes.vote_low(vote_text("std", metrics.top20_std, '<', VARIANCE_LOW));
  }
  if (metrics.top_score >= TOP_SCORE_HIGH && scores.size() >= 5) {
    const double spread = scores[0] - scores[4];
    if (spread < TOP5_SPREAD_LOW) {
      votes.vote_low(vote_text("top5_spread", spread, '<', TOP5_SPREAD_LOW));
    }
  }
  return votes;
}

std::string join_reasons(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return "ok";
  std::string joined;
  for (const std::string& reason : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += reason;
  }
  return joined;
}

}  // namespace

// Fewer than eight values are added left to right. Otherwise each of eight lanes adds every eighth
// value of the full blocks, the lanes are folded in a fixed tree, and the leftovers are added in
// order. For 19 values, lanes cover 0–15 and 16–18 come after the fold.
double pairwise_sum(std::span<const double> values) {
  const std::size_t count = values.size();
  double result = 0.0;
  if (count < 8) {
    for (double value : values) result += value;
    // Adding 0.0 turns a -0.0 sum into +0.0; an empty span gives 0.0.
    return 0.0 + result;
  }
  // Eight running sums over strided elements, folded in pairs, then the tail.
  double partial[8];
  for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] = values[lane];
  std::size_t idx = 8;
  const std::size_t blocked = count - count % 8;
  for (; idx < blocked; idx += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] += values[idx + lane];
  }
  result = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
  for (; idx < count; ++idx) result += values[idx];
  return 0.0 + result;
}

ConfidenceMetrics compute_confidence(std::span<const double> scores) {
  ConfidenceMetrics metrics;
  if (scores.size() < 2) {
    metrics.reason = std::string(REASON_INSUFFICIENT);
    return metrics;
  }
  // Only the head is checked for finiteness; a NaN past the 20th score is never read.
  const std::span<const double> head = scores.first(std::min(scores.size(), CONFIDENCE_HEAD));
  if (!std::all_of(head.begin(), head.end(), [](double value) { return std::isfinite(value); })) {
    metrics.reason = std::string(REASON_NON_FINITE);
    return metrics;
  }

  metrics.top_score = scores[0];
  metrics.second_score = scores[1];
  metrics.score_gap = metrics.top_score - metrics.second_score;
  measure_head(head, metrics);

  const Votes votes = count_votes(scores, metrics);
  // Low votes win over high ones: a top score of 8 (two high votes) with low entropy-based and
  // deviation votes is still LOW. Top 3.0 and gap 1.0 with no other vote is MEDIUM.
  if (votes.low >= 2) {
    metrics.level = std::string(LEVEL_LOW);
  } else if (votes.low == 0 && votes.high >= 2) {
    metrics.level = std::string(LEVEL_HIGH);
  } else {
    metrics.level = std::string(LEVEL_MEDIUM);
  }
  metrics.reason = join_reasons(votes.reasons);
  return metrics;
}

}  // namespace zirn
