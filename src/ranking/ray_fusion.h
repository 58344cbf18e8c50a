#pragma once
// Fusion of the ray engine's three rays over the core index's hits: the
// core index's score is the base, which the anchor and keyword rays may
// lift by a bounded share where they back a hit. Min-max normalisation of
// a ray's scores and the rays' shares for the metrics. Pure functions;
// thread-safe.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zirn {

inline constexpr double TWO_RAY_BOOST = 1.15;
inline constexpr double THREE_RAY_BOOST = 1.3;
// Below this spread a ray's scores all normalise to 1.0.
inline constexpr double NORMALIZE_MIN_RANGE = 1e-12;

// doc id -> score, in order of first insertion. Setting an id again keeps its
// position and replaces its score.
class RayScores {
 public:
  void set(const std::string& doc_id, double score);
  // The score of `doc_id`, or nullopt.
  std::optional<double> find(const std::string& doc_id) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<std::string, double>>& items() const { return items_; }
  // Plain sum of the scores in order.
  double sum() const;

 private:
  std::vector<std::pair<std::string, double>> items_;
  std::unordered_map<std::string, std::size_t> position_;
};

// Min-max normalisation to [0, 1]: the lowest score becomes 0.0 and the
// highest 1.0; when the scores span less than 1e-12, every one becomes 1.0.
// Entries with a NaN or infinite score are left out. Same key order.
RayScores normalize_ray_scores(const RayScores& scores);

struct RayConsensus {
  long long three = 0;  // the anchor and keyword rays both back the core index's hit
  long long two = 0;    // one of them does
  long long one = 0;    // the core index's ranking alone
};

// What the rays say of one hit of the core index.
struct RayEvidence {
  double ranked = 0.0;   // the core index's score
  double anchor = 0.0;   // in [0, 1]: how much of the query the document's anchors match
  double keyword = 0.0;  // in [0, 1]: its plain keyword score against the best of the hits
};

// The most the anchor and keyword rays can lift a hit: by this share of its
// own score, when both rays back it fully. A hit can pass only hits that
// score within that share above it, so the core index's ranking stays the
// base and the rays settle near ties. Measured on a judged collection (its
// queries in two halves, the bound chosen on one and checked on the
// other): lifts of a tenth or more lost to the core index's ranking on one
// half or the other, the anchor ray alone lost at every bound, and a
// hundredth kept both halves at or above it.
inline constexpr double RAY_MAX_LIFT = 0.01;

struct FusedScore {
  double score = 0.0;
  int ray_hits = 1;  // the ranked ray, plus each of the other two that backs the hit
};

// ranked + |ranked| * max_lift * (w_a * anchor + w_k * keyword) / (w_a + w_k),
// with the anchor and keyword weights of `weights` (anchor, ranked,
// keyword); evidence outside [0, 1] is clamped, and weights that are not
// positive lift nothing.
FusedScore fuse_evidence(const RayEvidence& evidence, const std::array<double, 3>& weights,
                         double max_lift = RAY_MAX_LIFT);

// One result of the ray engine. `ray_hits` is absent on results passed
// through from the core index while the engine is disabled.
struct RayHit {
  std::string doc_id;
  double score = 0.0;
  std::optional<int> ray_hits;
};
// {"doc_id", "score"[, "ray_hits"]}
nlohmann::ordered_json to_json(const RayHit& hit);

// Each ray's share in percent of the summed raw scores of the three rays,
// rounded to 1 decimal; all 0.0 when that sum is not above 0.
struct SignalShares {
  double bvh_pct = 0.0;
  double bm25_pct = 0.0;
  double keyword_pct = 0.0;
};
SignalShares signal_shares(double anchor_sum, double ranked_sum, double keyword_sum);
inline SignalShares signal_shares(const RayScores& anchor, const RayScores& ranked, const RayScores& keyword) {
  return signal_shares(anchor.sum(), ranked.sum(), keyword.sum());
}

}  // namespace zirn
