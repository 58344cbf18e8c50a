#pragma once
// Plugs the ranking stages (negation, query grammar, wave, spatial, block
// routing) into the core index's hooks (engine/stage_hooks.h).

namespace zirn {

// Registers every ranking stage with the core index. Call once at start-up,
// before the first index_corpus; calling again re-registers the same hooks.
void register_ranking_stages();

}  // namespace zirn
