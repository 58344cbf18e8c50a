/*
 * Tests read_pptx by writing small decks as ZIP archives with the OOXML test helpers and comparing
 * the whole ReadResult. One test covers shapes, groups, tables and notes; the other covers empty
 * decks and unreadable files.
 */
#include <gtest/gtest.h>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_ooxml_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::p_shape;
using testing::p_table;

// Each pair is one slide's markup and its notes text.
ReadResult pptx_of(const std::vector<std::pair<std::string, std::string>>& slides) {
  FileMaker files;
  const std::string path = files.path("deck.pptx");
  testing::write_zip(path, testing::pptx_members(slides));
  return read_pptx(path);
}

TEST(PptxReader, SlidesShapesTablesAndNotes) {
  const std::string group = "<p:grpSp>" + p_shape({"grouped"}) + "</p:grpSp>";
  const ReadResult result = pptx_of({
      {p_shape({" Title ", "", "body"}) + p_table({{"a", "", "c"}, {"", ""}}) + group, "  speaker\nnotes "},
      {"<p:pic/>", ""},
      {"", "only notes"},
      {p_shape({"last"}), "   "},
  });
  // Slide 2 (a picture, no notes) gives no block, and neither do slide 4's blank notes; lines are
  // trimmed, empty cells stay between bars, and the empty table row is dropped.
  EXPECT_EQ(result, (ReadResult{"[Slide 1]\nTitle\nbody\na |  | c\n[Notes] speaker\nnotes\n\n"
                                "[Slide 3]\n[Notes] only notes\n\n[Slide 4]\nlast",
                                "pptx"}));
}

TEST(PptxReader, EmptyDeckAndFailures) {
  EXPECT_EQ(pptx_of({}), (ReadResult{"", "pptx"}));
  EXPECT_EQ(pptx_of({{"<p:pic/>", ""}}), (ReadResult{"", "pptx"}));
  FileMaker files;
  auto members = testing::pptx_members({{p_shape({"x"}), ""}});
  members.erase(members.begin() + 2);  // the slide part itself
  testing::write_zip(files.path("noslide.pptx"), members);
  // A missing path, a non-ZIP file and a deck without its slide part must each give empty text and
  // an error tag.
  for (const std::string& path : {files.path("missing.pptx"), files.make("t.pptx", "text"),
                                  files.path("noslide.pptx")}) {
    const ReadResult result = read_pptx(path);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.tag.starts_with("pptx_error: ")) << result.tag;
  }
}

}  // namespace
}  // namespace zirn::readers
