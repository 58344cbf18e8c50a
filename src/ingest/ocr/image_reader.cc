// Image files and the images of scanned PDF pages as document text.

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text.h"
#include "ingest/captions/caption_model.h"
#include "ingest/captions/captions.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/ocr_budget.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/pdf_page_images.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/pdf_reader_pages.h"

namespace zirn::readers {
namespace {

constexpr const char* IMAGE_ERROR = "image_error: ";

ReadResult read_image_or_throw(const std::string& path) {
  const bool has_ocr = ocr_components()->has_ocr();
  const bool has_captions = caption_runtime_present();
  if (!has_ocr && !has_captions) return {"", NEEDS_OCR};
  std::vector<std::string> texts;
  std::vector<std::string> tags;
  std::string ocr_failure;
  if (has_ocr) {
    OcrBudget budget;
    const OcrBudgetScope scope(budget);
    ImageOcr read = ocr_image(path);
    report_ocr_overrun(budget, path);
    ocr_failure = std::move(read.failure);
    if (!strip(read.outcome.text).empty()) {
      texts.push_back(std::move(read.outcome.text));  // untrimmed
      tags.push_back(std::move(read.outcome.tag));
    }
  }
  if (has_captions) {
    const std::string caption = _caption_image(path);
    if (!strip(caption).empty()) {
      texts.push_back("[VISUAL]\n" + caption);
      tags.emplace_back("visual");
    }
  }
  // A page that failed to be read is not a page without text: say why.
  if (texts.empty() && !ocr_failure.empty()) return {"", IMAGE_ERROR + ocr_failure};
  if (texts.empty()) return {"", "ocr_no_text"};
  return {join(texts, "\n\n"), join(tags, "+")};
}

// OCR of the page as rendered, for pages whose images we cannot all decode.
std::string ocr_rendered_page(const PdfPageRef& page) {
  try {
    const OcrOutcome outcome = _ocr_image(render_pdf_page(page.document, page.index, 300));
    return strip(outcome.text).empty() ? "" : outcome.text;
  } catch (...) {
    return "";
  }
}

}  // namespace

ReadResult read_image(const std::string& path) {
  try {
    return read_image_or_throw(path);
  } catch (const std::exception& failure) {
    return {"", IMAGE_ERROR + std::string(failure.what())};
  } catch (...) {
    return {"", IMAGE_ERROR + std::string("unknown failure")};
  }
}

std::string _ocr_rendered_page(const PdfPageRef& page) {
  std::optional<OcrBudgetScope> scope;
  if (page.ocr_budget) scope.emplace(*page.ocr_budget);
  return ocr_rendered_page(page);
}

std::string _ocr_page_images(const PdfPageRef& page) {
  if (!page.images) return "";
  std::optional<OcrBudgetScope> scope;
  if (page.ocr_budget) scope.emplace(*page.ocr_budget);
  std::vector<PdfPageImage> images = page.images->page_images(page.index);
  const bool all_decodable =
      std::all_of(images.begin(), images.end(), [](const PdfPageImage& image) { return image.decodable; });
  // Fax and JBIG2 scans need decoders we don't carry, and inline images
  // have no object of their own; the rendered page holds every image of
  // the page, so it stands for all of them.
  if (!all_decodable) return ocr_rendered_page(page);
  std::vector<std::string> texts;
  for (const PdfPageImage& image : images) {
    try {
      OcrOutcome outcome = _ocr_image(image.decode());
      if (!strip(outcome.text).empty()) texts.push_back(std::move(outcome.text));
    } catch (...) {
      // An image that cannot be decoded or read costs only its own text.
    }
  }
  return join(texts, "\n");
}

}  // namespace zirn::readers
