#pragma once
// Block routing as a stage of the core index: built after the wave index
// with every whole index (state "wormhole"), asked before the keyword scan
// which documents to scan. The engine still scans documents added since the
// build and the whole lists of rare query terms.

#include "common/json.h"
#include "engine/generation.h"

namespace zirn {

struct WormholeIndex;

// Installs the routing hooks (replacing earlier ones). Start-up only.
void register_wormhole_stage();

// The routing state of `gen`; null below MIN_BLOCKS blocks.
const WormholeIndex* wormhole_state(const engine::Generation& gen);

// Whether the current index routes queries. Thread-safe.
bool wormhole_indexed();
// {"indexed": false}, or the eleven routing statistics in their order. Thread-safe.
Json wormhole_stats();

}  // namespace zirn
