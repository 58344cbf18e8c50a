#pragma once
// What poppler fetches and decodes each time it builds an object that
// pages share (a resource dictionary, a font, a colour space, the resources
// of a form, an annotation list), kept as the measure walks the object the
// first time, and replayed each time poppler builds it again: every fetch
// charges the object's text and goes through the simulation of poppler's
// cache of object streams (PdfObjects::refetch), every stream it decodes
// whole is charged again, to a budget of its own. The measure's walk stays
// linear; what the replays fetch is charged to the file's PdfBudget, at
// least FETCH_MIN_BYTES a fetch, so that the replays' own work is bounded
// too.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/readers/pdf_objects.h"

namespace zirn::readers {

class PdfFetchTraces {
 public:
  static constexpr std::size_t NONE = SIZE_MAX;

  // Both outlive this.
  // Streams decoded again are charged to `rebuilds`.
  PdfFetchTraces(PdfObjects& objects, PdfBudget& budget, PdfBudget& rebuilds)
      : objects_(objects), budget_(budget), rebuilds_(rebuilds) {}

  // The trace keyed `key`, or NONE.
  std::size_t find(std::uint64_t key) const;
  // Whether `trace` is still being recorded (met again inside itself).
  bool open(std::size_t trace) const { return traces_[trace].open; }
  // The text that `trace` fetches once, the traces within included.
  std::uint64_t bytes(std::size_t trace) const { return traces_[trace].bytes; }
  // The bytes of the streams it decodes once, the traces within included.
  std::uint64_t rebuilt(std::size_t trace) const { return traces_[trace].rebuilt; }
  // Of a resource dictionary, what is looked up when drawing with it (the
  // caller's to set; null when unset).
  QPDFObjectHandle& drawing(std::size_t trace) { return traces_[trace].drawing; }

  // A new trace keyed `key`: what `objects` resolves is recorded in it until
  // end(). Traces begun inside it end before it.
  std::size_t begin(std::uint64_t key);
  // Ends `trace` (the last begun), and notes it within the one being
  // recorded.
  void end(std::size_t trace);
  // Notes `trace` as met once in the one being recorded, if any.
  void within(std::size_t trace);
  // Notes that the form of trace `form` draws the one of `drawn` `times`
  // times, each time it is drawn (NONE: nothing).
  void draws(std::size_t form, std::size_t drawn, std::uint64_t times);
  // Adds to the trace being recorded, if any, a stream of `bytes` decoded
  // each time (the caller charges it this time).
  void decoded(std::uint64_t bytes);

  // poppler fetches and decodes again what `trace` holds, `times` times in
  // a row: charged when `charged` (else only read through the cache of
  // object streams, whose misses are charged).
  void replay(std::size_t trace, bool charged, std::uint64_t times = 1);

 private:
  // A fetch that stands for the trace numbered by its key, met as many
  // times as its bytes say.
  static constexpr int WITHIN = -1;

  struct Trace {
    std::vector<PdfObjects::Fetch> fetches;  // in order
    std::uint64_t decoded = 0;               // bytes of streams decoded whole
    std::uint64_t bytes = 0;
    std::uint64_t rebuilt = 0;
    bool open = true;
    QPDFObjectHandle drawing;
  };

  PdfObjects& objects_;
  PdfBudget& budget_;
  PdfBudget& rebuilds_;
  std::deque<Trace> traces_;  // stay where they are as more are added
  std::unordered_map<std::uint64_t, std::size_t> by_key_;
  // The traces being recorded, the innermost last, each with the log
  // before it.
  std::vector<std::pair<std::size_t, std::vector<PdfObjects::Fetch>*>> recording_;
};

}  // namespace zirn::readers
