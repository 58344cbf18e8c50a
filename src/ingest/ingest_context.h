#pragma once
// What one ingest shares across its paths and reader threads: the token that
// stops it between files (and kills the reader worker of a file under way).
//
// Thread-safe: the context is immutable once made; its parts lock themselves.

#include <memory>

#include "common/cancel.h"

namespace zirn {

struct IngestContext {
  CancelToken cancel;
};

// A context cancelled through `cancel`.
std::shared_ptr<const IngestContext> make_ingest_context(CancelToken cancel = {});

}  // namespace zirn
