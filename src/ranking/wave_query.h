#pragma once
// What the wave stage keeps per query: the query's fingerprint, made before
// routing, read by the spatial and routing stages and by the rescoring.

#include <cstdint>

#include "engine/stage_hooks.h"
#include "ranking/wave_fingerprint.h"

namespace zirn {

struct WaveQueryState final : engine::StageQueryState {
  SpectralFingerprint fingerprint;
  std::uint64_t tables_serial = 0;  // the frequency map it was made under
};

// The wave state of this query; null when the index has no wave state.
const WaveQueryState* wave_query_state(const engine::QueryContext& ctx);

}  // namespace zirn
