#include "ingest/ocr/pdf_page_images.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/attack_files.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

std::string padded_offset(std::size_t offset) {
  const std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits;
}

// A page that draws only an image `width` pixels wide (so that it is read
// by OCR), its content and its image as one object each.
std::string image_page_objects(int page, int width) {
  const std::string ops = "q 400 0 0 400 100 200 cm /Im1 Do Q";
  const std::string pixels(static_cast<std::size_t>(width) * 32, '\x80');
  const std::string content = std::to_string(page + 1);
  const std::string image = std::to_string(page + 2);
  return std::to_string(page) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + content +
         " 0 R /Resources << /XObject << /Im1 " + image + " 0 R >> >> >>\nendobj\n" + content + " 0 obj\n<< /Length " +
         std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream\nendobj\n" + image +
         " 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) +
         " /Height 32 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " + std::to_string(pixels.size()) +
         " >>\nstream\n" + pixels + "\nendstream\nendobj\n";
}

// The table lists a page tree of one image page, 64 pixels wide; after it
// in the file, unlisted, comes another root of the page tree over `scan`;
// startxref reads "N.0", so poppler reads the table and qpdf, left to
// itself, a scan of the file.
std::string image_page_pdf(const std::string& scan) {
  std::string pdf = "%PDF-1.7\n";
  const std::size_t catalog = pdf.size();
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  const std::size_t root = pdf.size();
  pdf += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  const std::size_t page = pdf.size();
  pdf += image_page_objects(3, 64);
  std::vector<std::size_t> offsets = {catalog, root, page};
  for (const std::string piece : {"4 0 obj", "5 0 obj"}) offsets.push_back(pdf.find(piece, page));
  pdf += scan;
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) pdf += padded_offset(offset) + " 00000 n \n";
  return pdf + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + ".0\n%%EOF\n";
}

// OCR lists a page's images with qpdf: it sees the pages poppler draws, not
// those a scan of the file finds (a page tree that nests past any bound,
// another page).
TEST(PdfImageCatalog, ListsTheImagesOfThePagesPopplerDraws) {
  std::string deep_tree = "2 0 obj\n<< /Type /Pages /Kids [10 0 R] /Count 1 >>\nendobj\n";
  constexpr int DEPTH = 100000;
  for (int level = 0; level < DEPTH; ++level) {
    const int kid = level + 1 < DEPTH ? 11 + level : 3;
    deep_tree += std::to_string(10 + level) + " 0 obj\n<< /Type /Pages /Kids [" + std::to_string(kid) + " 0 R] /Count 1 >>\nendobj\n";
  }
  const std::string other_page =
      "2 0 obj\n<< /Type /Pages /Kids [10 0 R] /Count 1 >>\nendobj\n" + image_page_objects(10, 32);
  const auto tesseract = std::make_shared<testing::ScriptedTesseract>();
  tesseract->text = [](const Image& image) { return "W" + std::to_string(image.width); };
  OcrComponents components;
  components.tesseract = tesseract;
  const testing::ScopedOcrComponents installed(std::move(components));
  FileMaker files;
  for (const std::string& scan : {deep_tree, other_page}) {
    const ReadResult got = read_file(files.make("image-page.pdf", image_page_pdf(scan)));
    EXPECT_EQ(got.tag, "pdf+ocr");
    EXPECT_EQ(got.text, "[Page 1]\nW64");
  }
}

// A page that holds no text is rendered for OCR with no side longer than
// Tesseract takes, however long or thin its box.
TEST(PdfPageRender, NoSideIsLongerThanTesseractTakes) {
  const auto tesseract = std::make_shared<testing::ScriptedTesseract>();
  tesseract->text = [](const Image&) { return std::string("drawn"); };
  OcrComponents components;
  components.tesseract = tesseract;
  const testing::ScopedOcrComponents installed(std::move(components));
  FileMaker files;
  for (const char* box : {"/MediaBox [0 0 2000000000 1]", "/MediaBox [0 0 1 2000000000]", "/MediaBox [0 0 400000 100]",
                          "/MediaBox [0 0 100 400000]"}) {
    const std::size_t before = tesseract->seen().size();
    const ReadResult got =
        read_file(files.make("thin.pdf", attack::one_page_pdf(attack::stream_object("", "0 0 m 1000 1 l S"), box)));
    EXPECT_EQ(got.text, "[Page 1]\ndrawn") << box;
    const std::vector<Image> seen = tesseract->seen();
    ASSERT_GT(seen.size(), before) << box;
    for (std::size_t at = before; at < seen.size(); ++at) {
      EXPECT_LE(std::max(seen[at].width, seen[at].height), static_cast<int>(MAX_RENDER_SIDE)) << box;
    }
  }
}

}  // namespace
}  // namespace zirn::readers
