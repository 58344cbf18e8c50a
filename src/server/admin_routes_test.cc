// GET /formats, /licenses, /admin/rt-stats over real HTTP, and the order of
// the whole route table.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/files.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/tesseract_engine.h"
#include "ingest/readers/reader_table.h"
#include "ranking/ray_engine.h"
#include "server/admin_routes.h"
#include "server/management_test_util.h"
#include "support/test_env.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::ManagementTest;

// Writes the bytes unchanged, so tests can put non-UTF-8 content on disk.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class AdminRoutesTest : public ManagementTest {
 protected:
  // The candidate override is process-wide, so it is cleared after each test before the base
  // teardown runs.
  void TearDown() override {
    set_licenses_candidates_for_testing(std::nullopt);
    ManagementTest::TearDown();
  }
};

// Checks the relative order of these routes within the full table, ignoring routes from other
// modules. It then pins a few positions against routes outside the list.
TEST_F(AdminRoutesTest, RoutesAreRegisteredInTableOrder) {
  start_services();
  http::App app({"ZIRN", "test", ""});
  register_routes(app, services());
  std::vector<std::string> listed = app.route_list();
  const std::vector<std::string> ours = {
      "POST /ingest", "POST /refresh", "POST /config", "GET /config", "GET /models", "GET /sources",
      "DELETE /sources", "POST /search-depth", "GET /admin/rt-stats", "GET /formats", "GET /licenses",
      "GET /browse", "POST /exec", "GET /cmd-history", "GET /config/instructions", "POST /config/instructions",
      "GET /config/weights", "POST /config/weights", "DELETE /config/weights", "GET /config/authority",
      "POST /config/authority", "POST /config/authority/auto-classify", "POST /memory", "GET /memory",
      "GET /memories", "DELETE /memory/{memory_id}"};
  const std::set<std::string> mine(ours.begin(), ours.end());
  std::vector<std::string> seen;
  for (const std::string& route : listed)
    if (mine.count(route)) seen.push_back(route);
  EXPECT_EQ(seen, ours);
  // A route missing from the table gets position listed.size(), so it compares as last instead of
  // failing outright.
  auto position = [&](const std::string& route) {
    return std::find(listed.begin(), listed.end(), route) - listed.begin();
  };
  EXPECT_LT(position("GET /models"), position("GET /search"));
  EXPECT_LT(position("GET /stats"), position("POST /search-depth"));
  EXPECT_LT(position("GET /admin/rt-stats"), position("GET /health"));
  EXPECT_LT(position("GET /health"), position("GET /formats"));
  EXPECT_LT(position("GET /config/instructions"), position("GET /search/explain"));
  EXPECT_LT(position("GET /search/explain"), position("GET /config/weights"));
}

TEST_F(AdminRoutesTest, FormatsSplitSupportedFromNeedsInstall) {
  start();
  auto reply = get("/formats");
  ASSERT_EQ(reply.status, 200);
  const auto formats = readers::get_supported_formats();
  const Json& body = reply.body;
  // Every reader suffix lands in exactly one of the two groups, so the two counts add up to the
  // table size.
  EXPECT_EQ(body["supported_count"].get<std::size_t>() + body["needs_install_count"].get<std::size_t>(),
            formats.size());
  EXPECT_EQ(body["supported"].size(), body["supported_count"].get<std::size_t>());
  EXPECT_EQ(body["needs_install"].size(), body["needs_install_count"].get<std::size_t>());
  std::vector<std::string> supported = body["supported"];
  EXPECT_TRUE(std::is_sorted(supported.begin(), supported.end()));
  for (const auto& [suffix, status] : formats) {
    const bool listed = std::find(supported.begin(), supported.end(), suffix) != supported.end();
    // Membership in supported must match the "supported" prefix rule. A suffix is in needs_install
    // exactly when it is not in supported.
    EXPECT_EQ(listed, status.rfind("supported", 0) == 0) << suffix << ": " << status;
    EXPECT_NE(listed, body["needs_install"].contains(suffix)) << suffix;
  }
}

TEST_F(AdminRoutesTest, FormatsPutImagesUnderNeedsInstallWhenOcrCannotStart) {
  // An empty directory as TESSDATA_PREFIX makes the OCR engine fail to load its data, so image
  // formats must move to needs_install. The scoped objects restore the environment and the OCR
  // components afterwards.
  const TempDir empty("zirn-no-tessdata-");
  const zirn::testing::ScopedEnv no_data("TESSDATA_PREFIX", empty.path().string());
  readers::OcrComponents components;
  components.tesseract = readers::make_tesseract_engine(1);  // built in, but its data won't load
  const readers::testing::ScopedOcrComponents installed(components);
  start();
  auto reply = get("/formats");
  ASSERT_EQ(reply.status, 200);
  const std::vector<std::string> supported = reply.body["supported"];
  EXPECT_EQ(std::find(supported.begin(), supported.end(), ".png"), supported.end());
  const Json& needs = reply.body["needs_install"];
  ASSERT_TRUE(needs.contains(".png")) << reply.body.dump();
  // The needs_install entry carries the full status text, including the directory that failed to
  // load.
  EXPECT_EQ(needs[".png"].get<std::string>(),
            "needs: apt-get install tesseract-ocr-eng  (OCR unavailable: Tesseract could not load its English data "
            "from TESSDATA_PREFIX=" + empty.path().string() + ")");
}

