#pragma once
// The reach check: how many live documents of a query's lists reach a BM25
// score, by a MaxScore scan that passes over what cannot.

#include <cstddef>

#include "engine/query_lists.h"

namespace zirn::engine {

// Live documents whose BM25 score is at least `floor`, counted until the
// count passes `limit`; every list from its start (the cursors of `set`
// are moved and reordered).
std::size_t count_reaching(ListSet& set, std::size_t slots, const DocView& view, float floor, std::size_t limit);

}  // namespace zirn::engine
