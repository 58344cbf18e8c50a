/*
 * Tests the OpenDocument reader at three levels. At element level it checks how a single paragraph
 * is flattened. At content level it checks the space cap, the nesting limit and the cap on nested
 * paragraphs. At package level it checks ZIP packages written by the test writer, their error tags
 * and dispatch through read_file. Each content part declares the text prefix for
 * ODF_TEXT_NAMESPACE and the draw prefix for a different namespace. Elements with the draw prefix
 * therefore test matching by namespace.
 */
#include "ingest/readers/odf_reader.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/odf_element_text.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::write_zip;

// A content part whose office:body holds `body`.
std::string content_xml(std::string_view body) {
  // The office, text, table, draw and xlink prefixes are bound on the root element, so every test
  // body may use them. No default namespace is declared, so an unprefixed element belongs to no
  // namespace.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
         " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
         " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
         " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
         " xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n"
         "<office:body>" +
         std::string(body) + "</office:body></office:document-content>";
}

std::string make_odf(const FileMaker& files, const std::string& name, std::string_view body) {
  const std::string path = files.path(name);
  write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.text", false, true},
                   {"content.xml", content_xml(body)},
                   {"styles.xml", "<office:document-styles/>"}});
  return path;
}

TEST(OdfElementText, FlattensTextNodesAndSpacingElements) {
  struct Case {
    const char* name;
    std::string_view paragraph;
    std::string_view text;
  };
  // The cases trace these counts. In "space run", "a " plus three blanks gives four spaces before
  // "b". "x" is not a digit, so it counts as one blank. draw:tab lies outside the text namespace
  // and adds nothing. CDATA and entities come through decoded, with &#233; as its UTF-8 bytes.
  const Case cases[] = {
      {"text kept exactly", "<text:p>  padded  </text:p>", "  padded  "},
      {"spans joined directly", "<text:p>a<text:span>b</text:span>c</text:p>", "abc"},
      {"deep nesting in order",
       "<text:p>x<text:a xlink:href=\"u\"><text:span><text:span>inner</text:span></text:span></text:a>y</text:p>",
       "xinnery"},
      {"tab", "<text:p>a<text:tab/>b</text:p>", "a\tb"},
      {"line break", "<text:p>a<text:line-break/>b</text:p>", "a\nb"},
      {"space run", "<text:p>a <text:s text:c=\"3\"/>b</text:p>", "a    b"},
      {"space without count", "<text:p>a<text:s/>b</text:p>", "a b"},
      {"bad space count", "<text:p>a<text:s text:c=\"x\"/>b</text:p>", "a b"},
      {"foreign tab element is not spacing", "<text:p>a<draw:tab/>b</text:p>", "ab"},
      {"cdata", "<text:p><![CDATA[<raw>]]></text:p>", "<raw>"},
      {"entities", "<text:p>&lt;b&gt; &amp; &#233;</text:p>", "<b> & \xC3\xA9"},
      {"empty", "<text:p/>", ""},
  };
  for (const Case& c : cases) {
    std::string xml = content_xml(c.paragraph);
    pugi::xml_document document;
    // With parse_ws_pcdata, text nodes made only of white space are kept rather than dropped
    // during parsing.
    ASSERT_TRUE(document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata)) << c.name;
    // The first child is office:document-content. pugixml's default parse adds no declaration
    // node, so the XML declaration does not come first.
    const pugi::xml_node paragraph = document.first_child().child("office:body").first_child();
    // The one-argument overload collects the prefixes from the whole document that holds the
    // paragraph.
    EXPECT_EQ(_odf_element_text(paragraph), c.text) << c.name;
  }
}

TEST(OdfElementText, HugeSpaceCountsAreCapped) {
  std::string error;
  // The 20-digit count would overflow an unsigned long, but the digit-by-digit cap stops it at
  // MAX_SPACE_RUN.
  const std::string text =
      odf_content_text(content_xml("<text:p>a<text:s text:c=\"99999999999999999999\"/></text:p>"), error);
  EXPECT_EQ(text, "a" + std::string(MAX_SPACE_RUN, ' '));
}

// Spans nest up to the bound (the content element and its body count);
// past it the content is refused, not walked.
TEST(OdfElementText, NestingUpToTheBoundIsReadAndPastItRefused) {
  const auto nested = [](int levels) {
    std::string body = "<text:p>";
    for (int level = 0; level < levels; ++level) body += "<text:span>";
    body += "deep";
    for (int level = 0; level < levels; ++level) body += "</text:span>";
    return body + "</text:p>";
  };
  std::string error;
  // 900 spans plus the paragraph, body and root stay within the parser's bound.
  EXPECT_EQ(odf_content_text(content_xml(nested(900)), error), "deep");
  EXPECT_EQ(error, "");
  // Reusing `error` works because each call assigns it from the parse result before anything else.
  EXPECT_EQ(odf_content_text(content_xml(nested(200000)), error), "");
  EXPECT_EQ(error, nesting_too_deep_message());
}

