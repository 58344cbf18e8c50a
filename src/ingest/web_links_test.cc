#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/web_harvester.h"

namespace zirn {
namespace {

using Links = std::vector<std::string>;

TEST(ExtractLinks, SameHostHttpLinksResolvedSortedAndUnique) {
  struct Case {
    const char* name;
    std::string html;
    Links want;
  };
  // The trailing "/" makes "intro.html" resolve inside /docs/ rather than replacing "docs".
  const std::string base = "http://site.test/docs/";
  // Expected lists are in sorted order because results come out of a std::set, e.g. "/about"
  // before "/docs/intro.html". Hosts are compared lower-cased but emitted as written. A port is
  // part of the compared netloc, so ":80" counts as another host. "MAILTO:" escapes the
  // case-sensitive prefix check but is dropped later for its scheme and empty host.
  const Case cases[] = {
      {"empty page", "", {}},
      {"no anchors", "<p>text</p><link href=\"/style\"><area href=\"/map\">", {}},
      {"relative, absolute, fragments",
       "<a href=\"intro.html\">i</a><a href=\"/about\">a</a><a href=\"#top\">t</a>"
       "<a href=\"intro.html#part2\">p</a><a href=\"http://site.test/about\">again</a>",
       {"http://site.test/about", "http://site.test/docs/intro.html"}},
      {"empty or missing href, name only", "<a href=\"\">x</a><a href>y</a><a name=\"n\">z</a>", {}},
      {"upper-case anchor", "<A HREF=\"/up\">u</A>", {"http://site.test/up"}},
      {"host letter case", "<a href=\"http://SITE.test/x\">x</a>", {"http://SITE.test/x"}},
      {"explicit default port is another host", "<a href=\"http://site.test:80/x\">x</a>", {}},
      {"other scheme on same host survives", "<a href=\"https://site.test/s\">s</a>", {"https://site.test/s"}},
      {"other hosts, user info, sub-domains",
       "<a href=\"http://other.test/\">o</a><a href=\"http://u@site.test/\">u</a><a href=\"http://www.site.test/\">w</a>",
       {}},
      {"skipped prefixes and schemes",
       "<a href=\"mailto:a@b\">m</a><a href=\"tel:1\">t</a><a href=\"javascript:x()\">j</a><a href=\"data:,x\">d</a>"
       "<a href=\"ftp://site.test/f\">f</a><a href=\"MAILTO:a@b\">M</a>",
       {}},
      {"empty query dropped", "<a href=\"/q?\">1</a><a href=\"/q\">2</a>", {"http://site.test/q"}},
      {"query kept, entity decoded", "<a href=\"/s?a=1&amp;b=2\">s</a>", {"http://site.test/s?a=1&b=2"}},
      {"tag cut off at the end", "<a href=\"/ok\">ok</a><a href=\"/cut\"", {"http://site.test/ok"}},
      {"comments and scripts", "<!-- <a href=\"/c\"> --><script>'<a href=\"/s\">'</script><style><a href=/t></style>", {}},
      {"protocol-relative", "<a href=\"//site.test/p\">p</a>", {"http://site.test/p"}},
  };
  // The case name is the failure message.
  for (const Case& c : cases) EXPECT_EQ(extract_links(c.html, base), c.want) << c.name;
}

TEST(ExtractLinks, UnparsableLinkIsDroppedAlone) {
  // The first href has an unclosed bracket and the third a bracketed host that is not an address;
  // both throw in url_parse, and only those two links are lost.
  const std::string html = "<a href=\"http://[::1/x\">bad</a><a href=\"/good\">g</a><a href=\"http://[oops]/\">b</a>";
  EXPECT_EQ(extract_links(html, "http://site.test/"), (Links{"http://site.test/good"}));
}

TEST(ExtractLinks, DecodesWithTheDetectedCharset) {
  // "/caf\xE9" in windows-1252 becomes the UTF-8 text of the same letters.
  const std::string html = "<a href=\"/caf\xE9\">x</a>";
  // The single byte 0xE9 must come out as the two-byte UTF-8 form of the same letter.
  EXPECT_EQ(extract_links(html, "http://h/", "text/html; charset=windows-1252"), (Links{"http://h/caf\u00e9"}));
  // With an unrecognised charset name the test expects the byte to become U+FFFD instead of
  // failing.
  EXPECT_EQ(extract_links(html, "http://h/", "text/html; charset=bogus"), (Links{"http://h/caf\uFFFD"}));
}

}  // namespace
}  // namespace zirn
