#pragma once
// The images a PDF page draws, read with qpdf (poppler-cpp has no list of a
// page's images), and the page rendered whole as a fallback for images we
// cannot decode on our own.
//
// Decoded directly: DCT (JPEG) and JPX (JPEG 2000) streams through the image
// codec, and streams under the general filters (Flate, LZW, ASCII85,
// ASCIIHex, RunLength, PNG and TIFF predictors) by their image parameters:
// grey, RGB, CMYK, ICC-based, Cal* and indexed colour spaces, stencil masks,
// 1 to 16 bits per sample, /Decode arrays. Others (CCITT fax, JBIG2,
// Lab, separations) are listed as not decodable, and so are the images
// written inline in a content stream (BI ... EI), after the XObjects.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ingest/ocr/image.h"

namespace poppler {
class document;
}

namespace zirn::readers {

// One image XObject of a page (including those inside the page's forms),
// in the order of the page's resource names, each object once; then one
// entry per inline image, of size 0 x 0 and not decodable.
struct PdfPageImage {
  int width = 0;   // as its dictionary says
  int height = 0;
  bool decodable = false;
  // Decodes the image; throws (ImageError among others) when its data is
  // damaged or over the pixel cap. Valid while its catalog lives.
  std::function<Image()> decode;
};

// The images of one document's pages. Not thread-safe: one per thread.
class PdfImageCatalog {
 public:
  // `bytes` is the whole file and must outlive the catalog. Nothing is
  // parsed until the first page is asked for.
  explicit PdfImageCatalog(std::string_view bytes);
  ~PdfImageCatalog();
  PdfImageCatalog(const PdfImageCatalog&) = delete;
  PdfImageCatalog& operator=(const PdfImageCatalog&) = delete;

  // The images of page `page_index` (from 0). Throws when the document or
  // the page cannot be read.
  std::vector<PdfPageImage> page_images(int page_index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Most pixels a page is rendered at: an A4 or Letter page at 300 dpi. A
// larger page is read at a lower resolution, as a scan of it would be.
inline constexpr std::uint64_t MAX_RENDER_PIXELS = 9'000'000;
// Longest side a page is rendered at: the most Tesseract takes.
inline constexpr double MAX_RENDER_SIDE = 32'767;

// Page `page_index` of `document` rendered in grey at `dpi`, or at the
// highest resolution below it that keeps within MAX_RENDER_PIXELS,
// MAX_RENDER_SIDE and the pixel cap. Throws ImageError when the page cannot
// be rendered (a page so thin that it would be less than a pixel wide).
Image render_pdf_page(const poppler::document& document, int page_index, double dpi = 300);

}  // namespace zirn::readers
