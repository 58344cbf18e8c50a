// The embedded web page: markers, per-request assembly, the policy's hashes
// against the inline texts actually served, and GET / and its fonts over
// real HTTP.

#include "server/web_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "common/hash.h"
#include "server/server_test_util.h"
#include "server/web_fonts.h"

namespace zirn {
namespace {

// The search resumes one character past each hit, so overlapping matches count; for example, "aa"
// occurs twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The text between the first `open` and the next `close`.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  // Returns an empty string when either delimiter is missing.
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

// An attribute such as ` onclick="` in markup.
bool has_inline_handler(std::string_view markup) {
  // A handler is " on" followed by at least one lowercase letter and then "=". So ' onclick="'
  // matches, while " on the" or " one " do not, because the space ends the letter run before any
  // "=".
  for (std::size_t at = markup.find(" on"); at != std::string_view::npos; at = markup.find(" on", at + 1)) {
    std::size_t end = at + 3;
    while (end < markup.size() && markup[end] >= 'a' && markup[end] <= 'z') ++end;
    if (end > at + 3 && end < markup.size() && markup[end] == '=') return true;
  }
  return false;
}

std::string csp_hash_of(std::string_view text) {
  const std::string digest = sha256_raw(text);
  // SHA-256 gives 32 bytes, whose base64 is 44 characters plus the terminating zero that
  // EVP_EncodeBlock writes, so 64 bytes is enough. The quoted 'sha256-...' form is how a CSP
  // source names a hash.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

TEST(WebPageTest, SplitsAtTheThreeMarkersInOrder) {
  const auto pieces = split_page_markers("a<!--ZIRN:VERSION-->b<!--ZIRN:LOCAL_OPTION-->c<!--ZIRN:VERSION-->d");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "b", "c", "d"}));

  // Each entry breaks a different rule: a missing marker, the wrong order, a fourth marker after
  // the last, and an unknown marker sharing the prefix.
  const char* broken[] = {
      "no markers",
      "<!--ZIRN:VERSION--><!--ZIRN:LOCAL_OPTION-->",                                          // one missing
      "<!--ZIRN:LOCAL_OPTION--><!--ZIRN:VERSION--><!--ZIRN:VERSION-->",                       // out of order
      "<!--ZIRN:VERSION--><!--ZIRN:LOCAL_OPTION--><!--ZIRN:VERSION--><!--ZIRN:VERSION-->",   // extra
      "<!--ZIRN:VERSION--><!--ZIRN:SCRIPT--><!--ZIRN:LOCAL_OPTION--><!--ZIRN:VERSION-->",    // stray marker
  };
  for (const char* page : broken) EXPECT_THROW(split_page_markers(page), std::invalid_argument) << page;
  // The page actually embedded must pass the same marker and hash checks.
  EXPECT_NO_THROW(check_landing_page());
}

TEST(WebPageTest, VersionTwiceAndTheBuiltInOptionOnlyWhenAvailable) {
  for (bool local : {false, true}) {
    const std::string page = landing_page("9.8.7", local);
    // No marker survives assembly, and the version fills exactly its two places whether or not the
    // option is added.
    EXPECT_EQ(count_of(page, "<!--ZIRN:"), 0u);
    EXPECT_EQ(count_of(page, "9.8.7"), 2u);
    EXPECT_NE(page.find(R"(<span class="version-badge">v9.8.7</span>)"), std::string::npos);
    EXPECT_NE(page.find(R"(<footer id="footer" class="footer">ZIRN v9.8.7</footer>)"), std::string::npos);
    const std::string providers = between(page, R"(<select id="llm-provider">)", "</select>");
    const std::size_t ollama = providers.find(R"(<option value="ollama">Ollama (local)</option>)");
    ASSERT_NE(ollama, std::string::npos);
    // The built-in option must open the provider list exactly when local is true.
    EXPECT_EQ(providers.find(LOCAL_PROVIDER_OPTION) == 0, local) << providers;
    EXPECT_EQ(count_of(page, "Built-in (no setup)"), local ? 1u : 0u);
    EXPECT_LT(providers.find(R"(value="openai")"), providers.find(R"(value="anthropic")"));
    EXPECT_LT(providers.find(R"(value="anthropic")"), providers.find(R"(value="groq")"));
  }
}