TEST(LicensesLookup, CandidatesComeInTheDocumentedOrder) {
  // A program directory of /opt/zirn/lib/bin yields /opt/zirn/lib and /opt/zirn as the second and
  // third candidates. The working directory comes first and fourth, and its pypi folder comes
  // last.
  auto candidates = licenses_candidates("/opt/zirn/lib/bin", "/home/u/work");
  const std::vector<fs::path> want = {"/home/u/work/THIRD_PARTY_LICENSES", "/opt/zirn/lib/THIRD_PARTY_LICENSES",
                                      "/opt/zirn/THIRD_PARTY_LICENSES", "/home/u/work/THIRD_PARTY_LICENSES",
                                      "/home/u/work/pypi/THIRD_PARTY_LICENSES"};
  EXPECT_EQ(candidates, want);
}

TEST(LicensesLookup, PageEscapesAmpersandsAndOpeningBracketsOnly) {
  // Only "&" and "<" are rewritten. An existing "&lt;" becomes "&amp;lt;", while ">" and double
  // quotes stay unchanged.
  EXPECT_EQ(licenses_page("a & b <c> &lt; \"q\""),
            "<pre style='font-family:monospace;background:#0a0a0f;color:#e0e0e0;padding:40px;margin:0;"
            "min-height:100vh'>a &amp; b &lt;c> &amp;lt; \"q\"</pre>");
}

TEST(LicensesLookup, RepositoryShipsTheNoticesFile) {
  // Reads the notices file straight from the source tree, not through the candidate lookup, and
  // checks that each listed component is mentioned.
  auto text = read_file(testing::source_dir() / "THIRD_PARTY_LICENSES");
  ASSERT_TRUE(text.has_value());
  for (const char* name : {"SQLite", "cpp-httplib", "nlohmann", "PCRE2", "OpenSSL", "libcurl", "ICU", "Poppler",
                           "llama.cpp", "ggml", "GoogleTest", "git", "Plus Jakarta Sans", "JetBrains Mono",
                           "SIL OPEN FONT LICENSE Version 1.1"}) {
    EXPECT_NE(text->find(name), std::string::npos) << name;
  }
}

TEST_F(AdminRoutesTest, LicensesServeTheFirstExistingCandidate) {
  TempDir dir("zirn-licenses-");
  // The first candidate is missing, so the second is served. The third exists but is never opened.
  write_bytes(dir.path() / "second", "MIT & friends <x>");
  write_bytes(dir.path() / "third", "never read");
  set_licenses_candidates_for_testing(
      std::vector<fs::path>{dir.path() / "missing", dir.path() / "second", dir.path() / "third"});
  start();
  auto reply = get("/licenses");
  ASSERT_EQ(reply.status, 200);
  // rfind at position 0 tests that the header starts with text/html, so a charset suffix is
  // allowed.
  EXPECT_EQ(reply.raw.header("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_EQ(reply.raw.body, licenses_page("MIT & friends <x>"));
}

TEST_F(AdminRoutesTest, LicensesWithoutAFileOrWithABadOne) {
  TempDir dir("zirn-licenses-");
  set_licenses_candidates_for_testing(std::vector<fs::path>{dir.path() / "missing"});
  start();
  auto missing = get("/licenses");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.raw.body, R"({"detail": "THIRD_PARTY_LICENSES file not found"})");

  // A lone byte of 0xE9 is not valid UTF-8. Because this bad file is the first existing candidate,
  // the request fails with 500 instead of serving the good file after it.
  write_bytes(dir.path() / "latin1", "caf\xe9");
  write_bytes(dir.path() / "good", "fine");
  set_licenses_candidates_for_testing(std::vector<fs::path>{dir.path() / "latin1", dir.path() / "good"});
  EXPECT_EQ(get("/licenses").status, 500);
}

TEST_F(AdminRoutesTest, RayStatisticsWithAndWithoutAnEngine) {
  start();
  EXPECT_EQ(get("/admin/rt-stats").raw.body, R"({"enabled": false})");
  // The engine is installed after the server has started. The next request sees it because the
  // handler reads services on each call.
  services().ray_engine = std::make_shared<RayEngine>();
  auto reply = get("/admin/rt-stats");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["enabled"], false);
  EXPECT_TRUE(reply.body.contains("n_anchors"));
  EXPECT_TRUE(reply.body.contains("avg_total_ms"));
  EXPECT_TRUE(reply.body["last_query"].is_null());
}

}  // namespace
}  // namespace zirn
