/*
 * Records what objects_ fetches and decodes while a shared object is first walked, and replays it
 * each time that object is built again. begin() points objects_ at a new trace's log; end()
 * restores the previous log, totals the trace and notes it within its parent, so traces must end
 * innermost first. replay() walks the nested traces with an explicit stack and charges budget_ and
 * rebuilds_.
 */
#include "ingest/readers/pdf_fetch_traces.h"

#include <algorithm>

namespace zirn::readers {

std::size_t PdfFetchTraces::find(std::uint64_t key) const {
  const auto found = by_key_.find(key);
  return found == by_key_.end() ? NONE : found->second;
}

std::size_t PdfFetchTraces::begin(std::uint64_t key) {
  const std::size_t trace = traces_.size();
  traces_.emplace_back();
  by_key_[key] = trace;
  // The log objects_ wrote to before is kept so that end() can point it back there.
  recording_.push_back({trace, objects_.record(&traces_[trace].fetches)});
  return trace;
}

void PdfFetchTraces::end(std::size_t trace) {
  objects_.record(recording_.back().second);
  recording_.pop_back();
  Trace& done = traces_[trace];
  done.open = false;
  // Starts from the streams this trace decodes itself; the inner traces' streams are added below.
  done.rebuilt = done.decoded;
  for (const PdfObjects::Fetch& fetch : done.fetches) {
    if (fetch.stream != WITHIN) {
      // Each direct fetch costs at least FETCH_MIN_BYTES, even a short one.
      done.bytes = saturating_add(done.bytes, std::max(fetch.bytes, FETCH_MIN_BYTES));
      continue;
    }
    const Trace& inner = traces_[fetch.key];
    // For a WITHIN entry, bytes is a count: an inner trace of 200 bytes met 3 times adds 600.
    done.bytes = saturating_add(done.bytes, saturating_mul(fetch.bytes, inner.bytes));
    done.rebuilt = saturating_add(done.rebuilt, saturating_mul(fetch.bytes, inner.rebuilt));
  }
  within(trace);
}

void PdfFetchTraces::within(std::size_t trace) {
  if (!recording_.empty()) traces_[recording_.back().first].fetches.push_back({trace, 1, WITHIN});
}

void PdfFetchTraces::draws(std::size_t form, std::size_t drawn, std::uint64_t times) {
  if (form != NONE && drawn != NONE) traces_[form].fetches.push_back({drawn, times, WITHIN});
}

void PdfFetchTraces::decoded(std::uint64_t bytes) {
  if (recording_.empty()) return;
  Trace& trace = traces_[recording_.back().first];
  trace.decoded = saturating_add(trace.decoded, bytes);
}

// Past the second time in a row, each time costs what the second did (the
// cache is then as it was before it): it is charged so, not replayed.
void PdfFetchTraces::replay(std::size_t trace, bool charged, std::uint64_t times) {
  struct Pass {
    std::size_t trace;
    std::size_t next;
    std::uint64_t times;
    int pass;                // 1, then 2 when `times` is more than 1
    std::uint64_t room = 0;  // of the budgets at the start of the second
    std::uint64_t rebuild_room = 0;
  };
  if (times == 0) return;
  std::vector<Pass> stack{{trace, 0, times, 1}};
  while (!stack.empty()) {
    Pass& top = stack.back();
    const Trace& replayed = traces_[top.trace];
    const std::size_t next = top.next++;
    // Each pass over a trace charges one minimum fetch for the trace itself.
    if (next == 0 && charged) budget_.charge(FETCH_MIN_BYTES, PDF_OBJECT_TEXT);
    if (next < replayed.fetches.size()) {
      const PdfObjects::Fetch& fetch = replayed.fetches[next];
      if (fetch.stream != WITHIN) {
        objects_.refetch(fetch, charged);
      } else if (fetch.bytes > 0) {
        stack.push_back({static_cast<std::size_t>(fetch.key), 0, fetch.bytes, 1});
      }
      continue;
    }
    if (charged) rebuilds_.charge(replayed.decoded, PDF_RESOURCE_DATA);
    if (top.pass == 1 && top.times > 1) {
      // Runs the trace a second time from its first fetch, noting the room left in both budgets so
      // that the second pass's cost can be measured.
      top = {top.trace, 0, top.times, 2, budget_.room(), rebuilds_.room()};
      continue;
    }
    if (top.pass == 2) {
      // With times 5, if the second pass used 40 bytes of room, 3 × 40 = 120 more is charged.
      budget_.charge(saturating_mul(top.times - 2, top.room - budget_.room()), PDF_OBJECT_STREAM_DATA);
      rebuilds_.charge(saturating_mul(top.times - 2, top.rebuild_room - rebuilds_.room()), PDF_RESOURCE_DATA);
    }
    stack.pop_back();
  }
}

}  // namespace zirn::readers
