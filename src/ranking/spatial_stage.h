#pragma once
// The spatial index as a stage of the core index: built after the wave index
// with every whole index (state "spatial"), asked for documents near the
// query after the keyword scan.

#include "common/json.h"
#include "engine/generation.h"

namespace zirn {

struct SpatialIndex;

// Installs the spatial hooks (replacing earlier ones). Start-up only.
void register_spatial_stage();

// The spatial state of `gen`; null when it has none (fewer than 50 documents).
const SpatialIndex* spatial_state(const engine::Generation& gen);

// Whether the current index carries a spatial index. Thread-safe.
bool spatial_indexed();
// {"indexed": false}, or indexed, n_docs, dims, n_term_centroids,
// has_kdtree, backend, bytes_per_doc, total_bytes (+ hashgrid_cells,
// hashgrid_cell_size with the grid). Thread-safe.
Json spatial_stats();

}  // namespace zirn
