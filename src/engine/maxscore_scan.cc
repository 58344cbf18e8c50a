/*
 * Stably sorts cursors by bound, weakest first, then records running bound sums and running unions
 * of their slot bits.
 */
#include "engine/maxscore_scan.h"

#include <algorithm>

namespace zirn::engine {

Prefix sort_by_bound(std::vector<Cursor>& cursors) {
  std::stable_sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
  Prefix prefix;
  prefix.sum.resize(cursors.size());
  prefix.slots.resize(cursors.size());
  double running = 0;
  std::uint32_t slots = 0;
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    // For example, bounds 1, 2 and 4 give sums 1, 3 and 7.
    prefix.sum[i] = running += cursors[i].bound;
    prefix.slots[i] = slots |= 1u << cursors[i].slot;
  }
  return prefix;
}

}  // namespace zirn::engine
