// What measuring a PDF costs follows the file's size, never its square:
// each case measures a file and one like it, larger or laid out otherwise,
// and compares the processor time the two take per byte of file.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>

#include "ingest/readers/pdf_content_bounds.h"
#include "ingest/readers/pdf_hostile_generator.h"
#include "ingest/readers/pdf_object_writer.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

using testing::HostileShape;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds per byte of measuring `bytes`, the least of three runs.
double cost_per_byte(const std::string& bytes, std::size_t* pages) {
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    const double start = thread_seconds();
    const PdfContentReport report = measure_pdf_content(bytes, expansion_allowance(bytes.size()));
    least = std::min(least, thread_seconds() - start);
    EXPECT_EQ(report.fault.value_or(""), "");
    *pages = report.pages.size();
  }
  return std::max(least, 1e-6) / static_cast<double>(bytes.size());
}

HostileShape pages_in_streams(int pages, std::size_t streams, std::size_t padding = 0) {
  HostileShape shape;
  shape.padding = padding;
  shape.pages = pages;
  shape.inherited = true;
  // The page objects, the catalog, the root and the font.
  shape.per_stream = (static_cast<std::size_t>(pages) + 3 + streams - 1) / streams;
  shape.dealt = true;
  shape.flate = true;
  return shape;
}

TEST(PdfMeasureCost, FollowsTheFileNotItsSquare) {
  struct Case {
    const char* name;
    HostileShape base;
    HostileShape other;
  };
  const Case cases[] = {
      // Pages dealt in turn over more object streams than are kept decoded
      // (and no more than poppler keeps decoded).
      {"pages over 4 and over 5 padded object streams", pages_in_streams(3000, 4, 1u << 20),
       pages_in_streams(3000, 5, 1u << 20)},
      {"pages over 5 object streams, ten times as many", pages_in_streams(300, 5), pages_in_streams(3000, 5)},
  };
  for (const Case& c : cases) {
    std::size_t base_pages = 0;
    std::size_t other_pages = 0;
    const double base = cost_per_byte(testing::hostile_pdf(c.base), &base_pages);
    const double other = cost_per_byte(testing::hostile_pdf(c.other), &other_pages);
    EXPECT_EQ(base_pages, static_cast<std::size_t>(c.base.pages)) << c.name;
    EXPECT_EQ(other_pages, static_cast<std::size_t>(c.other.pages)) << c.name;
    EXPECT_LT(other / base, 3.0) << c.name << ": " << base << " s a byte, then " << other;
  }
}

// `pages` pages (or one drawing form 12 `draws` times, or form 13 that
// draws it when `nested`) drawing with resources 6, whose font dictionary (7), font (8), descriptor (9),
// encoding (10) and widths (11) are held in object streams padded to a
// MiB: each in a stream of its own when `spread` (with the pages in a
// seventh), else all in one. poppler fetches them again for every page
// and every draw.
std::string fonts_in_streams(int pages, bool spread, int draws = 0, bool nested = false) {
  testing::PdfObjectWriter pdf;
  const std::map<int, std::string> shared = {
      {6, "<< /Font 7 0 R >>"},
      {7, "<< /F1 8 0 R >>"},
      {8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 33 /Widths 11 0 R "
          "/Encoding 10 0 R /FontDescriptor 9 0 R >>"},
      {9, "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 /FontBBox [0 0 1 1] /ItalicAngle 0 /Ascent 1 "
          "/Descent 0 /CapHeight 1 /StemV 1 >>"},
      {10, "<< /Type /Encoding /BaseEncoding /WinAnsiEncoding >>"},
      {11, "[500 500]"}};
  const int page_stream = 40;
  for (const auto& [number, body] : shared) pdf.held(spread ? 20 + number : page_stream, number, body);
  std::string kids;
  const std::string resources = draws > 0 ? "<< /XObject << /X0 " + testing::pdf_ref(nested ? 13 : 12) + " >> >>" : "6 0 R";
  for (int page = 0; page < pages; ++page) {
    kids += testing::pdf_ref(100 + 2 * page) + " ";
    pdf.held(page_stream, 100 + 2 * page,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources + " /Contents " +
                 testing::pdf_ref(101 + 2 * page) + " >>");
    std::string content = testing::pdf_text("page " + std::to_string(page + 1));
    for (int draw = 0; draw < draws; ++draw) content += " /X0 Do";
    pdf.plain(101 + 2 * page, testing::pdf_stream("", content));
  }
  pdf.plain(12, testing::pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources 6 0 R",
                                    testing::pdf_text("form")));
  pdf.plain(13, testing::pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /X0 12 0 R "
                                    ">> >>",
                                    "/X0 Do"));
  for (int stream : {26, 27, 28, 29, 30, 31, page_stream}) {
    pdf.stream_dictionary(stream, "/Filter /FlateDecode");
    pdf.pad(stream, 1u << 20);
  }
  pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  return pdf.write(1);
}