// The policy names the served inline texts by hash, so any edit that is not
// rebuilt into the hash (or an injected inline script) won't run.
TEST(WebPageTest, PolicyHashesMatchTheInlineTexts) {
  const std::string page = landing_page("1.0", true);
  const std::string script = between(page, "<script>", "</script>");
  const std::string style = between(page, "<style>", "</style>");
  // The size floors stop the hash checks from passing on an empty or stub text when between()
  // finds nothing.
  ASSERT_GT(script.size(), 1000u);
  ASSERT_GT(style.size(), 1000u);
  EXPECT_EQ(count_of(page, "<script"), 1u) << "one inline script, no other";
  // Only the markup before the script is searched, because the script's own text may contain "
  // on...=" sequences.
  EXPECT_FALSE(has_inline_handler(page.substr(0, page.find("<script>")))) << "handlers are bound by the script";

  const std::string& csp = landing_page_csp();
  EXPECT_NE(csp.find("script-src " + csp_hash_of(script) + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src " + csp_hash_of(style) + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("font-src 'self';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos);
  // Nothing of the page comes from another host.
  EXPECT_EQ(csp.find("http"), std::string::npos) << csp;
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

class LandingRouteTest : public testing_server::ServerTest {};

TEST_F(LandingRouteTest, ServesThePageReadingTheFlagPerRequest) {
  start_services();
  // The flag changes after start_http, and the second request must show the change, so the route
  // has to read it on each request rather than keep one page.
  services().local_llm_available = false;
  start_http();
  testing_server::Reply without = get("/");
  ASSERT_EQ(without.status, 200);
  EXPECT_EQ(without.raw.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(without.raw.header("Content-Security-Policy"), landing_page_csp());
  EXPECT_EQ(without.raw.body, landing_page(ZIRN_VERSION, false));

  services().local_llm_available = true;
  EXPECT_EQ(get("/").raw.body, landing_page(ZIRN_VERSION, true));
}

// Every font the style sheet names is served by the server itself, as
// woff2; nothing else under the fonts' path is.
TEST_F(LandingRouteTest, ServesEveryFontThePageNames) {
  start_services();
  start_http();
  const std::string page = landing_page("1.0", false);
  const std::string marker = "url(\"" + std::string(WEB_FONTS_PATH);
  std::vector<std::string> named;
  for (std::size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
    // Adding 5 skips the five characters of url(" so the captured path starts at its leading slash
    // and ends before the closing quote.
    const std::size_t from = at + 5;
    named.push_back(page.substr(from, page.find('"', from) - from));
  }
  std::vector<std::string> served = web_font_paths();
  // Both lists are sorted before comparing, because web_font_paths has its own fixed order and the
  // style sheet may name fonts in another.
  ASSERT_EQ(named.size(), 4u) << "two families, latin and latin-ext";
  std::sort(named.begin(), named.end());
  std::sort(served.begin(), served.end());
  EXPECT_EQ(named, served) << "build without the fonts? run scripts/install-node-deps.sh";
  for (const std::string& path : served) {
    testing_server::Reply font = get(path);
    ASSERT_EQ(font.status, 200) << path;
    EXPECT_EQ(font.raw.header("Content-Type"), "font/woff2") << path;
    // Every woff2 file begins with the four-byte signature "wOF2".
    EXPECT_EQ(font.raw.body.substr(0, 4), "wOF2") << path;
    EXPECT_EQ(font.raw.body.size(), web_font(path)->size()) << path;
  }
  // An unknown file, the directory itself and the path without its trailing slash must each give
  // 404, because only exact font paths resolve.
  for (const std::string path : {"/static/fonts/missing.woff2", "/static/fonts/", "/static/fonts"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

}  // namespace
}  // namespace zirn
