/*
 * Checks rtf_to_text through tables of named cases grouped by feature, each run by
 * expect_converted, which labels a failing comparison with the case's name. Further tests probe
 * the nesting bound at exactly MAX_RTF_DEPTH and one past it, require valid UTF-8 from broken
 * input, read files through read_rtf with FileMaker, and pin how rtf_charset_code_page picks a
 * code page from a font charset and the document's own.
 */
#include <gtest/gtest.h>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/rtf_reader_codepage.h"
#include "ingest/readers/rtf_reader_converter.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// One converter case: a label shown on failure, the RTF input and the exact expected text.
struct Case {
  const char* name;
  std::string_view rtf;
  std::string_view text;
};

// N is deduced from the array, so each test passes its local case array as it stands.
template <std::size_t N>
void expect_converted(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.name;
}

// A control word's delimiter space is consumed once, so in "\fs20  y" only the second space
// reaches the text; a raw newline in the source is dropped, while a backslash before it acts as a
// paragraph end and yields "\n".
TEST(RtfConverter, BodyTextAndControlWords) {
  const Case cases[] = {
      {"paragraphs",
       R"({\rtf1\ansi\deff0{\fonttbl{\f0\froman Times;}}{\colortbl;\red0\green0\blue0;})"
       R"(\pard\plain\f0\fs24 Hello\par World\par})",
       "Hello\nWorld\n"},
      {"escaped braces", R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
      {"delimiter space eaten once", "{\\rtf1\\fs24 x\\fs20  y}", "x y"},
      {"word ended by a letter after its number", R"({\rtf1\b0bold})", "bold"},
      {"source line ends are not text", "{\\rtf1 one\ntwo\\\nthree}", "onetwo\nthree"},
      {"characters by name", R"({\rtf1 a\tab b\emdash c\~d\lquote e\rquote\line f\_g\-h})",
       "a\tb\u2014c\u00A0d\u2018e\u2019\nf\u2011gh"},
      {"raw UTF-8 passes through", "{\\rtf1 na\xC3\xAFve}", "na\xC3\xAFve"},
      {"unbalanced braces", "}}{\\rtf1 x", "x"},
      {"backslash at the end", "{\\rtf1 x}\\", "x"},
  };
  expect_converted(cases);
}

// In the "binary data" case \bin3 skips the three bytes "{}}" after its delimiter, so those braces
// do not count toward nesting and the final "}" still closes the document; footnote text is kept
// inline with no separator.
TEST(RtfConverter, DestinationsThatAreNotText) {
  const Case cases[] = {
      {"info, generator, header",
       R"({\rtf1{\info{\title Secret}{\author Me}}{\*\generator Writer;}{\header Running head\par})"
       R"(Body{\footnote\pard Note text}\par})",
       "BodyNote text\n"},
      {"field result kept, instruction dropped",
       R"({\rtf1 see {\field{\*\fldinst HYPERLINK "http://example.test"}{\fldrslt link text}} now})",
       "see link text now"},
      {"picture data", R"({\rtf1 a{\pict\pngblip\picw10 89504e470d0a}b})", "ab"},
      {"unknown starred destination", R"({\rtf1 a{\*\unknownthing lots of text}b})", "ab"},
      {"known destination without star", R"({\rtf1 a{\stylesheet{\s0 Normal;}}b})", "ab"},
      {"hidden text", R"({\rtf1 a\v b\v0 c{\v d}e})", "ace"},
      {"binary data", "{\\rtf1 a\\bin3 {}}b}", "ab"},
      {"list numbering kept", R"({\rtf1{\listtext 1.\tab}First item\par})", "1.\tFirst item\n"},
      {"unicode half of upr", R"({\rtf1{\upr{caf'e}{\*\ud{caf\u233?}}}})", "caf\xC3\xA9"},
  };
  expect_converted(cases);
}

TEST(RtfConverter, CodePagesAndUnicode) {
  const Case cases[] = {
      {"Windows-1252 by default", R"({\rtf1\ansi caf\'e9 \'93q\'94 \'80})", "caf\xC3\xA9 \u201Cq\u201D \u20AC"},
      {"undefined Windows-1252 byte", R"({\rtf1 \'81})", "\uFFFD"},
      {"ansicpg 1251", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8})", "\u041F\u0440\u0438"},
      {"font charset overrides",
       R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0\fcharset0 Arial;}{\f1\fcharset204 Arial CYR;}})"
       R"(\f1 \'cf\'f0\'e8\f0  \'e9{\f1 \'e9}\'e9})",
       "\u041F\u0440\u0438 \xC3\xA9\u0439\xC3\xA9"},
      {"double-byte code page", R"({\rtf1\ansi\ansicpg932 \'82\'a0\'82\'a2})", "\u3042\u3044"},
      {"unicode with fallback", R"({\rtf1\uc1\u8212?x})", "\u2014x"},
      {"fallback of two hex bytes", R"({\rtf1\uc2\u12354\'82\'a0y})", "\u3042y"},
      {"no fallback", R"({\rtf1\uc0\u233 x})", "\xC3\xA9x"},
      {"fallback ends with the group", R"({\rtf1 {\uc3\u233}?})", "\xC3\xA9?"},
      {"negative value", R"({\rtf1\u-4064?})", "\uF020"},
      {"surrogate pair", R"({\rtf1\u-10179?\u-8704?})", "\xF0\x9F\x98\x80"},
      {"lone surrogate", R"({\rtf1\u-10179?x})", "\uFFFDx"},
      {"control code dropped", R"({\rtf1 a\u7?b})", "ab"},
  };
  expect_converted(cases);
}

