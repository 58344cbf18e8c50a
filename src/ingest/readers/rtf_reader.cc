// Placeholder until this format's reader is built.

#include "ingest/readers/document_readers.h"

namespace zirn::readers {

ReadResult read_rtf(const std::string& /*path*/) { return {"", NEEDS_RTF}; }

}  // namespace zirn::readers
