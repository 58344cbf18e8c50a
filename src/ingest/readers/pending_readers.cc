// Image files need the OCR and caption engines, which this build does not
// carry yet: the reader answers with its "needs: " status.

#include "ingest/readers/document_readers.h"

namespace zirn::readers {

ReadResult read_image(const std::string& /*path*/) { return {"", NEEDS_OCR}; }

}  // namespace zirn::readers
