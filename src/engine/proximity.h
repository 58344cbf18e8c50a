#pragma once
// The proximity signals of fine scoring, read from a document's coded
// tokens (varints, see varint.h): which neighbouring query-term pairs stand
// close together, and whether the whole query stands in the text as
// written. The scan looks for the bytes that can start a query term a
// block of 16 or 32 bytes at a time and decodes only around them, so a text
// costs a few operations per block instead of a decode per token.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/fine_score.h"

namespace zirn::engine {

struct Proximity {
  double compound = 0;  // share of neighbouring own-word pairs within COMPOUND_WINDOW tokens
  bool phrase = false;  // plan.token_ids stand in the text, in order and contiguous (2+ tokens)
};

// The proximity of the text coded in bytes[text_begin, bytes.size()).
// REQUIRES: the bytes are whole varints from text_begin on.
// Reads blocks with the widest reader the CPU runs. Allocates nothing.
Proximity scan_proximity(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t text_begin);

// The block readers; each gives the same result.
enum class ProximityBlocks { scalar, sse2, avx2 };
// Whether this build and CPU run `blocks`.
bool proximity_blocks_run(ProximityBlocks blocks);
// The same scan with the given reader (tests compare them).
// REQUIRES: proximity_blocks_run(blocks).
Proximity scan_proximity(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t text_begin,
                         ProximityBlocks blocks);

}  // namespace zirn::engine
