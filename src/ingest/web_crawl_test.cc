/*
 * Tests the crawler against a local TestSite served on loopback, checking which addresses it
 * fetches, the pages it returns, their titles and texts, and the progress lines it prints. Each
 * fixture clears FETCH_BLOCK_PRIVATE_ENV so the loopback site can be reached, and crawl_quietly
 * captures standard output into output_ for checking. SmallSiteTest builds one shared site of HTML
 * pages, typed text responses, a redirect, a missing page and an off-host link. The other tests
 * each build their own site inside the test body and call start() before crawling. Hit counters on
 * the site show which fetches really happened.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "ingest/readers/pdf_test_writer.h"
#include "ingest/readers/reader_table.h"
#include "ingest/web_harvester.h"
#include "ingest/web_test_site.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::ScopedEnv;
using testing::TestSite;

// Anchors without text, so they add nothing to the page text.
std::string links_to(const std::vector<std::string>& paths) {
  // Anchors without text, so only the links count, not the page text.
  std::string html;
  for (const std::string& path : paths) html += "<a href=\"" + path + "\"></a>";
  return html;
}

std::vector<std::string> urls_of(const std::vector<CrawledPage>& pages) {
  std::vector<std::string> urls;
  for (const CrawledPage& page : pages) urls.push_back(page.url);
  return urls;
}

class CrawlTest : public ::testing::Test {
 protected:
  // Standard output is read back into output_ even when crawl throws, so the capture is always
  // ended before the exception moves on.
  std::vector<CrawledPage> crawl_quietly(const std::string& path, int depth, int pages) {
    ::testing::internal::CaptureStdout();
    std::vector<CrawledPage> result;
    try {
      result = crawl(site_.url(path), depth, pages);
    } catch (...) {
      output_ = ::testing::internal::GetCapturedStdout();
      throw;
    }
    output_ = ::testing::internal::GetCapturedStdout();
    return result;
  }
  std::string u(const std::string& path) const { return site_.url(path); }

  TestSite site_;
  std::string output_;
  // Unsets the private-address switch for each test, so the loopback site is allowed.
  ScopedEnv block_{FETCH_BLOCK_PRIVATE_ENV, std::nullopt};
};

class SmallSiteTest : public CrawlTest {
 protected:
  void SetUp() override {
    // The start page links to ten addresses: one redirect, one missing page, an image, a page
    // without text, a CSV document, an off-host address and a fragment copy of "/a".
    site_.page("/", "<title>Home</title><p>Welcome</p>" +
                        links_to({"/redir", "/plain", "/missing", "/image", "/empty", "/doc.csv", "/b", "/a",
                                  "http://other.test/x", "/a#part"}));
    site_.page("/a", "<title>A</title><p>Page A</p><a href=\"/deep\">d</a>");
    // A missing content type, which the crawler handles as HTML.
    site_.page("/b", "<p>Page B</p>", std::nullopt);  // empty content type: HTML
    site_.page("/doc.csv", "k,v\n1,2\n", "text/csv");
    site_.page("/plain", "plain words", "text/plain");
    site_.page("/image", "\x89PNG", "image/png");
    // No visible text, but it links onward to "/hidden", which only a depth-two crawl reaches.
    site_.page("/empty", "<p>  </p><a href=\"/hidden\"> </a>");
    site_.page("/hidden", "<p>Hidden</p>");
    site_.page("/deep", "<p>Deep</p>");
    site_.redirect("/redir", "/a");
    site_.start();
  }
};

TEST_F(SmallSiteTest, DepthZeroFetchesOnlyTheStartPageSilently) {
  std::vector<CrawledPage> pages = crawl_quietly("/", 0, 500);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].url, u("/"));
  EXPECT_EQ(pages[0].title, "Home");
  EXPECT_EQ(pages[0].text, "Home\nWelcome");
  EXPECT_EQ(output_, "");
  EXPECT_EQ(site_.total_hits(), 1);
}

TEST_F(SmallSiteTest, DepthOneVisitsLinksInOrderAndPrintsProgress) {
  std::vector<CrawledPage> pages = crawl_quietly("/", 1, 500);
  // "/a" appears twice: once by its own link and once as the final address of "/redir". Neither
  // the off-host link nor the "/a#part" link shows up among the fetches.
  EXPECT_EQ(urls_of(pages), (std::vector<std::string>{u("/"), u("/a"), u("/b"), u("/doc.csv"), u("/plain"), u("/a")}));
  EXPECT_EQ(pages[1].title, "A");
  EXPECT_EQ(pages[2].title, u("/b"));  // no title element
  EXPECT_EQ(pages[3].title, "doc.csv");
  EXPECT_EQ(pages[3].text, "k | v\n1 | 2");
  EXPECT_EQ(pages[4], (CrawledPage{u("/plain"), u("/plain"), "plain words"}));
  EXPECT_EQ(pages[5].text, "A\nPage A\nd");  // the redirect's final address, processed again
  // The counter stays at 5 across "/empty", "/image" and "/missing", because those three fetches
  // add no result; "/plain" then becomes page 5 and "/redir" page 6.
  const std::string expected_progress = "  Fetching page 1/500: " + u("/") + "\n" +
                                        "  Fetching page 2/500: " + u("/a") + "\n" +
                                        "  Fetching page 3/500: " + u("/b") + "\n" +
                                        "  Fetching page 4/500: " + u("/doc.csv") + "\n" +
                                        "  Fetching page 5/500: " + u("/empty") + "\n" +
                                        "  Fetching page 5/500: " + u("/image") + "\n" +
                                        "  Fetching page 5/500: " + u("/missing") + "\n" +
                                        "  Fetching page 5/500: " + u("/plain") + "\n" +
                                        "  Fetching page 6/500: " + u("/redir") + "\n";
  EXPECT_EQ(output_, expected_progress);
  // "/deep" is only linked from "/a", at depth two.
  EXPECT_EQ(site_.hits("/deep"), 0);
  EXPECT_EQ(site_.hits("/a"), 2);  // once by link, once through the redirect
}

TEST_F(SmallSiteTest, DepthTwoFollowsLinksOfPagesWithoutText) {
  std::vector<CrawledPage> pages = crawl_quietly("/", 2, 500);
  ASSERT_EQ(pages.size(), 8u);
  EXPECT_EQ(pages[6].url, u("/deep"));
  EXPECT_EQ(pages[7].url, u("/hidden"));
  EXPECT_EQ(site_.hits("/deep"), 1);
}

// A chain /l0 to /l4 with one link per page. A depth of 7 clamps to 3, giving /l0 to /l3 (4
// pages). A depth of -1 clamps to 0, and a page cap of 0 clamps to 1. A cap of 10000 shows up in
// the progress as 5000.
TEST_F(CrawlTest, DepthAndPageLimitsAreClamped) {
  for (int level = 0; level < 5; ++level) {
    site_.page("/l" + std::to_string(level), "<p>level " + std::to_string(level) + "</p>" +
                                                 links_to({"/l" + std::to_string(level + 1)}));
  }
  site_.start();
  EXPECT_EQ(crawl_quietly("/l0", 7, 500).size(), 4u);  // depth 3 at most
  EXPECT_EQ(site_.hits("/l4"), 0);
  EXPECT_EQ(crawl_quietly("/l0", -1, 500).size(), 1u);
  EXPECT_EQ(crawl_quietly("/l0", 1, 0).size(), 1u);  // at least one page
  crawl_quietly("/l0", 1, 10000);
  EXPECT_EQ(output_.rfind("  Fetching page 1/5000: ", 0), 0u) << output_;
}

TEST_F(CrawlTest, StopsAtThePageCapWithAddressesLeft) {
  std::vector<std::string> links;
  for (int idx = 0; idx < 10; ++idx) {
    links.push_back("/p" + std::to_string(idx));
    site_.page(links.back(), "<p>page " + std::to_string(idx) + "</p>");
  }
  site_.page("/", "<p>start</p>" + links_to(links));
  site_.start();
  // After "/" and "/p0" the result count reaches the cap of 2, so the loop stops with eight
  // addresses still queued, and no more requests are made.
  EXPECT_EQ(urls_of(crawl_quietly("/", 1, 2)), (std::vector<std::string>{u("/"), u("/p0")}));
  EXPECT_EQ(site_.total_hits(), 2);
}

TEST_F(CrawlTest, RequestsAreBoundedByFourTimesThePageCap) {
  std::vector<std::string> links;
  for (int idx = 0; idx < 20; ++idx) links.push_back("/gone" + std::to_string(idx));
  site_.page("/", "<p>start</p>" + links_to(links));
  site_.start();
  // None of the twenty links exist. A cap of 2 allows 8 requests: the start page and seven failed
  // links, after which the crawl stops.
  EXPECT_EQ(crawl_quietly("/", 1, 2).size(), 1u);
  EXPECT_EQ(site_.total_hits(), 8);
}

TEST_F(CrawlTest, LinksTakenPerPageAreCapped) {
  std::vector<std::string> links;
  // Fixed-width numbers starting at 100000 make the text order of the links match their numeric
  // order, so the first link cut off is index MAX_LINKS_PER_PAGE.
  for (std::size_t idx = 0; idx < MAX_LINKS_PER_PAGE + 5; ++idx) links.push_back("/n" + std::to_string(100000 + idx));
  site_.page("/", "<p>start</p>" + links_to(links));
  site_.start();
  crawl_quietly("/", 1, 5000);
  EXPECT_EQ(site_.total_hits(), static_cast<int>(MAX_LINKS_PER_PAGE) + 1);
  EXPECT_EQ(site_.hits("/n" + std::to_string(100000 + MAX_LINKS_PER_PAGE)), 0);
}

TEST_F(CrawlTest, OnlyTheStartAddressFailingEndsTheCrawl) {
  site_.page("/blank", "<p> </p>" + links_to({"/broken", "/ok"}));
  site_.page("/ok", "<p>fine</p>");
  site_.start();
  // The start page gives no text; its first link failing is still only skipped.
  EXPECT_EQ(urls_of(crawl_quietly("/blank", 1, 10)), (std::vector<std::string>{u("/ok")}));

  const std::string with_user = "http://user:secret@" + site_.base_url().substr(7) + "/nothing";
  try {
    ::testing::internal::CaptureStdout();
    crawl(with_user, 1, 10);
    ::testing::internal::GetCapturedStdout();
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The start address failing throws, and the message shows the address with its credentials
    // removed.
    EXPECT_STREQ(error.what(), ("Failed to fetch " + u("/nothing") + ": HTTP Error 404: Not Found").c_str());
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
}

TEST_F(CrawlTest, RedirectsGiveFinalAddresses) {
  site_.redirect("/start", "/home");
  // "/start" and "/home" are already visited when "/home" is handled, so neither is fetched again.
  // "r1" and "r2" both end at "/same", which is processed once for each of them.
  site_.page("/home", "<title>Home</title><p>x</p>" + links_to({"/start", "/home", "r1", "r2"}));
  site_.redirect("/r1", "/same");
  site_.redirect("/r2", "/same");
  site_.page("/same", "<p>same</p>");
  site_.start();
  std::vector<CrawledPage> pages = crawl_quietly("/start", 1, 10);
  EXPECT_EQ(urls_of(pages), (std::vector<std::string>{u("/home"), u("/same"), u("/same")}));
  EXPECT_EQ(site_.hits("/start"), 1);
  EXPECT_EQ(site_.hits("/home"), 1);
}

TEST_F(CrawlTest, ResponsesByContentType) {
  site_.page("/latin", "caf\xE9", "text/plain; charset=iso-8859-1");
  site_.page("/blank.txt", "   ", "text/plain");
  site_.page("/blank", "  \n ", "text/plain");
  site_.page("/pdf-type", "%PDF-1.4", "application/pdf");
  site_.page("/json", "{\"a\": 1}", "application/json");
  site_.page("/", "<p>start</p>" + links_to({"/latin", "/blank.txt", "/blank", "/pdf-type", "/json"}));
  site_.start();
  std::vector<CrawledPage> pages = crawl_quietly("/", 1, 10);
  // Results come back in the order blank.txt, latin. "/blank" is dropped because it holds only
  // white space, and the PDF and JSON types are not text.
  ASSERT_EQ(urls_of(pages), (std::vector<std::string>{u("/"), u("/blank.txt"), u("/latin")}));
  EXPECT_EQ(pages[1].text, "   ");  // a document only needs some text
  // The text branch only repairs UTF-8 and ignores the declared charset, so the Latin-1 byte
  // becomes U+FFFD.
  EXPECT_EQ(pages[2].text, "caf\uFFFD");
}

TEST_F(CrawlTest, DocumentRedirectedToANameWithoutSuffixKeepsItsSuffix) {
  // The final address has no suffix, so the ".csv" of the requested address picks the CSV reader.
  // The title is taken from the final path.
  site_.redirect("/report.csv", "/download?id=7");
  site_.page("/download?id=7", "k,v\n1,2\n", "application/octet-stream");
  site_.page("/", "<p>start</p>" + links_to({"/report.csv"}));
  site_.start();
  std::vector<CrawledPage> pages = crawl_quietly("/", 1, 10);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1], (CrawledPage{u("/download?id=7"), "download", "k | v\n1 | 2"}));
}

TEST_F(CrawlTest, LinkedPdfIsReadAsADocument) {
  const std::string pdf = readers::testing::make_pdf({{"Hello harvested PDF"}});
  TempDir dir;
  const std::string local = (dir.path() / "probe.pdf").string();
  {
    std::FILE* file = std::fopen(local.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(pdf.data(), 1, pdf.size(), file);
    std::fclose(file);
  }
  readers::ReadResult direct = readers::read_file(local);
  // The expected text comes from reading the same bytes directly, so the test depends only on the
  // two paths agreeing.
  if (direct.tag.rfind("needs: ", 0) == 0) GTEST_SKIP() << "PDF reader not available: " << direct.tag;
  ASSERT_FALSE(direct.text.empty()) << direct.tag;

  site_.page("/files/paper.pdf", pdf, "application/octet-stream");
  site_.page("/", "<p>start</p>" + links_to({"/files/paper.pdf"}));
  site_.start();
  std::vector<CrawledPage> pages = crawl_quietly("/", 1, 10);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1], (CrawledPage{u("/files/paper.pdf"), "paper.pdf", direct.text}));
  EXPECT_NE(pages[1].text.find("Hello harvested PDF"), std::string::npos) << pages[1].text;
}

TEST_F(CrawlTest, PrivateAddressSettingRefusesTheLoopbackSite) {
  site_.page("/", "<p>local</p>");
  site_.start();
  {
    // With the switch on, the start fetch is refused before any request reaches the site. With the
    // switch restored at the end of the scope, the same crawl succeeds.
    ScopedEnv on(FETCH_BLOCK_PRIVATE_ENV, "true");
    try {
      crawl(u("/"));
      FAIL() << "loopback crawled";
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("Failed to fetch " + u("/") + ": refused", 0), 0u) << message;
    }
  }
  EXPECT_EQ(site_.hits("/"), 0);
  EXPECT_EQ(crawl(u("/")).size(), 1u);
}

}  // namespace
}  // namespace zirn
