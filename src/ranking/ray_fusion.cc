#include "ranking/ray_fusion.h"

#include <algorithm>
#include <cmath>

#include "common/json.h"
#include "common/pyfmt.h"
#include "ranking/confidence.h"

namespace zirn {

void RayScores::set(const std::string& doc_id, double score) {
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
    low = any ? std::min(low, score) : score;
    high = any ? std::max(high, score) : score;
    any = true;
  }
  RayScores normalized;
  if (!any) return normalized;
  const double range = high - low;
  for (const auto& [doc_id, score] : scores.items()) {
    if (!std::isfinite(score)) continue;
    normalized.set(doc_id, range < NORMALIZE_MIN_RANGE ? 1.0 : (score - low) / range);
  }
  return normalized;
}

namespace {

// Ids of the three maps, each once, in order of first appearance.
std::vector<std::string> candidate_union(const RayScores& anchor, const RayScores& ranked,
                                         const RayScores& keyword) {
  std::vector<std::string> ids;
  ids.reserve(anchor.size() + ranked.size() + keyword.size());
  for (const auto& item : anchor.items()) ids.push_back(item.first);
  for (const auto& item : ranked.items()) {
    if (!anchor.find(item.first)) ids.push_back(item.first);
  }
  for (const auto& item : keyword.items()) {
    if (!anchor.find(item.first) && !ranked.find(item.first)) ids.push_back(item.first);
  }
  return ids;
}

}  // namespace

Fusion fuse_rays(const RayScores& anchor, const RayScores& ranked, const RayScores& keyword,
                 const std::array<double, 3>& weights) {
  Fusion fusion;
  std::vector<std::string> ids = candidate_union(anchor, ranked, keyword);
  fusion.candidates.reserve(ids.size());
  for (std::string& doc_id : ids) {
    const double anchor_score = anchor.find(doc_id).value_or(0.0);
    const double ranked_score = ranked.find(doc_id).value_or(0.0);
    const double keyword_score = keyword.find(doc_id).value_or(0.0);
    double fused = weights[0] * anchor_score + weights[1] * ranked_score;
    fused += weights[2] * keyword_score;
    const int hits = (anchor_score > 0.0) + (ranked_score > 0.0) + (keyword_score > 0.0);
    if (hits == 3) {
      fused *= THREE_RAY_BOOST;
      ++fusion.consensus.three;
    } else if (hits == 2) {
      fused *= TWO_RAY_BOOST;
      ++fusion.consensus.two;
    } else {
      ++fusion.consensus.one;
    }
    fusion.candidates.push_back(FusedCandidate{std::move(doc_id), fused, hits});
  }
  return fusion;
}

Json to_json(const RayHit& hit) {
  Json out = Json::object();
  out["doc_id"] = hit.doc_id;
  out["score"] = hit.score;
  if (hit.ray_hits) out["ray_hits"] = *hit.ray_hits;
  return out;
}

std::vector<RayHit> best_fused(std::vector<FusedCandidate> candidates, int top_k) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FusedCandidate& left, const FusedCandidate& right) {
                     return score_before(left.score, right.score);
                   });
  const std::size_t keep = static_cast<std::size_t>(std::max(top_k, 0));
  if (candidates.size() > keep) candidates.resize(keep);
  std::vector<RayHit> hits;
  hits.reserve(candidates.size());
  for (FusedCandidate& candidate : candidates) {
    if (!(candidate.score > 0.0)) continue;
    hits.push_back(RayHit{std::move(candidate.doc_id), candidate.score, candidate.ray_hits});
  }
  return hits;
}

SignalShares signal_shares(const RayScores& anchor, const RayScores& ranked,
                           const RayScores& keyword) {
  const double anchor_sum = anchor.sum();
  const double ranked_sum = ranked.sum();
  const double keyword_sum = keyword.sum();
  const double total = anchor_sum + ranked_sum + keyword_sum;
  SignalShares shares;
  if (!(total > 0.0) || !std::isfinite(total)) return shares;
  shares.bvh_pct = py_round(anchor_sum / total * 100.0, 1);
  shares.bm25_pct = py_round(ranked_sum / total * 100.0, 1);
  shares.keyword_pct = py_round(keyword_sum / total * 100.0, 1);
  return shares;
}

}  // namespace zirn
