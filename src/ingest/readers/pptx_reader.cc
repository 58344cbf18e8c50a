// Placeholder until this format's reader is built.

#include "ingest/readers/document_readers.h"

namespace zirn::readers {

ReadResult read_pptx(const std::string& /*path*/) { return {"", NEEDS_PPTX}; }

}  // namespace zirn::readers
