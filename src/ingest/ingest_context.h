#pragma once
// What one ingest shares across its paths and reader threads: the token that
// stops it between files, and the budget of uncompressed ZIP bytes that all
// archives it is reading at once may hold (so parallel readers of a folder
// of archive bombs can't together hold more than one archive may).
//
// Thread-safe: the context is immutable once made; its parts lock themselves.

#include <memory>

#include "common/cancel.h"
#include "ingest/readers/zip_archive.h"

namespace zirn {

struct IngestContext {
  CancelToken cancel;
  std::shared_ptr<readers::SharedZipBudget> zip_budget;
};

// A context cancelled through `cancel`, with a ZIP budget of the per-archive
// total of readers::zip_limits() ($ZIRN_ZIP_MAX_TOTAL_BYTES).
std::shared_ptr<const IngestContext> make_ingest_context(CancelToken cancel = {});

}  // namespace zirn
