/*
 * Counts live documents whose BM25 score reaches `floor` by resetting and ordering the cursors by
 * bound, then running a MaxScore scan that passes over documents whose slack-raised bound stays
 * below the floor, and stopping once the count exceeds `limit`.
 */
#include "engine/reach_count.h"

#include "engine/maxscore_scan.h"
#include "engine/skip_tally.h"

namespace zirn::engine {

std::size_t count_reaching(ListSet& set, std::size_t slots, const DocView& view, float floor, std::size_t limit) {
  std::vector<Cursor>& cursors = set.cursors;
  // Every call scans each list from its start, whatever position an earlier scan left.
  for (Cursor& cursor : cursors) cursor.pos = 0;
  const Prefix prefix = sort_by_bound(cursors);
  auto excluded = [floor](double bound, std::uint32_t) { return bound * BOUND_SLACK < floor; };
  std::size_t first_essential = 0;
  while (first_essential < cursors.size() && excluded(prefix.sum[first_essential], 0)) ++first_essential;
  std::size_t count = 0;
  auto visit = [&](const Candidate& candidate, bool pruned, const float* contributions) {
    if (!pruned && view.live[candidate.doc] && canonical_sum(contributions, slots) >= floor) ++count;
    // Returning false ends the scan, so the result can be limit + 1.
    return count <= limit;
  };
  NoTally untallied;
  scan(cursors, prefix, first_essential, view, [] { return true; }, excluded, visit, untallied);
  return count;
}

}  // namespace zirn::engine
