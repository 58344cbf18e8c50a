/*
 * Implements the ray engine's score helpers. RayScores keeps an insertion-ordered id-to-score list
 * with a hash index into it. normalize_ray_scores rescales one ray's finite scores into [0, 1].
 * fuse_evidence lifts the core index's score by a weighted blend of clamped anchor and keyword
 * evidence. signal_shares turns three raw sums into rounded percentages, and no function keeps
 * state between calls.
 */
#include "ranking/ray_fusion.h"

#include <algorithm>
#include <cmath>

#include "common/json.h"
#include "common/pyfmt.h"

namespace zirn {

void RayScores::set(const std::string& doc_id, double score) {
  // try_emplace stores the next vector index only for a new id, and a repeat id finds its old
  // index instead, so "a"=7, "b"=5, "a"=3 leaves [a:3, b:5].
  const auto [found, inserted] = position_.try_emplace(doc_id, items_.size());
  if (inserted) {
    items_.emplace_back(doc_id, score);
  } else {
    items_[found->second].second = score;
  }
}

std::optional<double> RayScores::find(const std::string& doc_id) const {
  const auto found = position_.find(doc_id);
  if (found == position_.end()) return std::nullopt;
  return items_[found->second].second;
}

double RayScores::sum() const {
  double total = 0.0;
  for (const auto& item : items_) total += item.second;
  return total;
}

RayScores normalize_ray_scores(const RayScores& scores) {
  double low = 0.0;
  double high = 0.0;
  bool any = false;
  for (const auto& [doc_id, score] : scores.items()) {
    if (!std::isfinite(score)) continue;
    // The first finite score seeds both bounds and later ones widen them: for 1, 3, 2 this gives
    // low 1 and high 3, so the range is 2 and the score 2 maps to 0.5.
    low = any ? std::min(low, score) : score;
    high = any ? std::max(high, score) : score;
    any = true;
  }
  RayScores normalized;
  if (!any) return normalized;
  const double range = high - low;
  for (const auto& [doc_id, score] : scores.items()) {
    if (!std::isfinite(score)) continue;
    // A near-flat ray maps every kept entry to 1.0 instead of dividing by a tiny range.
    normalized.set(doc_id, range < NORMALIZE_MIN_RANGE ? 1.0 : (score - low) / range);
  }
  return normalized;
}

FusedScore fuse_evidence(const RayEvidence& evidence, const std::array<double, 3>& weights, double max_lift) {
  const double anchor = std::isfinite(evidence.anchor) ? std::clamp(evidence.anchor, 0.0, 1.0) : 0.0;
  const double keyword = std::isfinite(evidence.keyword) ? std::clamp(evidence.keyword, 0.0, 1.0) : 0.0;
  const double anchor_weight = std::max(weights[0], 0.0);
  const double keyword_weight = std::max(weights[2], 0.0);
  FusedScore fused;
  fused.score = evidence.ranked;
  // Counts the ranked ray plus each ray whose clamped evidence is above zero; NaN evidence became
  // 0 above and so does not count.
  fused.ray_hits = 1 + (anchor > 0.0) + (keyword > 0.0);
  const double total = anchor_weight + keyword_weight;
  // The negated comparisons also reject NaN weights or a NaN max_lift, and every rejected case
  // returns the ranked score unchanged.
  if (!(total > 0.0) || !std::isfinite(total) || !std::isfinite(evidence.ranked) || !(max_lift > 0.0)) return fused;
  const double backing = (anchor_weight * anchor + keyword_weight * keyword) / total;
  // Using |ranked| makes the lift upward even for negative scores: anchor 1 and keyword 0 with
  // weights 0.3 and 0.2 give backing 0.6, so 10 becomes 10 + 10 * 0.01 * 0.6 = 10.06, and -2 with
  // full backing becomes -1.98.
  fused.score += std::abs(evidence.ranked) * max_lift * backing;
  return fused;
}

Json to_json(const RayHit& hit) {
  Json out = Json::object();
  out["doc_id"] = hit.doc_id;
  out["score"] = hit.score;
  // ray_hits is written only when present, so passed-through hits serialise with two keys.
  if (hit.ray_hits) out["ray_hits"] = *hit.ray_hits;
  return out;
}

SignalShares signal_shares(double anchor_sum, double ranked_sum, double keyword_sum) {
  const double total = anchor_sum + ranked_sum + keyword_sum;
  SignalShares shares;
  // A zero, negative, NaN or infinite total leaves all shares at 0.0; otherwise sums 2, 6 and 2
  // give 20.0, 60.0 and 20.0.
  if (!(total > 0.0) || !std::isfinite(total)) return shares;
  shares.bvh_pct = py_round(anchor_sum / total * 100.0, 1);
  shares.bm25_pct = py_round(ranked_sum / total * 100.0, 1);
  shares.keyword_pct = py_round(keyword_sum / total * 100.0, 1);
  return shares;
}

}  // namespace zirn
