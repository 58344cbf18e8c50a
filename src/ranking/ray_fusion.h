#pragma once
// Fusion of the ray engine's three rankings (anchor, ranked, keyword): min-max
// normalisation, weighted sum, and a boost for documents two or three rays
// agree on. Pure functions; thread-safe.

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

// One candidate of the union of the three rays.
struct FusedCandidate {
  std::string doc_id;
  double score = 0.0;  // weighted sum times the agreement boost
  int ray_hits = 0;    // rays whose normalised score is above 0
};

struct RayConsensus {
  long long three = 0;
  long long two = 0;
  long long one = 0;  // hit count 1 or 0
};

struct Fusion {
  std::vector<FusedCandidate> candidates;  // union order: anchor, then ranked, then keyword ids
  RayConsensus consensus;
};

// Fuses three normalised maps with weights (anchor, ranked, keyword):
// w_a * s_a + w_r * s_r + w_k * s_k (0.0 for a ray lacking the id), times
// 1.3 when all three rays score the id above 0, 1.15 when two do.
Fusion fuse_rays(const RayScores& anchor, const RayScores& ranked, const RayScores& keyword,
                 const std::array<double, 3>& weights);

// One result of the ray engine. `ray_hits` is absent on results passed
// through from the core index while the engine is disabled.
struct RayHit {
  std::string doc_id;
  double score = 0.0;
  std::optional<int> ray_hits;
};
// {"doc_id", "score"[, "ray_hits"]}
nlohmann::ordered_json to_json(const RayHit& hit);

// Best `top_k` candidates (stable: equal scores keep union order; NaN last),
// then only those scoring above 0. A negative `top_k` counts as 0.
std::vector<RayHit> best_fused(std::vector<FusedCandidate> candidates, int top_k);

// Each ray's share in percent of the summed raw scores of the three rays,
// rounded to 1 decimal; all 0.0 when that sum is not above 0.
struct SignalShares {
  double bvh_pct = 0.0;
  double bm25_pct = 0.0;
  double keyword_pct = 0.0;
};
SignalShares signal_shares(const RayScores& anchor, const RayScores& ranked,
                           const RayScores& keyword);

}  // namespace zirn
