// Placeholder until this format's reader is built.

#include "ingest/readers/document_readers.h"

namespace zirn::readers {

ReadResult read_zip(const std::string& /*path*/) { return {"", NEEDS_ZIP}; }

}  // namespace zirn::readers
