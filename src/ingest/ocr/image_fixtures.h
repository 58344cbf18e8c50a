#pragma once
// Test and benchmark helper: images, scanned PDFs and Word documents with
// pictures, made on the spot. Text is drawn with OpenCV's built-in Hershey
// font, so no font files are needed and the pictures are the same on every
// machine. (Compiled into the test binary and the OCR benchmark only.)

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/ocr/image.h"

namespace zirn::readers::testing {

// Black `lines` on white, `text_height` pixels high, `margin` around them;
// `channels` 1 (grey), 3 (RGB) or 4 (RGBA, opaque).
Image text_image(const std::vector<std::string>& lines, int text_height = 40, int margin = 30, int channels = 1);

// A letter-sized page at `dpi` with `lines` of 10-point-like text.
Image page_image(const std::vector<std::string>& lines, int dpi = 300);

// `text` inside a rectangular frame: a label of a drawing.
Image framed_label(const std::string& text, int text_height = 28);

// A drawing of 1100 x 900: a level title "PUMP STATION", an isometric
// dimension "4410" rising at 30 degrees above its line, and a framed label
// "VALVE 2231" running up the border at 90 degrees.
Image drawing_with_angled_labels();

// An A4 page at 300 dpi (2480 x 3508) filled with `lines` of small print.
Image dense_page(const std::vector<std::string>& lines);

// Puts `patch` onto `canvas` at (left, top), keeping the darker value of each
// pixel (ink over ink), clipped to the canvas. Both grey.
void paste_darker(Image& canvas, const Image& patch, int left, int top);

// Fills rows [top, bottom) and columns [left, right) with `value`.
void fill_rect(Image& image, int top, int left, int bottom, int right, std::uint8_t value = 0);

// A straight line `thickness` pixels wide.
void draw_line(Image& image, Point from, Point to, int thickness, std::uint8_t value = 0);

// One image object of a PDF page, placed at (x, y) with size (w, h) in
// points (origin bottom left).
struct PdfImage {
  std::string dictionary;  // without /Length
  std::string data;        // the stream's bytes
  double x = 0, y = 0, w = 612, h = 792;
  bool inline_image = false;  // written in the content (BI ... ID ... EI), not as an object
};
// A JPEG (DCTDecode) image object.
PdfImage pdf_jpeg_image(const Image& image);
// A Flate-compressed image object of 8-bit grey or RGB samples.
PdfImage pdf_flate_image(const Image& image);
// An inline image of 8-bit grey or RGB samples, Flate-compressed and then
// written in hex.
PdfImage pdf_inline_image(const Image& image);
// An image object with `filter` and the bytes given as they are.
PdfImage pdf_raw_image(int width, int height, const std::string& filter, const std::string& data,
                       const std::string& colour_space = "/DeviceGray", int bits = 8);

struct PdfPageSpec {
  std::vector<PdfImage> images;
  std::string text;  // drawn in Helvetica near the top; "" for none
  int text_points = 14;
  std::string drawing;  // content operators added as they stand (lines, say)
};
// A PDF of these pages, each US Letter.
std::string scanned_pdf(const std::vector<PdfPageSpec>& pages);

// A picture of a Word document: an image part, or an external link.
struct DocxPicture {
  std::string bytes;      // the encoded image; ignored for an external link
  std::string extension;  // "png", "jpeg", ...
  bool external = false;
};
// Writes a .docx to `path` with one paragraph of `text` and the pictures,
// related from the main part in the given order.
void write_docx_with_pictures(const std::string& path, const std::string& text,
                              const std::vector<DocxPicture>& pictures);

}  // namespace zirn::readers::testing
