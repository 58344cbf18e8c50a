/*
 * Tests the e-book reader on archives built by write_zip. The opf and chapter helpers assemble
 * package and content documents. The cases cover spine order, href resolution against the package
 * folder, the fallback to sorted HTML members, the skipping of unreadable members, error tags for
 * files that are not archives, and the two package helpers called directly. The last test checks
 * that read_file picks this reader for an upper-case ".EPUB" name.
 */
#include "ingest/readers/epub_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::write_zip;
using testing::ZipMember;

// A container naming "OEBPS/content.opf", so manifest hrefs in these tests resolve under "OEBPS/".
constexpr std::string_view CONTAINER =
    "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
    "</rootfiles></container>";

// A package document with one manifest item per (id, href) and a spine of
// `spine` idrefs, in the OPF namespace.
std::string opf(const std::vector<std::pair<std::string, std::string>>& items, const std::vector<std::string>& spine,
                std::string_view media_type = "application/xhtml+xml") {
  // Builds the XML by plain concatenation with no escaping, so ids and hrefs passed in must not
  // hold quotes or markup.
  std::string xml = "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><manifest>";
  for (const auto& [id, href] : items) {
    xml += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + std::string(media_type) + "\"/>";
  }
  xml += "</manifest><spine>";
  for (const std::string& idref : spine) xml += "<itemref idref=\"" + idref + "\"/>";
  return xml + "</spine></package>";
}

// Wraps a body fragment in minimal html and body elements.
std::string chapter(std::string_view body) { return "<html><body>" + std::string(body) + "</body></html>"; }

// Writes the members as a zip at a FileMaker path and returns that path for read_epub.
std::string make_epub(const FileMaker& files, const std::string& name, const std::vector<ZipMember>& members) {
  const std::string path = files.path(name);
  write_zip(path, members);
  return path;
}

