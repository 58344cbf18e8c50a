#pragma once
// The proximity signals of fine scoring, read from a document's coded
// tokens (varints, see varint.h): which neighbouring query-term pairs stand
// close together, and whether the whole query stands in the text as
// written. The scan looks for the bytes that can start a query term eight
// at a time and decodes only around them, so a text costs a few operations
// per eight bytes instead of a decode per token.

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
Proximity scan_proximity(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t text_begin);

}  // namespace zirn::engine
