// Placeholder until this format's reader is built.

#include "ingest/readers/document_readers.h"

namespace zirn::readers {

ReadResult read_xlsx(const std::string& /*path*/) { return {"", NEEDS_XLSX}; }

}  // namespace zirn::readers
