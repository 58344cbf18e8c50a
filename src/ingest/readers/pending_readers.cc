// Readers whose format support is not built into this library yet. Each
// answers with its "needs: " status. A family that is built later gets its
// own file, takes its function out of this one and adds its component to
// the registry's built-in list.

#include "ingest/readers/document_readers.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {

ReadResult read_pdf(const std::string& /*path*/) { return {"", NEEDS_PDF}; }
ReadResult read_docx(const std::string& /*path*/) { return {"", NEEDS_DOCX}; }
ReadResult read_doc(const std::string& /*path*/) { return {"", NEEDS_DOC}; }
ReadResult read_xlsx(const std::string& /*path*/) { return {"", NEEDS_XLSX}; }
ReadResult read_xls(const std::string& /*path*/) { return {"", NEEDS_XLS}; }
ReadResult read_pptx(const std::string& /*path*/) { return {"", NEEDS_PPTX}; }
ReadResult read_rtf(const std::string& /*path*/) { return {"", NEEDS_RTF}; }
ReadResult read_epub(const std::string& /*path*/) { return {"", NEEDS_EPUB}; }
ReadResult read_odf(const std::string& /*path*/) { return {"", NEEDS_ODF}; }
ReadResult read_eml(const std::string& /*path*/) { return {"", NEEDS_EML}; }
ReadResult read_msg(const std::string& /*path*/) { return {"", NEEDS_MSG}; }
ReadResult read_mbox(const std::string& /*path*/) { return {"", NEEDS_MBOX}; }
ReadResult read_zip(const std::string& /*path*/) { return {"", NEEDS_ZIP}; }
ReadResult read_image(const std::string& /*path*/) { return {"", NEEDS_OCR}; }

}  // namespace zirn::readers
