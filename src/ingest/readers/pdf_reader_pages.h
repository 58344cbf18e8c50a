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

// A page's extracted text shorter than this (code points, trimmed) counts as
// a page without a text layer: a scan.
inline constexpr std::size_t PDF_MIN_PAGE_CHARACTERS = 20;

// One page of an open document, by index from 0.
struct PdfPageRef {
  const poppler::document& document;
  int index;
};

// The recognised text of the page's images, joined by "\n"; "" when there is
// none. May throw when the page's images cannot be listed. No OCR engine is
// built into this library yet, so it returns "".
std::string _ocr_page_images(const PdfPageRef& page);

// Captions of the page's images of at least 100 x 100 pixels, joined by
// "\n"; "" when there is none. May throw when the page's images cannot be
// listed. No caption model is built into this library yet, so it returns "".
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
