/*
 * Wraps a cancel token in a shared context that callers receive as const.
 */
#include "ingest/ingest_context.h"

namespace zirn {

std::shared_ptr<const IngestContext> make_ingest_context(CancelToken cancel) {
  auto context = std::make_shared<IngestContext>();
  // Set here, because callers can only read it afterwards.
  context->cancel = std::move(cancel);
  return context;
}

}  // namespace zirn
