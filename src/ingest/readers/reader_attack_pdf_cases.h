#pragma once
// Rows of the readers' PDF attack tables: a file the test makes, read the
// way an ingest reads it, and the status and text it must give.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ingest/readers/pdf_object_writer.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers::attack {

inline std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t at = 0; at < times; ++at) out += piece;
  return out;
}

struct PdfCase {
  const char* name;
  std::function<std::string()> bytes;
  std::string tag;   // the status, or its start when `text` is empty
  std::string text;  // the text read, for files that are read
};

inline void expect_cases(const std::vector<PdfCase>& cases) {
  testing::FileMaker files;
  for (const PdfCase& c : cases) {
    const ReadResult got = read_file(files.make(c.name, c.bytes()));
    if (c.text.empty()) {
      EXPECT_EQ(got.tag.rfind(c.tag, 0), 0u) << c.name << ": " << got.tag;
      EXPECT_EQ(got.text, "") << c.name;
    } else {
      EXPECT_EQ(got.tag, c.tag) << c.name;
      EXPECT_EQ(got.text, c.text) << c.name;
    }
  }
}

inline constexpr const char* FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// Catalog 1, pages 2, page 3 with `page_extra`, drawing content 4, font 5;
// all plain unless the test holds them elsewhere. Objects from 6 on are the
// test's.
inline void one_page(testing::PdfObjectWriter& pdf, const std::string& content, const std::string& page_extra = "") {
  pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.plain(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> " +
                   page_extra + " >>");
  pdf.plain(4, content);
  pdf.plain(5, FONT);
}

// Catalog 1 with `catalog_extra`, pages 2 with `node_extra` and font 5;
// `pages` pages from 100 on with `page_extra`, each drawing `content` then
// `words(page)` (from 101 on).
inline void many_pages(testing::PdfObjectWriter& pdf, int pages, const std::string& page_extra,
                       const std::string& content, const std::function<std::string(int)>& words,
                       const std::string& catalog_extra = "", const std::string& node_extra = "") {
  std::string kids;
  for (int page = 0; page < pages; ++page) {
    kids += testing::pdf_ref(100 + 2 * page) + " ";
    pdf.plain(100 + 2 * page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page_extra + " /Contents " +
                                  testing::pdf_ref(101 + 2 * page) + " >>");
    pdf.plain(101 + 2 * page, testing::pdf_stream("", content + testing::pdf_text(words(page))));
  }
  pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
  pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " " + node_extra + " >>");
  pdf.plain(5, FONT);
}

}  // namespace zirn::readers::attack
