/*
 * Checks fetch_url and fetch_blocks_private_addresses against a local TestSite. The fixture
 * registers a typed page, an untyped page, redirects (one to itself, two to non-http schemes), a
 * gzip-labelled raw body and a held response, then starts the site. The tests check the returned
 * body, type and final address, the error type, status and message, the stall and deadline bounds,
 * the private-address setting, and the exact size limit at _MAX_BYTES.
 */
#include <gtest/gtest.h>

#include <string>

#include "ingest/web_harvester.h"
#include "ingest/web_test_site.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::ScopedEnv;
using testing::TestSite;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.page("/page", "<p>hi</p>");
    // A std::nullopt type sends the page without a Content-Type header, which fetch_url reports as
    // an empty content_type.
    site_.page("/bare", "no type", std::nullopt);
    site_.redirect("/moved", "/page");
    // Redirects to itself without end, so the redirect limit has to turn it into a FetchError.
    site_.redirect("/loop", "/loop");
    // Both scheme redirects must fail, because only http and https targets are followed.
    site_.redirect("/to-ftp", "ftp://127.0.0.1/x");
    site_.redirect("/to-file", "file:///etc/hostname");
    TestSite::Response gzip;
    // The length argument keeps the embedded zero byte, where a plain literal would end the
    // string.
    gzip.body = std::string("\x1f\x8b\x08\x00raw", 7);
    gzip.content_type = "text/plain";
    gzip.headers = {{"Content-Encoding", "gzip"}};
    site_.add("/gzip", gzip);
    TestSite::Response slow;
    slow.body = "late";
    // A held response stays unanswered until release_held is called.
    slow.held = true;
    site_.add("/slow", slow);
    site_.start();
  }
  TestSite site_;
  // Unsets the private-address setting for every fixture test so the loopback site can be fetched;
  // inner ScopedEnv objects override it for their own scope.
  ScopedEnv block_{FETCH_BLOCK_PRIVATE_ENV, std::nullopt};
};

TEST_F(FetchTest, ReturnsBodyTypeAndFinalAddress) {
  FetchResult page = fetch_url(site_.url("/page"));
  EXPECT_EQ(page.body, "<p>hi</p>");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.final_url, site_.url("/page"));
  // fetch_url sends the harvester's _USER_AGENT value with each request.
  EXPECT_EQ(site_.last_user_agent(), "ZIRN/0.3");

  FetchResult moved = fetch_url(site_.url("/moved"));
  EXPECT_EQ(moved.final_url, site_.url("/page"));
  EXPECT_EQ(moved.body, "<p>hi</p>");

  EXPECT_EQ(fetch_url(site_.url("/bare")).content_type, "");  // an empty header
  // Bodies arrive as sent: no decompression is asked for or done.
  EXPECT_EQ(fetch_url(site_.url("/gzip")).body, std::string("\x1f\x8b\x08\x00raw", 7));
}

TEST_F(FetchTest, FailuresRaise) {
  try {
    fetch_url(site_.url("/missing"));
    // Reached only when no exception was thrown.
    FAIL() << "404 returned";
  } catch (const FetchError& error) {
    // An error status keeps its code and the "HTTP Error <status>: <reason>" message.
    EXPECT_EQ(error.status(), 404);
    EXPECT_STREQ(error.what(), "HTTP Error 404: Not Found");
  }
  for (const char* path : {"/loop", "/to-ftp", "/to-file"}) {
    EXPECT_THROW(fetch_url(site_.url(path)), FetchError) << path;
  }
  // Non-http addresses fail when given directly, not only as redirect targets.
  EXPECT_THROW(fetch_url("ftp://127.0.0.1/x"), FetchError);
  EXPECT_THROW(fetch_url("file:///etc/hostname"), FetchError);
}

// The page is held until the bounds have ended both requests, then comes.
TEST_F(FetchTest, StallsAndDeadlineEndTheRequest) {
  FetchOptions stall;
  stall.timeout = 1;
  // timeout bounds each stall and deadline_seconds bounds the whole request; the held body
  // outlasts a 1-second value of either.
  EXPECT_THROW(fetch_url(site_.url("/slow"), stall), FetchError);
  FetchOptions deadline;
  deadline.deadline_seconds = 1;
  EXPECT_THROW(fetch_url(site_.url("/slow"), deadline), FetchError);
  // Once released, the same address answers with its body under default options.
  site_.release_held();
  EXPECT_EQ(fetch_url(site_.url("/slow")).body, "late");
}

TEST_F(FetchTest, PrivateAddressesRefusedOnlyWhenTheSettingIsOn) {
  {
    // The inner scope turns the setting on and restores the fixture's unset state when it ends.
    ScopedEnv on(FETCH_BLOCK_PRIVATE_ENV, "1");
    EXPECT_TRUE(fetch_blocks_private_addresses());
    try {
      fetch_url(site_.url("/page"));
      FAIL() << "loopback fetched";
    } catch (const FetchError& error) {
      EXPECT_NE(std::string(error.what()).find("refused"), std::string::npos) << error.what();
    }
    // No request for /page reached the site, because the loopback address was refused.
    EXPECT_EQ(site_.hits("/page"), 0);
  }
  // Values outside "1", "true", "yes" and "on" leave the setting off, the empty string included.
  for (const char* off : {"0", "", "no"}) {
    ScopedEnv value(FETCH_BLOCK_PRIVATE_ENV, off);
    EXPECT_EQ(fetch_url(site_.url("/page")).body, "<p>hi</p>") << off;
  }
}

// _MAX_BYTES is 52,428,800, that is 50 x 1024 x 1024; this test serves one body of exactly that
// size and one a byte longer from its own site.
TEST(FetchSizeLimit, FiftyMegabytesExactlyIsAcceptedOneMoreIsNot) {
  ScopedEnv block(FETCH_BLOCK_PRIVATE_ENV, std::nullopt);
  TestSite site;
  site.page("/exact", std::string(_MAX_BYTES, 'x'), "application/octet-stream");
  site.page("/over", std::string(_MAX_BYTES + 1, 'x'), "application/octet-stream");
  site.start();
  EXPECT_EQ(fetch_url(site.url("/exact")).body.size(), _MAX_BYTES);
  try {
    fetch_url(site.url("/over"));
    FAIL() << "oversized body returned";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Response exceeds 50 MB limit");
  }
}

}  // namespace
}  // namespace zirn