// An empty cell between filled ones keeps its separators ("x |  | y"), while the empty last cell
// of "c\cell\cell\row" adds none, leaving "c".
TEST(RtfConverter, TableCellsAreJoinedPerRow) {
  const Case cases[] = {
      {"two rows",
       R"({\rtf1\trowd\cellx100\cellx200\pard\intbl a\cell b\cell\row)"
       R"(\trowd\cellx100\pard\intbl c\cell\cell\row after})",
       "a | b\nc\nafter"},
      {"empty middle cell", R"({\rtf1\trowd\pard\intbl x\cell\cell y\cell\row})", "x |  | y\n"},
  };
  expect_converted(cases);
}

// Groups keep their own state up to the depth bound (the document's group
// counts); one group more refuses the document, also inside a destination
// whose text is dropped.
TEST(RtfConverter, NestingUpToTheBoundKeepsGroupsBalancedAndPastItFails) {
  // Counting the outer \rtf1 group, inner more braces put the innermost group exactly at
  // MAX_RTF_DEPTH; the hidden "x" there does not leak, so "y" after the closes is visible. Adding
  // "{z}", or the \info group, makes MAX_RTF_DEPTH + 1 levels.
  const std::size_t inner = MAX_RTF_DEPTH - 1;
  const std::string deepest = "{\\rtf1 " + std::string(inner, '{') + "\\v x" + std::string(inner, '}') + "y}";
  EXPECT_EQ(rtf_to_text(deepest), "y");
  const std::string one_more = "{\\rtf1 " + std::string(inner, '{') + "{z}" + std::string(inner, '}') + "y}";
  EXPECT_THROW(rtf_to_text(one_more), RtfTooDeep);
  const std::string skipped = "{\\rtf1 {\\info" + std::string(inner, '{') + "z" + std::string(inner, '}') + "}w}";
  EXPECT_THROW(rtf_to_text(skipped), RtfTooDeep);
}

TEST(RtfConverter, OutputIsValidUtf8ForBrokenInput) {
  const std::string_view inputs[] = {
      "{\\rtf1 \\bin1 \xC3\xA9 tail}",    // a skip that cuts a character in two
      "{\\rtf1\\ansicpg65001 \\'c3}",     // half a UTF-8 character by escape
      "{\\rtf1\\ansicpg99999 \\'e9}",     // a code page nobody knows
      "{\\rtf1 \\'zz\\'4}",               // broken escapes
  };
  for (const std::string_view input : inputs) {
    EXPECT_TRUE(is_valid_utf8(rtf_to_text(input))) << input;
  }
  // Code page 99999 is not known, and \'e9 still comes out as U+00E9, as Windows-1252 decodes it.
  EXPECT_EQ(rtf_to_text("{\\rtf1\\ansicpg99999 \\'e9}"), "\xC3\xA9");
}

// read_rtf pairs the text with tag "rtf" on success, an empty file included; failures give empty
// text and a tag starting "rtf_error: ", with the full message checked only for a missing file.
TEST(RtfReader, ReadsFilesAndReportsFailures) {
  FileMaker files;
  struct FileCase {
    const char* name;
    std::string_view bytes;
    std::string_view text;
  };
  const FileCase cases[] = {
      {"letter.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Dear reader,\\par\r\nThanks.\\par\r\n}",
       "Dear reader,\nThanks.\n"},
      {"latin1.rtf", "{\\rtf1 caf\xE9}", "caf\uFFFD"},  // raw bytes are read as UTF-8
      {"empty.rtf", "", ""},
      {"blank.rtf", "{\\rtf1\\ansi{\\info{\\title T}}}", ""},
  };
  for (const FileCase& c : cases) {
    EXPECT_EQ(read_rtf(files.make(c.name, c.bytes)), (ReadResult{std::string(c.text), "rtf"})) << c.name;
  }
  const std::string missing = files.path("missing.rtf");
  EXPECT_EQ(read_rtf(missing), (ReadResult{"", "rtf_error: [Errno 2] No such file or directory: '" + missing + "'"}));
  const ReadResult folder = read_rtf(files.dir().string());
  EXPECT_EQ(folder.text, "");
  EXPECT_EQ(folder.tag.rfind("rtf_error: ", 0), 0u) << folder.tag;
}

TEST(RtfCodePage, UnknownCharsetsFollowTheDocument) {
  // Charset 204 maps to code page 1251 whatever the document's; charset 0 and charset 3 take the
  // document's code page passed as the second argument.
  EXPECT_EQ(rtf_charset_code_page(204, 1252), 1251);
  EXPECT_EQ(rtf_charset_code_page(0, 1250), 1250);
  EXPECT_EQ(rtf_charset_code_page(3, 1257), 1257);
  EXPECT_EQ(decode_code_page("\xE9", 1250), "\xC3\xA9");
}

}  // namespace
}  // namespace zirn::readers