// Each of the 900 nested paragraphs adds one "x", so the paragraph at depth d holds 900 - d of
// them. Blocks exist only for depths 0 to 15, which gives 16 blocks plus "after", 17 in all.
// blocks[15] holds 885 x's.
TEST(OdfReader, DeeplyNestedParagraphsStayLinear) {
  const int levels = 900;
  std::string body = "<office:text>";
  for (int level = 0; level < levels; ++level) body += "<text:p>x";
  for (int level = 0; level < levels; ++level) body += "</text:p>";
  body += "<text:p>after</text:p></office:text>";
  std::string error;
  const std::string text = odf_content_text(content_xml(body), error);
  EXPECT_EQ(error, "");
  const std::vector<std::string> blocks = split(text, "\n\n");
  ASSERT_EQ(blocks.size(), 17u);
  EXPECT_EQ(blocks[0], std::string(levels, 'x'));
  EXPECT_EQ(blocks[15], std::string(levels - 15, 'x'));
  EXPECT_EQ(blocks[16], "after");
}

// Each case gives the file name (its suffix becomes the tag), the body, the expected text and the
// expected tag. In "blank paragraphs dropped", four spaces from text:s are blank and dropped,
// while " keep " keeps its padding. The note's paragraph shows up in its parent's text and again
// as a block of its own. The empty spreadsheet cell adds nothing. Elements outside the text
// namespace give "" but still carry the "odt" tag.
TEST(OdfReader, DocumentsOfEveryKind) {
  struct Case {
    const char* name;
    const char* file;
    std::string_view body;
    std::string_view text;
    std::string_view tag;
  };
  const Case cases[] = {
      {"headings with paragraphs in order", "a.odt",
       "<office:text><text:h text:outline-level=\"1\">Title</text:h><text:p>First</text:p>"
       "<text:h text:outline-level=\"2\">Part</text:h><text:p>Second</text:p></office:text>",
       "Title\n\nFirst\n\nPart\n\nSecond", "odt"},
      {"blank paragraphs dropped, padding kept", "b.odt",
       "<office:text><text:p>   </text:p><text:p> keep </text:p><text:p/><text:p><text:s text:c=\"4\"/></text:p>"
       "</office:text>",
       " keep ", "odt"},
      {"spacing elements", "c.odt", "<office:text><text:p>a<text:tab/>b<text:line-break/>c<text:s/>d</text:p></office:text>",
       "a\tb\nc d", "odt"},
      {"nested paragraph counted twice", "d.odt",
       "<office:text><text:p>before<text:note><text:note-body><text:p>foot</text:p></text:note-body></text:note>"
       "after</text:p></office:text>",
       "beforefootafter\n\nfoot", "odt"},
      {"spreadsheet cells", "s.ods",
       "<office:spreadsheet><table:table table:name=\"Sheet1\"><table:table-row>"
       "<table:table-cell><text:p>A1</text:p></table:table-cell><table:table-cell/>"
       "<table:table-cell><text:p>C1</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>",
       "A1\n\nC1", "ods"},
      {"presentation frames", "p.odp",
       "<office:presentation><draw:page><draw:frame><draw:text-box><text:p>Slide text</text:p></draw:text-box>"
       "</draw:frame></draw:page></office:presentation>",
       "Slide text", "odp"},
      {"capital suffix", "UP.ODT", "<office:text><text:p>x</text:p></office:text>", "x", "odt"},
      {"no text", "e.odt", "<office:text><text:p/></office:text>", "", "odt"},
      {"other namespaces ignored", "f.odt", "<office:text><p>plain p</p><draw:p>drawn</draw:p></office:text>", "", "odt"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    // The tag comes from the path's suffix, lower-cased, so "UP.ODT" gives "odt".
    const ReadResult got = read_odf(make_odf(files, c.file, c.body));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
}

// Covers a missing path, a non-ZIP file, a package without content.xml, unclosed XML, an entry
// whose third field is set to true, and a directory. Each must give empty text and the "odf_error:
// " prefix.
TEST(OdfReader, FailuresBecomeErrorTags) {
  FileMaker files;
  const std::string no_content = files.path("nocontent.odt");
  write_zip(no_content, {{"mimetype", "application/vnd.oasis.opendocument.text"}});
  const std::string broken_xml = files.path("broken.odt");
  write_zip(broken_xml, {{"content.xml", "<office:document-content><text:p>unclosed"}});
  const std::string encrypted = files.path("locked.odt");
  write_zip(encrypted, {{"content.xml", content_xml("<text:p>secret</text:p>"), true}});
  const std::string paths[] = {
      files.path("missing.odt"), files.make("text.odt", "not a zip at all"), no_content, broken_xml, encrypted,
      files.dir().string(),
  };
  for (const std::string& path : paths) {
    const ReadResult got = read_odf(path);
    EXPECT_EQ(got.text, "") << path;
    EXPECT_TRUE(got.tag.starts_with("odf_error: ")) << path << " -> " << got.tag;
  }
}

TEST(OdfReader, ReachedThroughReadFile) {
  FileMaker files;
  const std::string path = make_odf(files, "r.ods", "<office:spreadsheet><text:p>cell</text:p></office:spreadsheet>");
  // read_file picks read_odf from the ".ods" suffix and returns its result unchanged.
  EXPECT_EQ(read_file(path), (ReadResult{"cell", "ods"}));
}

}  // namespace
}  // namespace zirn::readers
