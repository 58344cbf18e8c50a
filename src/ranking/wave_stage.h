#pragma once
// The wave index as a stage of the core index: built with every whole index
// (state "wave" of the generation), one row appended per add_to_index, the
// query fingerprinted before routing and the best hits rescored.

#include "common/json.h"
#include "engine/generation.h"

namespace zirn {

struct WaveIndex;

// Installs the wave hooks (replacing earlier ones). Start-up only.
void register_wave_stage();

// The wave state of `gen`; null when it has none.
const WaveIndex* wave_state(const engine::Generation& gen);

// Whether the current index carries a wave index. Thread-safe.
bool wave_indexed();
// Statistics of the current wave index: {"indexed": false} when there is
// none, else indexed, n_docs, n_frequencies, bytes_per_doc, total_bytes,
// signal_length, power_bins, phase_bands. Thread-safe.
Json wave_stats();

}  // namespace zirn