// Each object stream is decoded once, each object's text charged once,
// however often the measure reads them again: what is not kept decoded
// keeps its objects' text. poppler decodes an object stream again when it
// is not among the last READER_OBJECT_STREAMS it decoded: pages dealt over
// more streams than that cost it the square of the file, and are refused.
TEST(PdfMeasureCost, ObjectStreamsAreChargedAsOftenAsPopplerDecodesThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pages;
    std::string fault;
  };
  // 120 pages sharing one resource dictionary of 1.2 MB.
  std::string shared;
  {
    testing::PdfObjectWriter pdf;
    std::string kids;
    for (int page = 0; page < 120; ++page) {
      kids += testing::pdf_ref(10 + page) + " ";
      pdf.plain(10 + page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources 6 0 R >>");
    }
    pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count 120 >>");
    pdf.plain(4, testing::pdf_stream("", testing::pdf_text("shared words")));
    std::string pad;
    for (int item = 0; item < 600000; ++item) pad += "1 ";
    pdf.plain(6, "<< /Pad [" + pad + "] >>");
    shared = pdf.write(1);
  }
  const Case cases[] = {
      {"one stream decoding past what is kept", testing::hostile_pdf(pages_in_streams(2000, 1, 6u << 20)), 2000, ""},
      {"five padded streams read in turn", testing::hostile_pdf(pages_in_streams(2000, 5, 2u << 20)), 2000, ""},
      {"a resource dictionary every page shares", shared, 120, ""},
      {"pages dealt over 5 streams", testing::hostile_pdf(pages_in_streams(3000, 5)), 3000, ""},
      {"pages dealt over 6 streams", testing::hostile_pdf(pages_in_streams(3000, 6)), 0,
       "object stream data expands past "},
      // What pages share, fetched again for each page or draw.
      {"a font's objects in one stream", fonts_in_streams(30, false), 30, ""},
      {"a font's objects over 7 streams", fonts_in_streams(30, true), 0, "object stream data expands past "},
      {"a form's font in one stream, drawn 30 times", fonts_in_streams(1, false, 30), 1, ""},
      {"a form's font over 6 streams, drawn 30 times", fonts_in_streams(1, true, 30), 0,
       "object stream data expands past "},
      {"a form drawing a form's font in one stream, drawn 30 times", fonts_in_streams(1, false, 30, true), 1, ""},
      {"a form drawing a form's font over 6 streams, drawn 30 times", fonts_in_streams(1, true, 30, true), 0,
       "object stream data expands past "},
  };
  for (const Case& c : cases) {
    const PdfContentReport report = measure_pdf_content(c.bytes, expansion_allowance(c.bytes.size()));
    EXPECT_EQ(report.fault.value_or("").rfind(c.fault, 0), 0u) << c.name << ": " << report.fault.value_or("");
    EXPECT_EQ(report.fault.has_value(), !c.fault.empty()) << c.name;
    EXPECT_EQ(report.pages.size(), c.pages) << c.name;
  }
}

// A page's key (the facts of every page stay in memory until the file is
// read) is as long for a page that inherits a large dictionary as for one
// that inherits a small one.
TEST(PdfMeasureCost, PageKeysDoNotGrowWithWhatPagesInherit) {
  std::size_t key_bytes[2] = {0, 0};
  const std::size_t padding[2] = {1000, 256000};
  for (int which = 0; which < 2; ++which) {
    HostileShape shape;
    shape.pages = 50;
    shape.inherited = true;
    shape.inherited_padding = padding[which];
    shape.per_stream = 10;
    const PdfContentReport report = measure_pdf_content(testing::hostile_pdf(shape), 1u << 30);
    ASSERT_EQ(report.fault.value_or(""), "");
    ASSERT_EQ(report.pages.size(), 50u);
    for (const PdfPageFacts& page : report.pages) key_bytes[which] += page.key.size();
    // The pages draw different contents: each is read.
    EXPECT_NE(report.pages[0].key, report.pages[1].key);
  }
  EXPECT_EQ(key_bytes[1], key_bytes[0]);
}

}  // namespace
}  // namespace zirn::readers
