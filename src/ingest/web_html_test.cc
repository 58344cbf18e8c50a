/*
 * Table-driven tests of strip_html and _detect_encoding: each case names the behaviour it pins
 * down, and that name is printed with any failing expectation. The charset tests cover the header,
 * the meta tag, fallback to UTF-8 with U+FFFD, and the 4096-byte search window.
 */
#include <gtest/gtest.h>

#include <string>

#include "ingest/web_harvester.h"

namespace zirn {
namespace {

TEST(StripHtml, TitleAndVisibleText) {
  struct Case {
    const char* name;
    std::string html;
    std::string title;
    std::string text;
  };
  // Worked example: "one element per line" collects "\n\nDocs\n\n\n\nHello\n\n\n\n", because each
  // newline between tags is text and each p tag adds one. Tidying keeps two line breaks per run,
  // and trimming then gives "Docs\n\nHello".
  const Case cases[] = {
      {"compact", "<html><head><title>Docs</title></head><body><p>Hello</p></body></html>", "Docs", "Docs\nHello"},
      {"one element per line",
       "<html>\n<head>\n<title>Docs</title>\n</head>\n<body>\n<p>Hello</p>\n</body>\n</html>\n", "Docs",
       "Docs\n\nHello"},
      {"no title", "<p>x</p>", "", "x"},
      {"title trimmed, inner blanks kept", "<title>\n  A   B \n</title>", "A   B", "A B"},
      {"title never closed", "<title>T<p>body</p>", "Tbody", "T\nbody"},
      {"titles joined", "<title>A</title><svg><title>B</title></svg><nav><title>C</title></nav>", "AB", "AB"},
      {"skipped elements, nested",
       "<nav>n<div>d</div><script>s</script>still hidden</nav>after<footer>f</footer><header>h</header>"
       "<noscript>x</noscript><style>.a{}</style>end",
       "", "afterend"},
      {"stray end tag of a skip element", "</footer>kept<nav>gone</nav>", "", "kept"},
      {"unclosed skip element hides the rest", "a<nav>b<p>c</p>", "", "a"},
      {"upper-case tags", "<TITLE>T</TITLE><P>x</P><SCRIPT>y</SCRIPT>", "T", "T\nx"},
      {"inline elements add nothing", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "",
       "ab\n\nc"},
      {"br with and without slash", "a<br>b<br/>c", "", "a\nb\n\nc"},
      {"newline runs", "a\n\n\n\nb\n\nc\n \n \nd", "", "a\n\nb\n\nc\n \n \nd"},
      {"blanks and tabs inside pre", "<pre>a  \t b</pre>", "", "a b"},
      {"carriage returns stay", "<p>a</p>\r\n\r\n\r\n<p>b</p>", "", "a\n\r\n\r\n\r\n\nb"},
      {"no-break spaces", "&nbsp;x&nbsp;y&nbsp;", "", "x\u00a0y"},
      {"byte-order mark kept", "\xEF\xBB\xBFhi", "", "\uFEFFhi"},
      {"references decoded", "<p>a &lt;b&gt; &amp;amp; &#x41;</p>", "", "a <b> &amp; A"},
      {"broken markup keeps the text before it", "<p>before</p><![ x]><p>after</p>", "", "before"},
      {"empty", "", "", ""},
  };
  // Each case is a fresh strip_html call with no content type, so only a meta tag or the UTF-8
  // default decides the charset.
  for (const Case& c : cases) {
    PageText page = strip_html(c.html);
    EXPECT_EQ(page.title, c.title) << c.name;
    EXPECT_EQ(page.text, c.text) << c.name;
  }
}

TEST(StripHtml, DecodesWithTheDetectedCharset) {
  // The header's charset decodes a single-byte text; the next line finds the same name in a meta
  // tag instead.
  EXPECT_EQ(strip_html("<p>caf\xE9</p>", "text/html; charset=windows-1252").text, "caf\u00e9");
  EXPECT_EQ(strip_html("<meta charset=\"windows-1252\"><p>caf\xE9</p>").text, "caf\u00e9");
  // A multi-byte charset: four bytes give two characters.
  EXPECT_EQ(strip_html("<p>\x93\xfa\x96\x7b</p>", "text/html; charset=Shift_JIS").text, "\u65e5\u672c");
  // Unknown charset names and bad bytes fall back to UTF-8 with replacement characters.
  EXPECT_EQ(strip_html("<p>caf\xC3\xA9 \xFF</p>", "text/html; charset=no-such-set").text, "caf\u00e9 \uFFFD");
  // An empty quoted name counts as unknown, so decoding falls back to UTF-8.
  EXPECT_EQ(strip_html("<p>x\xFF</p>", "text/html; charset=\"\"").text, "x\uFFFD");
}

TEST(DetectEncoding, HeaderThenMetaThenUtf8) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string html;
    std::string want;
  };
  // The header is searched first, for "charset=" in any letter case and anywhere in the value,
  // with quotes stripped; a blank right after "=" makes the header's value unusable, and the meta
  // tag is used instead.
  const Case cases[] = {
      {"header", "text/html; charset=utf-8", "", "utf-8"},
      {"header key in any case, value ends at ;", "text/html; Charset=ISO-8859-1; format=flowed", "", "ISO-8859-1"},
      {"double quotes", "text/html; charset=\"UTF-8\"", "", "UTF-8"},
      {"single quotes", "text/html; charset='latin1'", "", "latin1"},
      {"charset anywhere", "xcharset=abc", "", "abc"},
      {"blank after = defers to the meta tag", "text/html; charset= utf-8", "<meta charset=koi8-r>", "koi8-r"},
      {"header wins", "text/html; charset=utf-8", "<meta charset=windows-1252>", "utf-8"},
      {"no header: meta charset", "", "<html><meta charset=\"windows-1252\">", "windows-1252"},
      {"http-equiv form", "",
       "<META http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">", "Shift_JIS"},
      {"last charset in the tag", "", "<meta a=charset=one charset=two>", "two"},
      {"empty quotes skip to earlier value", "", "<meta charset=one charset=\"\">", "one"},
      {"non-ASCII bytes replaced", "", "<meta charset=x\xE9y>", "x\uFFFDy"},
      {"nothing", "text/html", "<p>hi</p>", "utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(_detect_encoding(c.content_type, c.html), c.want) << c.name;

  // Only the first 4096 bytes are searched: a tag past them is unseen, one
  // cut by the limit gives the part of its value before the cut.
  std::string late(4096, ' ');
  // The tag starts exactly at byte 4096, just outside the searched range.
  late += "<meta charset=koi8-r>";
  EXPECT_EQ(_detect_encoding("", late), "utf-8");
  // Worked example: 4076 blanks put "<meta charset=" at bytes 4076 to 4089, so the value starts at
  // 4090 and only its first 6 bytes, "window", lie inside the 4096.
  std::string cut(4096 - 20, ' ');
  cut += "<meta charset=windows-1252>";
  EXPECT_EQ(_detect_encoding("", cut), "window");
}

}  // namespace
}  // namespace zirn
