#pragma once
// What the wave stage keeps per query: the query's fingerprint, made before
// routing, read by the spatial and routing stages and by the rescoring.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/stage_hooks.h"
#include "ranking/wave_fingerprint.h"
#include "ranking/wave_index.h"

namespace zirn {

// Similarities by document, a few hundred per query: open addressing in
// one array, no allocation per entry.
class KnownSimilarities {
 public:
  // The entry of `doc` and whether it was just made (its value then 0).
  std::pair<double*, bool> find_or_add(engine::DocIndex doc);
  // Null when `doc` has no entry.
  const double* find(engine::DocIndex doc) const;
  bool empty() const { return size_ == 0; }

 private:
  static constexpr engine::DocIndex NONE = ~engine::DocIndex{0};
  std::size_t slot_of(engine::DocIndex doc) const;
  void grow();
  std::vector<std::pair<engine::DocIndex, double>> slots_;
  std::size_t size_ = 0;
};

struct WaveQueryState final : engine::StageQueryState {
  SpectralFingerprint fingerprint;
  std::uint64_t tables_serial = 0;  // the frequency map it was made under
  // The generation's wave state the fingerprint was made for, and the
  // similarity of the fingerprint to its rows.
  const WaveIndex* index = nullptr;
  std::optional<QuerySimilarity> similarity;
  // Similarities worked out by the per-hit ceiling, by document, reused by
  // the rescoring (the same bits).
  KnownSimilarities known;
};

// The wave state of this query; null when the index has no wave state.
const WaveQueryState* wave_query_state(const engine::QueryContext& ctx);

}  // namespace zirn
