// The readers' own bounds on what they parse (reader_bounds.h): files just
// inside the nesting bound and the cross-reference chain's bound are read,
// items a file names again are read once, and a folder walk reads the good
// files around hostile ones. The hostile files themselves are a table of
// their own (reader_hostile_files_test.cc).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "ingest/chunker.h"
#include "ingest/readers/attack_files.h"
#include "ingest/readers/pdf_xref_bounds.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

using namespace attack;

// Just inside the bounds the shapes of the hostile table are read.
TEST(ReaderBounds, NestingAndChainsJustInsideTheBoundAreRead) {
  struct Case {
    const char* name;  // the file's name; its suffix picks the reader
    std::function<std::string(const FileMaker&)> bytes;
    std::string tag;
    std::string text;
  };
  const int depth = static_cast<int>(MAX_NESTING_DEPTH) - 10;
  const int sections = static_cast<int>(MAX_XREF_SECTIONS) - 1;
  const std::string tree_words = "[Page 1]\ntree words\n\n";
  const std::vector<Case> cases = {
      {"within.docx",
       [&](const FileMaker& f) { return docx_bytes(f, nested("<w:p>", "</w:p>", depth, "<w:r><w:t>deep</w:t></w:r>")); },
       "docx", "deep"},
      {"within.xml", [&](const FileMaker&) { return nested("<a>", "</a>", depth, "deep"); }, "xml", "a: deep"},
      {"within.rtf", [&](const FileMaker&) { return "{\\rtf1 " + nested("{", "}", depth, "deep") + "}"; }, "rtf", "deep"},
      {"within.eml", [](const FileMaker&) { return nested_multipart(20); }, "eml",
       "From: a@example.org\n\nSubject: deep\n\ninner words\n"},
      // The file's own table is the first section of each chain.
      {"within-xref-chain.pdf", [&](const FileMaker&) { return chained_sections_pdf(XrefSection::table, sections); },
       "pdf", tree_words},
      {"within-xref-stream-chain.pdf",
       [&](const FileMaker&) { return chained_sections_pdf(XrefSection::stream, sections); }, "pdf", tree_words},
      {"within-hybrid-chain.pdf",
       [&](const FileMaker&) { return chained_sections_pdf(XrefSection::hybrid, sections / 2); }, "pdf", tree_words},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_file(files.make(c.name, c.bytes(files)));
    EXPECT_EQ(got.tag, c.tag) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// A thousand pages under a balanced tree (ten kids a node) are read in
// their order.
TEST(ReaderBounds, ABalancedTreeOfAThousandPagesIsRead) {
  constexpr int FANOUT = 10;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string expected;
  std::string top_kids;
  for (int middle = 0; middle < FANOUT; ++middle) {
    const int middle_id = static_cast<int>(objects.size()) + 1;
    top_kids += ref(middle_id) + " ";
    objects.emplace_back();
    std::string kids;
    for (int lower = 0; lower < FANOUT; ++lower) {
      const int lower_id = static_cast<int>(objects.size()) + 1;
      kids += ref(lower_id) + " ";
      objects.emplace_back();
      std::string pages;
      for (int leaf = 0; leaf < FANOUT; ++leaf) {
        const int number = (middle * FANOUT + lower) * FANOUT + leaf + 1;
        const int page_id = static_cast<int>(objects.size()) + 1;
        pages += ref(page_id) + " ";
        objects.push_back("<< /Type /Page /Parent " + ref(lower_id) + " /MediaBox [0 0 612 792] /Contents " +
                          ref(page_id + 1) + " /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back(stream_object("", text_ops("page number " + std::to_string(number))));
        expected += (number > 1 ? "\n\n" : "") + ("[Page " + std::to_string(number) + "]\npage number " + std::to_string(number) + "\n\n");
      }
      objects[static_cast<std::size_t>(lower_id - 1)] =
          "<< /Type /Pages /Parent " + ref(middle_id) + " /Kids [" + pages + "] /Count " + std::to_string(FANOUT) + " >>";
    }
    objects[static_cast<std::size_t>(middle_id - 1)] =
        "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count " + std::to_string(FANOUT * FANOUT) + " >>";
  }
  objects[1] = "<< /Type /Pages /Kids [" + top_kids + "] /Count " + std::to_string(FANOUT * FANOUT * FANOUT) + " >>";
  FileMaker files;
  EXPECT_EQ(read_file(files.make("thousand-pages.pdf", pdf_of(objects))), (ReadResult{expected, "pdf"}));
}

// An item named again is read once: each of these names a part of about
// 200 KB of markup (and a few words) a hundred times. Read once, the text is
// small; read each time, the archive would inflate past its bound.
TEST(ReaderBounds, ItemsNamedAgainAreReadOnce) {
  FileMaker files;
  const std::string padding = repeat("<b></b>", 30000);
  const int times = 100;

  std::string slide_list;
  for (int slide = 0; slide < times; ++slide) slide_list += "<p:sldId r:id=\"rId1\"/>";
  std::vector<ZipMember> pptx = testing::pptx_members({{testing::p_shape({"hello"}) + padding, ""}});
  for (ZipMember& member : pptx) {
    if (member.name == "ppt/presentation.xml") member.data = replace_all(member.data, "<p:sldId id=\"256\" r:id=\"rId1\"/>", slide_list);
  }
  std::string slides_text;
  for (int slide = 1; slide <= times; ++slide) slides_text += (slide > 1 ? "\n\n" : "") + ("[Slide " + std::to_string(slide) + "]\nhello");

  testing::XlsxWorkbook book;
  book.sheets = {{"S", "<row r=\"1\"><c t=\"inlineStr\"><is><t>cell</t></is></c></row>" + repeat("<row/>", 30000)}};
  std::vector<ZipMember> xlsx = testing::xlsx_members(book);
  for (ZipMember& member : xlsx) {
    if (member.name == "xl/workbook.xml") {
      member.data = replace_all(member.data, "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>",
                                repeat("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>", times));
    }
  }
  std::string sheets_text;
  for (int sheet = 0; sheet < times; ++sheet) sheets_text += (sheet > 0 ? "\n\n" : "") + std::string("[Sheet: S]\ncell");

  std::string chapters_text;
  for (int chapter = 0; chapter < times; ++chapter) chapters_text += (chapter > 0 ? "\n\n" : "") + std::string("hello");

  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    std::string text;
  };
  const Case cases[] = {
      {"slides.pptx", pptx, slides_text},
      {"sheets.xlsx", xlsx, sheets_text},
      {"chapters.epub", epub_members(opf_naming(times), {{"c1.xhtml", "<p>hello</p>" + padding}}), chapters_text},
  };
  for (const Case& c : cases) {
    const std::string path = files.path(c.name);
    write_zip(path, c.members);
    const ReadResult got = read_file(path);
    EXPECT_EQ(got.tag, suffix_tag(path)) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// ---- A folder of hostile files ---------------------------------------------

// A folder ingest reads the good files around the hostile ones and says why
// each hostile one gave nothing.
TEST(ReaderBounds, FolderWithHostileFilesKeepsItsGoodFiles) {
  FileMaker files;
  const std::filesystem::path folder = files.dir() / "library";
  std::filesystem::create_directories(folder);
  write_zip((folder / "deep.docx").string(), testing::docx_members(nested("<w:p>", "</w:p>", DEEP)));
  std::ofstream(folder / "deep.rtf") << "{\\rtf1 " << nested("{", "}", DEEP, "x") << "}";
  std::ofstream(folder / "deep.json") << nested("[", "]", DEEP);
  std::ofstream(folder / "filters.pdf", std::ios::binary)
      << one_page_pdf(stream_object("/Filter [" + repeat("/AHx ", 1000) + "]", text_ops("x")));
  std::ofstream(folder / "alpha.txt") << "Quokkas live on Rottnest Island.";
  std::ofstream(folder / "omega.md") << "The zebrafish regrows its heart.";
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    ::testing::internal::CaptureStdout();
    ChunkOptions options;
    options.threads = threads;
    const DirectoryChunks chunks = chunk_directory(folder.string(), "library", options);
    const std::string output = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> read;
    for (const ChunkRecord& record : chunks.records) read.push_back(record.text);
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"Quokkas live on Rottnest Island.", "The zebrafish regrows its heart."}))
        << threads;
    for (const char* why : {"deep.docx: docx_error: the document part: nesting deeper than 1000 levels",
                            "deep.rtf: rtf_error: nesting deeper than 1000 levels",
                            "deep.json: json_error: nesting deeper than 1000 levels",
                            "filters.pdf: pdf_error: stream filters: a chain longer than 256"}) {
      EXPECT_NE(output.find(why), std::string::npos) << why << "\n" << output;
    }
  }
}

}  // namespace
}  // namespace zirn::readers
