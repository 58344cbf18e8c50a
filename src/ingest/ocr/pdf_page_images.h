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

// A page is rendered for OCR at no more pixels than what it draws can fill:
// RENDER_PIXELS_PER_STORED_BYTE for each byte of the file it draws (its
// content streams and the XObjects they draw, as stored), but never less
// than RENDER_FLOOR_PIXELS (an A4 or Letter page at 300 dpi) nor more than
// the pixel cap. A page with a huge media box and a few bytes of content
// gets a small render, not one at the cap.
inline constexpr std::uint64_t RENDER_FLOOR_PIXELS = 9'000'000;
inline constexpr std::uint64_t RENDER_PIXELS_PER_STORED_BYTE = 100;

// What bounds the render of one page besides the pixel cap.
struct PdfRenderBound {
  std::uint64_t max_pixels = RENDER_FLOOR_PIXELS;
  // The page's /UserUnit: one unit of its boxes is this many points, which
  // the PDF library's renderer leaves out; the render scales by it.
  double user_unit = 1.0;
};

// The bound of a page that draws `stored_bytes` of its file.
PdfRenderBound render_bound(std::uint64_t stored_bytes, double user_unit);

// Page `page_index` of `document` rendered in grey at `dpi` (per inch of the
// page as its user unit sizes it), or at the highest resolution below it
// that keeps within the pixel cap and `bound`. Throws ImageError when the
// page cannot be rendered.
Image render_pdf_page(const poppler::document& document, int page_index, double dpi = 300,
                      const PdfRenderBound& bound = {UINT64_MAX, 1.0});

}  // namespace zirn::readers
