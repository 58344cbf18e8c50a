#include "ingest/readers/pdf_qpdf_view.h"

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>

#include "ingest/readers/pdf_objects.h"
#include "ingest/readers/pdf_xref_bounds.h"

namespace zirn::readers {

std::string_view open_as_poppler_reads(QPDF& pdf, std::string_view bytes, std::string& storage) {
  const PdfXrefView view = pdf_xref_view(bytes);
  std::string_view seen = bytes;
  if (!view.qpdf_tail.empty()) {
    storage.reserve(bytes.size() + view.qpdf_tail.size());
    storage.assign(bytes);
    storage += view.qpdf_tail;
    seen = storage;
  }
  pdf.processMemoryFile("document.pdf", seen.data(), seen.size());
  if (view.freed_beside_streams.empty()) return seen;
  // qpdf reads a table's /XRefStm before the objects the table frees; an
  // object it then holds in use, poppler holds free.
  for (const auto& [id, entry] : pdf.getXRefTable()) {
    const auto object = static_cast<std::uint32_t>(id.getObj());
    if (entry.getType() == 0 || id.getObj() <= 0) continue;
    if (!std::binary_search(view.freed_beside_streams.begin(), view.freed_beside_streams.end(), object)) continue;
    throw PdfMeasureFault("xref sections: object " + std::to_string(object) +
                          " is free in a table and in use in its cross-reference stream");
  }
  return seen;
}

}  // namespace zirn::readers
