#pragma once
// What the wave stage keeps per query: the query's fingerprint, made before
// routing, read by the spatial and routing stages and by the rescoring.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/doc_table.h"
#include "engine/stage_hooks.h"
#include "ranking/wave_fingerprint.h"
#include "ranking/wave_index.h"

namespace zirn {

// Similarities by document, a few hundred per query.
using KnownSimilarities = engine::DocTable<double>;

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