TEST(EpubReader, SpineOrder) {
  const std::vector<std::pair<std::string, std::string>> items = {{"c1", "ch1.xhtml"}, {"c2", "ch2.xhtml"},
                                                                  {"c3", "text/ch3.xhtml"}};
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    std::string_view text;
    std::string_view tag;
  };
  // The rows show that spine order beats member order, and that each paragraph collapses onto one
  // line ("One more"). They also show that a title's text is kept, that only manifest media types
  // containing "html" or "xml" qualify, that markup-only chapters give "epub_empty", and that a
  // declared non-UTF-8 encoding is ignored, with its bad byte replaced.
  const Case cases[] = {
      {"three chapters in spine order",
       {{"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", std::string(CONTAINER)},
        {"OEBPS/content.opf", opf(items, {"c3", "c1", "c2"})},
        {"OEBPS/ch1.xhtml", chapter("<p>One</p>\n<p>more</p>")},
        {"OEBPS/ch2.xhtml", chapter("Two")},
        {"OEBPS/text/ch3.xhtml", chapter("Three")}},
       "Three\n\nOne more\n\nTwo", "epub"},
      {"no namespace, repeated itemref, unknown idref",
       {{"META-INF/container.xml", "<container><rootfiles><rootfile full-path=\"book.opf\"/></rootfiles></container>"},
        {"book.opf",
         "<package><manifest><item id=\"a\" href=\"a.html\" media-type=\"text/html\"/></manifest>"
         "<spine><itemref idref=\"a\"/><itemref idref=\"zz\"/><itemref idref=\"a\"/></spine></package>"},
        {"a.html", "<title>T</title><p>A</p>"}},
       "T A\n\nT A", "epub"},
      {"no container: first .opf member",
       {{"x/first.opf", opf({{"c", "c.xhtml"}}, {"c"})}, {"y/second.opf", opf({{"c", "d.xhtml"}}, {"c"})},
        {"x/c.xhtml", chapter("from first")}, {"y/d.xhtml", chapter("from second")}},
       "from first", "epub"},
      {"media types that do not qualify",
       {{"content.opf", opf({{"i", "pic.png"}}, {"i"}, "image/png")}, {"pic.png", "<p>png text</p>"}},
       "", "epub_empty"},
      {"markup only", {{"content.opf", opf({{"c", "c.xhtml"}}, {"c"})}, {"c.xhtml", "<script>x()</script><style>p{}</style>"}},
       "", "epub_empty"},
      {"undeclared encoding read as utf-8",
       {{"content.opf", opf({{"c", "c.xhtml"}}, {"c"})},
        {"c.xhtml", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><p>caf\xE9</p>"}},
       "caf\xEF\xBF\xBD", "epub"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_epub(make_epub(files, "book.epub", c.members));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
}

// Hrefs used to be taken character for character, so chapters named with a
// fragment, percent-escapes or "./" and "../" steps were lost.
TEST(EpubReader, HrefsAreResolvedAgainstThePackageFolder) {
  // "frag", "pct" and "dot" resolve inside OEBPS, and "up" reaches shared/ beside it. "escape"
  // climbs above the archive root and "remote" names a host, so both drop out.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"frag", "ch1.xhtml#start"}, {"pct", "my%20chapter.xhtml"}, {"dot", "./sub/../ch3.xhtml"},
      {"up", "../shared/ch4.xhtml"}, {"escape", "../../../etc/passwd.xhtml"}, {"remote", "http://host/x.xhtml"}};
  FileMaker files;
  const ReadResult got = read_epub(make_epub(
      files, "hrefs.epub",
      {{"META-INF/container.xml", std::string(CONTAINER)},
       {"OEBPS/content.opf", opf(items, {"frag", "pct", "dot", "up", "escape", "remote"})},
       {"OEBPS/ch1.xhtml", chapter("one")},
       {"OEBPS/my chapter.xhtml", chapter("two")},
       {"OEBPS/ch3.xhtml", chapter("three")},
       {"shared/ch4.xhtml", chapter("four")}}));
  // Only the four resolvable hrefs give text, in spine order.
  EXPECT_EQ(got, (ReadResult{"one\n\ntwo\n\nthree\n\nfour", "epub"}));
}

// A spine whose documents give no text used to end in "epub_empty" even
// when the book's HTML members hold text.
TEST(EpubReader, FallsBackToHtmlMembersWhenTheSpineGivesNoText) {
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
  };
  // Each row leaves the spine with no text by a different route: no package at all, members that
  // are missing, a package that does not parse, and a container without a rootfile.
  const Case cases[] = {
      {"no package document",
       {{"b.html", chapter("bee")}, {"a.xhtml", chapter("ay")}, {"META-INF/skip.html", chapter("meta")},
        {"UPPER.HTML", chapter("upper")}, {"c.htm", ""}}},
      {"spine names missing members",
       {{"content.opf", opf({{"x", "gone.xhtml"}}, {"x"})}, {"b.html", chapter("bee")}, {"a.xhtml", chapter("ay")}}},
      {"broken package document", {{"content.opf", "<package><manifest"}, {"a.xhtml", chapter("ay")}, {"b.html", chapter("bee")}}},
      {"container without rootfile",
       {{"META-INF/container.xml", "<container/>"}, {"a.xhtml", chapter("ay")}, {"b.html", chapter("bee")}}},
  };
  FileMaker files;
  for (const Case& c : cases) {
    // Every row must give "ay" then "bee". The sort puts a.xhtml first, META-INF/skip.html and the
    // case-sensitive miss UPPER.HTML are left out, and the empty c.htm adds no block.
    EXPECT_EQ(read_epub(make_epub(files, "fallback.epub", c.members)), (ReadResult{"ay\n\nbee", "epub"})) << c.name;
  }
}

TEST(EpubReader, FailuresAndUnreadableMembers) {
  FileMaker files;
  // A missing file and a file that is not a zip both fail when the archive is opened.
  for (const std::string& path : {files.path("missing.epub"), files.make("fake.epub", "PK but not really")}) {
    const ReadResult got = read_epub(path);
    EXPECT_EQ(got.text, "") << path;
    EXPECT_TRUE(got.tag.starts_with("epub_error: ")) << path << " -> " << got.tag;
  }
  // The true flag on a.xhtml makes it unreadable; the result holds only b's text, so one bad
  // member is skipped rather than fatal.
  const std::string locked = make_epub(files, "locked.epub",
                                       {{"content.opf", opf({{"a", "a.xhtml"}, {"b", "b.xhtml"}}, {"a", "b"})},
                                        {"a.xhtml", chapter("secret"), true},
                                        {"b.xhtml", chapter("open")}});
  EXPECT_EQ(read_epub(locked), (ReadResult{"open", "epub"}));
  // An archive with no HTML at all gives "epub_empty", not an error.
  EXPECT_EQ(read_epub(make_epub(files, "empty.epub", {{"mimetype", "application/epub+zip"}})),
            (ReadResult{"", "epub_empty"}));
}

TEST(EpubReader, PackageHelpers) {
  // Prefixed rootfile elements still match, and the first of two wins.
  EXPECT_EQ(epub_rootfile("<c:container xmlns:c=\"x\"><c:rootfiles><c:rootfile full-path=\"p.opf\"/>"
                          "<c:rootfile full-path=\"q.opf\"/></c:rootfiles></c:container>"),
            "p.opf");
  EXPECT_EQ(epub_rootfile("<container><rootfile/></container>"), std::nullopt);
  EXPECT_EQ(epub_rootfile("not xml <"), std::nullopt);
  // Two items share id "a", so the later href wins, resolved under "D/".
  EXPECT_EQ(epub_spine(opf({{"a", "1.xhtml"}, {"a", "2.xhtml"}}, {"a"}), "D/"), std::vector<std::string>{"D/2.xhtml"});
}

TEST(EpubReader, ReachedThroughReadFile) {
  FileMaker files;
  const std::string path = make_epub(files, "B.EPUB", {{"a.xhtml", chapter("ay")}});
  // The upper-case suffix checks that read_file matches ".epub" without regard to case.
  EXPECT_EQ(read_file(path), (ReadResult{"ay", "epub"}));
}

}  // namespace
}  // namespace zirn::readers
