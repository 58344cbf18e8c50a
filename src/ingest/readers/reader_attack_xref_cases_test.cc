// The readers' attack table, its cross-reference cases: files whose
// sections qpdf (the measure's parser) and poppler (which draws the pages)
// would take from different places. Each object poppler draws must be the
// one measured: a page whose content nests past the bound is refused
// wherever poppler finds it, and read wherever poppler does not.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

std::string padded_offset(std::size_t offset) {
  const std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits;
}

std::string content_object(const std::string& ops) {
  return "4 0 obj\n<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream\nendobj\n";
}

std::string page_text(const std::string& words, bool deep) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (" + words + ") Tj ET";
  if (!deep) return text;
  std::string ops;
  for (int level = 0; level < 1500; ++level) ops += "q ";
  ops += text;
  for (int level = 0; level < 1500; ++level) ops += " Q";
  return ops;
}

const std::string READ_PREFIX = "[Page 1]\n";
const std::string TOO_DEEP = "pdf_error: graphics states: " + nesting_too_deep_message();

// One page whose content (object 4) the table lists as TABLE words; a
// later copy of it, SCAN words, is what a scan of the file finds. The
// copy named `deep` nests past the bound. The table's offset is written
// in place of N in `start` (the bytes after "startxref"), and `tail`
// follows %%EOF.
std::string two_copies_pdf(const std::string& start, const std::string& tail, bool table_deep) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  for (std::size_t id = 0; id < objects.size(); ++id) {
    offsets.push_back(pdf.size());
    pdf += id == 3 ? content_object(page_text("TABLE words", table_deep))
                   : std::to_string(id + 1) + " 0 obj\n" + objects[id] + "\nendobj\n";
  }
  pdf += content_object(page_text("SCAN words", !table_deep));
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) pdf += padded_offset(offset) + " 00000 n \n";
  std::string spelled = start;
  spelled.replace(spelled.find('N'), 1, std::to_string(xref));
  return pdf + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref" + spelled + "\n%%EOF\n" + tail;
}

// poppler reads the last startxref in the file's last 24 KB, its number's
// digits after C white space; where it reads none, it scans the file.
// qpdf reads some of these otherwise (it finds no startxref more than a
// kilobyte before the end, and rebuilds the table where the number is not
// plainly written): the measure sees the file as poppler does.
TEST(ReaderAttackXrefCases, TheMeasureStartsWherePopplerStarts) {
  struct Case {
    const char* name;
    std::string start;
    std::string tail;
    bool poppler_takes_table;
  };
  const std::vector<Case> cases = {
      {"plain", "\nN", "", true},
      {"real-number", "\nN.0", "", true},
      {"two-points", "\nN..", "", true},
      {"letters-after", "\nNabc", "", true},
      {"no-space", "N", "", true},
      {"form-feed", "\fN", "", true},
      {"junk-after-eof", "\nN", "%" + std::string(2000, 'x') + "\n", true},
      {"junk-just-inside-reach", "\nN", "%" + std::string(23000, 'x') + "\n", true},
      {"signed", "\n+N", "", false},
      {"negative", "\n-N", "", false},
      {"comment-before", "\n%c\nN", "", false},
      {"nul-before", std::string("\0N", 2), "", false},
      {"junk-past-reach", "\nN", "%" + std::string(30000, 'x') + "\n", false},
  };
  FileMaker files;
  for (const Case& c : cases) {
    for (const bool table_deep : {true, false}) {
      const std::string name = std::string(c.name) + (table_deep ? "-deep-table.pdf" : "-deep-scan.pdf");
      const ReadResult got = read_file(files.make(name, two_copies_pdf(c.start, c.tail, table_deep)));
      if (c.poppler_takes_table == table_deep) {
        EXPECT_EQ(got.tag, TOO_DEEP) << name;
      } else {
        EXPECT_EQ(got.tag, "pdf") << name;
        EXPECT_EQ(got.text, READ_PREFIX + (c.poppler_takes_table ? "TABLE words" : "SCAN words") + "\n\n") << name;
      }
    }
  }
}

