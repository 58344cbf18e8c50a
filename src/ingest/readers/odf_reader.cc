// Placeholder until this format's reader is built.

#include "ingest/readers/document_readers.h"

namespace zirn::readers {

ReadResult read_odf(const std::string& /*path*/) { return {"", NEEDS_ODF}; }

}  // namespace zirn::readers
