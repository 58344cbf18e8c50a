/*
 * Builds small .docx packages in a temporary directory and checks read_docx's text and tag for
 * each. The cases cover heading prefixes derived from style names, paragraphs printed before
 * tables, which run content yields text, merged table cells and failures. The last case points
 * relationships outside the package and expects them to be ignored.
 */
#include <gtest/gtest.h>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_ooxml_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::w_p;
using testing::w_style;
using testing::w_table;

ReadResult docx_of(const std::string& body, const std::string& styles = "") {
  FileMaker files;
  const std::string path = files.path("doc.docx");
  testing::write_zip(path, testing::docx_members(body, styles));
  return read_docx(path);
}

TEST(DocxReader, HeadingLevelsFromStyleNames) {
  // Ids map to stored names: "heading 1" is shown as "Heading 1" and gets "#", while a lower-case
  // "heading" with no digit gets none.
  const std::string styles = w_style("H1", "heading 1") + w_style("H3", "heading 3") + w_style("H12", "Heading 12") +
                             w_style("HX", "Heading Extra") + w_style("HL", "Heading") +
                             w_style("low", "heading") + w_style("T", "Title");
  struct Case {
    std::string style;
    std::string line;
  } cases[] = {
      {"H1", "# text"},       {"H3", "### text"},   {"H12", "######### text"},  // capped at 9
      {"HX", "# text"},       {"HL", "# text"},     {"low", "text"},
      {"T", "text"},          {"unknown", "text"},  {"", "text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(docx_of(w_p("  text  ", c.style), styles), (ReadResult{c.line, "docx"})) << c.style;
  }
}

TEST(DocxReader, ParagraphsFirstThenTables) {
  // The blank paragraph, the row whose cells strip to empty and the all-empty second table all
  // vanish, while the empty middle cell of the first row keeps its place, giving "a |  | c".
  const std::string body = w_p("first") + w_table({{"a", "", "c"}, {"", " ", ""}, {"d", "e", "f"}}) + w_p("   ") +
                           w_p("second") + w_table({{"", ""}});
  EXPECT_EQ(docx_of(body), (ReadResult{"first\n\nsecond\n\na |  | c\nd | e | f", "docx"}));
}

TEST(DocxReader, RunContentTabsBreaksAndHyperlinks) {
  // Tab and break become TAB and LF, the hyperlink's run is read, the deletion is skipped and the
  // field instruction gives nothing.
  const std::string body =
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>"
      "<w:hyperlink><w:r><w:t>-link</w:t></w:r></w:hyperlink>"
      "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
      "<w:r><w:instrText>PAGE</w:instrText></w:r></w:p>";
  EXPECT_EQ(docx_of(body).text, "a\tb\nc-link");
}

TEST(DocxReader, MergedCellsRepeatAcrossTheirSpan) {
  // The second row's vMerge has no val, so it repeats the cell above, and gridSpan 2 repeats each
  // cell across both columns.
  const std::string body =
      "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/><w:vMerge w:val=\"restart\"/></w:tcPr>" + w_p("wide") +
      "</w:tc></w:tr><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/><w:vMerge/></w:tcPr><w:p/></w:tc></w:tr></w:tbl>";
  EXPECT_EQ(docx_of(body).text, "wide | wide\nwide | wide");
}

TEST(DocxReader, EmptyDocumentAndFailures) {
  EXPECT_EQ(docx_of(""), (ReadResult{"", "docx"}));
  FileMaker files;
  auto members = testing::docx_members(w_p("x"));
  members.erase(members.begin() + 2);  // no main document part
  testing::write_zip(files.path("nomain.docx"), members);
  auto broken = testing::docx_members("<w:p>");
  testing::write_zip(files.path("broken.docx"), broken);
  // An absent file, a file that is not a zip, a package without a main part, and malformed XML.
  for (const std::string& path : {files.path("missing.docx"), files.make("text.docx", "hello"),
                                  files.path("nomain.docx"), files.path("broken.docx")}) {
    const ReadResult result = read_docx(path);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.tag.starts_with("docx_error: ")) << result.tag;
  }
}

TEST(DocxReader, RelationshipTargetsOutsideThePackageAreIgnored) {
  FileMaker files;
  auto members = testing::docx_members(w_p("body", "H1"));
  // The escaping main target gives way to word/document.xml and the styles link is dropped, so the
  // H1 paragraph prints as "body", not "# body".
  members[1].data = testing::rels({{"rId1", "officeDocument", "../../outside.xml"}});
  members.push_back({"word/_rels/document.xml.rels", testing::rels({{"rId1", "styles", "../../../etc/styles.xml"}})});
  testing::write_zip(files.path("escape.docx"), members);
  // Falls back to the conventional main part; the escaping styles target is dropped.
  EXPECT_EQ(read_docx(files.path("escape.docx")), (ReadResult{"body", "docx"}));
}

}  // namespace
}  // namespace zirn::readers
