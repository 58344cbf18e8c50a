/*
 * Tests read_xml_bytes and read_xml through tables of cases. Each case pairs an input with the
 * text and tag it must give: a success gives the tag "xml" and the element lines, and a failure
 * gives empty text and an "xml_error: ..." tag that carries expat's message and position. Separate
 * checks cover the bounds on entity expansion, nesting depth and text size, and reading from real
 * and missing files.
 */
#include "ingest/readers/xml_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// One input and the expected ReadResult fields; for a failure `text` is empty and `tag` holds the
// whole error.
struct Case {
  std::string_view xml;
  std::string_view text;
  std::string_view tag;
};

TEST(XmlReader, ElementTextAndTails) {
  using namespace std::string_view_literals;
  // The UTF-16 case needs the sv literal, because converting a plain char array to string_view
  // stops at its first NUL byte.
  const Case cases[] = {
      // A tail comes right after its element's own line, before the children.
      {"<r>A<b>B<c>C</c>D</b>E</r>", "r: A\nb: B\nE\nc: C\nD", "xml"},
      {"<r xmlns=\"urn:x\"><n:a xmlns:n=\"urn:n\">v</n:a></r>", "a: v", "xml"},
      {"<r a=\"only attributes\"/>", "", "xml"},
      {"<r>  <x>  </x>  <y> t </y></r>", "y: t", "xml"},
      {"<r><![CDATA[cd <ata>]]>x<!-- c -->y<?pi z?>w</r>", "r: cd <ata>xyw", "xml"},
      {"<!DOCTYPE r [<!ENTITY e \"ent\">]><r>&e; &lt; &#65;</r>", "r: ent < A", "xml"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>", "r: \xE2\x82\xAC", "xml"},
      {"\xFF\xFE<\0r\0>\0w\0<\0/\0r\0>\0"sv, "r: w", "xml"},
      {"\xEF\xBB\xBF<r>bom</r>", "r: bom", "xml"},
      // An unknown or malformed charset name reads as UTF-8, bad bytes replaced.
      {"<?xml version=\"1.0\" encoding=\"bogus-cs\"?><r>x\xE9</r>", "r: x\xEF\xBF\xBD", "xml"},
      {"<?xml version=\"1.0\" encoding=\"a-charset-name-far-too-long-to-be-one-really\"?><r>ok\xFF</r>",
       "r: ok\xEF\xBF\xBD", "xml"},
      {"<a><b>1</b>mid<b>2</b></a>", "b: 1\nmid\nb: 2", "xml"},
  };
  // Every case uses default ReaderLimits, and a failing expectation prints the input that caused
  // it.
  for (const Case& c : cases) {
    const ReadResult got = read_xml_bytes(c.xml, ReaderLimits{});
    EXPECT_EQ(got.text, c.text) << c.xml;
    EXPECT_EQ(got.tag, c.tag) << c.xml;
  }
}

TEST(XmlReader, FailuresCarryTheParsersMessage) {
  const Case cases[] = {
      {"", "", "xml_error: no element found: line 1, column 0"},
      {"<r><a></r>", "", "xml_error: mismatched tag: line 1, column 8"},
      {"<p:r/>", "", "xml_error: unbound prefix: line 1, column 0"},
      {"<r>&undefined;</r>", "", "xml_error: undefined entity: line 1, column 3"},
      {"<r>\xFF</r>", "", "xml_error: not well-formed (invalid token): line 1, column 3"},
      // External entities are never fetched.
      {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", "",
       "xml_error: external entity references are not resolved: line 1, column 57"},
      {"<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r>&e;</r>", "",
       "xml_error: undefined entity &e;: line 1, column 52"},
  };
  for (const Case& c : cases) {
    const ReadResult got = read_xml_bytes(c.xml, ReaderLimits{});
    EXPECT_EQ(got.text, c.text) << c.xml;
    EXPECT_EQ(got.tag, c.tag) << c.xml;
  }
}

TEST(XmlReader, ExpansionAndNestingAreBounded) {
  // Builds a billion-laughs document: l0 is 30 bytes, and each later level holds ten references to
  // the one before, so &l9; would expand to 30 × 10^9 bytes.
  std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int level = 1; level <= 9; ++level) {
    laughs += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&l" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&l9;</r>";
  EXPECT_TRUE(read_xml_bytes(laughs, ReaderLimits{}).tag.starts_with("xml_error: limit on input amplification"))
      << read_xml_bytes(laughs, ReaderLimits{}).tag;

  std::string deep;
  // 2000 unclosed <a> tags: the depth limit must trip before the missing end tags are reported, so
  // the expected message is about nesting, not "no element found".
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  EXPECT_TRUE(read_xml_bytes(deep, ReaderLimits{}).tag.starts_with("xml_error: nesting deeper than 1000 levels"));

  // An 8-byte text limit against the 10 characters of "0123456789".
  ReaderLimits small;
  small.max_text_bytes = 8;
  EXPECT_TRUE(read_xml_bytes("<r>0123456789</r>", small).tag.starts_with("xml_error: text longer than"));
}

TEST(XmlReader, ReadsFiles) {
  FileMaker files;
  // A missing file's tag carries the OS error in the "[Errno 2] ...: 'path'" form.
  EXPECT_EQ(read_xml(files.make("a.xml", "<r><t>x</t></r>")), (ReadResult{"t: x", "xml"}));
  EXPECT_EQ(read_xml(files.path("missing.xml")).tag,
            "xml_error: [Errno 2] No such file or directory: '" + files.path("missing.xml") + "'");
}

}  // namespace
}  // namespace zirn::readers