// A row of an xref stream of /W [1 4 1].
std::string xref_row(int type, std::size_t field, int index) {
  std::string row(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) row.push_back(static_cast<char>((field >> shift) & 0xff));
  row.push_back(static_cast<char>(index));
  return row;
}

// A hybrid file: its page (object 3) held in object stream 6, listed by
// the xref stream 7 that the table names by /XRefStm; the table lists the
// page as `page_entry` ("" for not at all). A plain copy of the page,
// which no section lists, draws PLAIN words.
std::string hybrid_pdf(const std::string& page_entry) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 5 0 R >> >> >>";
  const auto page_with = [&](int content) {
    std::string text = page;
    text.replace(text.find("%d"), 2, std::to_string(content));
    return text;
  };
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets(9, 0);
  const auto add = [&](int id, const std::string& body) {
    offsets[id] = pdf.size();
    pdf += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const std::string plain_ops = "BT /F1 12 Tf 72 700 Td (PLAIN words) Tj ET";
  const std::string stream_ops = "BT /F1 12 Tf 72 700 Td (STREAM words) Tj ET";
  add(4, "<< /Length " + std::to_string(stream_ops.size()) + " >>\nstream\n" + stream_ops + "\nendstream");
  add(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  add(8, "<< /Length " + std::to_string(plain_ops.size()) + " >>\nstream\n" + plain_ops + "\nendstream");
  pdf += "3 0 obj\n" + page_with(8) + "\nendobj\n";
  const std::string held = "3 0 " + page_with(4);
  add(6, "<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(held.size()) + " >>\nstream\n" + held + "\nendstream");
  const std::string rows = xref_row(2, 6, 0) + xref_row(1, pdf.size(), 0);
  add(7, "<< /Type /XRef /Size 9 /W [1 4 1] /Index [3 1 7 1] /Root 1 0 R /Length " + std::to_string(rows.size()) +
             " >>\nstream\n" + rows + "\nendstream");
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 3\n0000000000 65535 f \n" + padded_offset(offsets[1]) + " 00000 n \n" + padded_offset(offsets[2]) +
         " 00000 n \n";
  if (!page_entry.empty()) pdf += "3 1\n" + page_entry + " \n";
  pdf += "4 3\n";
  for (const int id : {4, 5, 6}) pdf += padded_offset(offsets[id]) + " 00000 n \n";
  pdf += "8 1\n" + padded_offset(offsets[8]) + " 00000 n \n";
  return pdf + "trailer\n<< /Size 9 /Root 1 0 R /XRefStm " + std::to_string(offsets[7]) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

// poppler reads a table before its /XRefStm and keeps the first entry of
// each object: an object the table frees is free, where qpdf takes the
// stream's. The two cannot be made to read alike: refused.
TEST(ReaderAttackXrefCases, AnObjectFreeInATableAndHeldInItsStreamIsRefused) {
  FileMaker files;
  const std::string why = "pdf_error: xref sections: object 3 is free in a table and in use in its cross-reference stream";
  EXPECT_EQ(read_file(files.make("freed.pdf", hybrid_pdf("0000000000 65535 f"))).tag, why);
  EXPECT_EQ(read_file(files.make("freed-gen0.pdf", hybrid_pdf("0000000000 00000 f"))).tag, why);
  // Left out of the table, the page is the stream's for both.
  const ReadResult unlisted = read_file(files.make("unlisted.pdf", hybrid_pdf("")));
  EXPECT_EQ(unlisted.tag, "pdf");
  EXPECT_EQ(unlisted.text, READ_PREFIX + "STREAM words\n\n");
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

// OCR lists a page's images with qpdf too: it sees the pages poppler draws
// and the measure weighed, not those a scan of the file finds (a page tree
// that nests past any bound, another page).
TEST(ReaderAttackXrefCases, OcrReadsTheImagesOfThePagesPopplerDraws) {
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

}  // namespace
}  // namespace zirn::readers
