#include "ingest/readers/pdf_reader_pages.h"

#include <exception>
#include <vector>

#include "common/text.h"

namespace zirn::readers {
namespace {

// Runs one image service; a failure of the service costs only its own part.
std::string run_service(const std::function<std::string()>& service) {
  if (!service) return "";
  try {
    return service();
  } catch (const std::exception&) {
    return "";
  } catch (...) {
    return "";
  }
}

}  // namespace

PdfPageBlock assemble_pdf_page(int page_number, std::string_view extracted,
                               const PdfPageEnrichment& enrichment) {
  PdfPageBlock block;
  std::vector<std::string> parts;
  const std::string_view trimmed = strip(extracted);
  if (code_point_count(trimmed) >= PDF_MIN_PAGE_CHARACTERS) {
    parts.emplace_back(extracted);
  } else {
    std::string recognised = run_service(enrichment.ocr);
    if (!recognised.empty()) {
      parts.push_back(std::move(recognised));
      block.used_ocr = true;
    } else if (!trimmed.empty()) {
      // Without OCR text, a short text layer is still the page's only text.
      parts.emplace_back(extracted);
    }
  }
  std::string captions = run_service(enrichment.caption);
  if (!captions.empty()) {
    parts.push_back("[VISUAL]\n" + captions);
    block.used_caption = true;
  }
  if (parts.empty()) return block;
  block.text = "[Page " + std::to_string(page_number) + "]\n" + join(parts, "\n\n");
  return block;
}

}  // namespace zirn::readers
