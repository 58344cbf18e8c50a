#pragma once
// How one PDF page becomes a block of the reader's text: the page's own text
// layer, OCR of its images for pages with almost no text, and captions of
// its images. Stateless; safe on any number of threads.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace poppler {
class document;
}

namespace zirn::readers {

class OcrBudget;
class PdfImageCatalog;

// A page's extracted text shorter than this (code points, trimmed) counts as
// a page without a text layer: a scan.
inline constexpr std::size_t PDF_MIN_PAGE_CHARACTERS = 20;

// One page of an open document, by index from 0, with what reading its
// images needs: the thread's image list of the same document, and the OCR
// time budget of the file. Without a list the page has no images to read.
struct PdfPageRef {
  const poppler::document& document;
  int index;
  PdfImageCatalog* images = nullptr;
  OcrBudget* ocr_budget = nullptr;
};

// The recognised text of the page's images (each through the image OCR
// driver, under the file's OCR budget), joined by "\n"; "" when there is
// none. An image that cannot be decoded or read is skipped. When some image
// is in an encoding we don't decode (fax, JBIG2) or written inline in the
// page's content, the page is rendered at 300 dpi and read whole instead.
// Throws when the images cannot be listed.
std::string _ocr_page_images(const PdfPageRef& page);

// The recognised text of the page rendered at 300 dpi and read whole (under
// the file's OCR budget), without listing its images; "" when it holds none
// or cannot be rendered. For a page of a file without image objects whose
// text layer is blank: inline images and drawn letters are still on it.
std::string _ocr_rendered_page(const PdfPageRef& page);

// Captions of the page's images of at least 100 x 100 pixels, joined by
// "\n"; "" when there is none. Throws when the images cannot be listed.
std::string _caption_page_images(const PdfPageRef& page);

// The image services one page may use; an empty function means the service
// can't run in this process.
struct PdfPageEnrichment {
  std::function<std::string()> ocr;
  std::function<std::string()> caption;
};

struct PdfPageBlock {
  std::string text;  // "" when the page contributes nothing
  bool used_ocr = false;
  bool used_caption = false;
};

// The block of page `page_number` (from 1): "[Page N]\n", then the page's
// text as extracted when it has at least PDF_MIN_PAGE_CHARACTERS, else the
// OCR text when OCR finds any, else the short text when it is not blank;
// then "\n\n[VISUAL]\n" and the captions when there are any. A service that
// throws is treated as one that found nothing: the page keeps the rest.
// Empty text when nothing remains.
PdfPageBlock assemble_pdf_page(int page_number, std::string_view extracted,
                               const PdfPageEnrichment& enrichment);

}  // namespace zirn::readers
