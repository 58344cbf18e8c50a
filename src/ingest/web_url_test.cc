/*
 * Table checks of url_join against expected strings, plus url_parse and url_unparse round trips,
 * rejection of malformed brackets, and the two path helpers. Each table row prints its inputs on
 * failure.
 */
#include "ingest/web_url.h"

#include <gtest/gtest.h>

namespace zirn {
namespace {

TEST(UrlJoin, ResolvesReferencesAgainstTheBase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* want;
  };
  // Rows cover file-name replacement, dot segments clamped at the root, inherited query and
  // fragment, protocol-relative and foreign-scheme references, input cleaning, and params taken
  // from the reference.
  const Case cases[] = {
      {"http://h/docs/", "intro.html", "http://h/docs/intro.html"},
      {"http://h/docs/page", "intro.html", "http://h/docs/intro.html"},
      {"http://h/docs/", "/about", "http://h/about"},
      {"http://h/a/b/c", "../x", "http://h/a/x"},
      {"http://h/a/b/c", "../../../../x", "http://h/x"},
      {"http://h/a/b/", ".", "http://h/a/b/"},
      {"http://h/a/b/", "..", "http://h/a/"},
      {"http://h/a/", "x//y", "http://h/a/x/y"},
      {"http://h/a?q=1", "", "http://h/a?q=1"},
      {"http://h/a?q=1", "?r=2", "http://h/a?r=2"},
      {"http://h/a?q=1", "#top", "http://h/a?q=1#top"},
      {"https://h/a", "//other/p", "https://other/p"},
      {"http://h/a", "HTTP://H/B", "http://H/B"},
      {"http://h/a", "https://h/b", "https://h/b"},  // another scheme: unchanged
      {"http://h/a", "ftp://h/b", "ftp://h/b"},
      {"http://h/a", "mailto:x@y", "mailto:x@y"},
      {"http://h/a", "  /b\t/c", "http://h/b/c"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a;p=1", "b;q=2", "http://h/b;q=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_join(c.base, c.reference), c.want) << c.base << " + " << c.reference;
}

TEST(UrlParse, SplitsAndRecomposes) {
  // The scheme is lower-cased while "Host" keeps its case; params are split because https is in
  // USES_PARAMS.
  UrlParts parts = url_parse("HTTPS://user:pw@Host:8080/a/b;x=1?q=2#frag");
  EXPECT_EQ(parts, (UrlParts{"https", "user:pw@Host:8080", "/a/b", "x=1", "q=2", "frag"}));
  EXPECT_EQ(url_unparse(parts), "https://user:pw@Host:8080/a/b;x=1?q=2#frag");
  // Clearing query and fragment drops their "?" and "#" too.
  parts.fragment.clear();
  parts.query.clear();
  EXPECT_EQ(url_unparse(parts), "https://user:pw@Host:8080/a/b;x=1");
  EXPECT_EQ(url_unparse(url_parse("http://h/a?")), "http://h/a");
  // The query is cut off first, so the path ends at "/download" and its suffix does not see
  // "a.pdf".
  EXPECT_EQ(url_parse("/download?file=a.pdf").path, "/download");
  EXPECT_EQ(url_parse("http://[::1]:80/x").netloc, "[::1]:80");
}

TEST(UrlParse, RejectsBadBrackets) {
  // Each URL trips a different check: unclosed "[", "]" without "[", a non-address, text before
  // "[", text after "]" that is not a port, and IPv4 inside brackets.
  for (const char* url : {"http://[::1/x", "http://::1]/x", "http://[nothost]/", "http://a[::1]/", "http://[::1]x/",
                          "http://[127.0.0.1]/"}) {
    EXPECT_THROW(url_parse(url), std::invalid_argument) << url;
    // url_join propagates the parse error of the reference.
    EXPECT_THROW(url_join("http://h/", url), std::invalid_argument) << url;
  }
  // The "v" form is only checked for shape, not as an address.
  EXPECT_NO_THROW(url_parse("http://[v1.x]/"));
}

TEST(PathSuffix, TakesTheLastSegmentsExtension) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The extension keeps its case, and a dot in an earlier segment, as in "/docs/1.2/page", does
  // not count.
  const Case cases[] = {
      {"/files/Report.PDF", ".PDF"}, {"/a.tar.gz", ".gz"}, {"/docs/1.2/page", ""}, {"/.pdf", ""},
      {"/..pdf", ""},                {"/a.", "."},         {"/dir/", ""},          {"index.html", ".html"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(path_suffix(c.path), c.want) << c.path;
  EXPECT_EQ(last_path_segment("/a/b%20c.pdf"), "b%20c.pdf");
  // A trailing slash leaves an empty last segment.
  EXPECT_EQ(last_path_segment("/a/"), "");
}

}  // namespace
}  // namespace zirn
