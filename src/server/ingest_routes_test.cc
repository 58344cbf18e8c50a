// POST /ingest over real HTTP: folders, files, git and web sources, naming,
// failures, and the unit helpers behind them.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "common/hash.h"
#include "common/process.h"
#include "ingest/git_source.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/readers/test_zip_writer.h"
#include "server/ingest_routes.h"
#include "server/management_test_util.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::detail_of;
using testing_server::ManagementTest;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(IngestPathType, ClassifiesInTheDocumentedOrder) {
  TempDir dir("zirn-kind-");
  write_text(dir.path() / "notes.txt", "x");
  fs::create_directories(dir.path() / "folder");
  fs::create_directories(dir.path() / "git@looks-like-remote");
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {(dir.path() / "folder").string(), "directory"},
      {(dir.path() / "notes.txt").string(), "file"},
      {(dir.path() / "git@looks-like-remote").string(), "directory"},
      {"https://example.org/team/tool.git", "git"},
      {"http://127.0.0.1:1/x.git", "git"},
      {"git@example.org:team/tool", "git"},
      {"file:///srv/repos/tool.git", "git"},
      {"https://github.com/owner/repo", "git"},
      {"https://github.com/owner/repo/tree/main", "git"},
      {"git://example.org/team/tool", "git"},
      {"ssh://git@example.org:2222/team/tool.git", "git"},
      {"git+ssh://example.org/team/tool", "git"},
      {"ssh+git://[2001:db8::1]/team/tool", "git"},
      {"https://github.com/owner", "web"},
      {"https://example.org/docs/", "web"},
      {"http://example.org", "web"},
  };
  for (const Case& c : cases) EXPECT_EQ(_detect_path_type(c.path), c.want) << c.path;
}

// A path that is not absolute gets told so: the server reads paths itself,
// from its own working folder, and expands no "~".
TEST(IngestPathType, UnknownPathsAreNotFound) {
  struct Case {
    std::string path;
    std::string hint;
  };
  const Case cases[] = {
      {"~/notes", " (\"~\" is not expanded: give the absolute path)"},
      {"notes", " (a relative path: give the absolute path)"},
      {"./zirn-no-such/notes", " (a relative path: give the absolute path)"},
      {"HTTPS://example.org/x", ""},
      {"/no/such/zirn/path", ""},
      {"", ""},
      {"ftp://host/x", ""},
      {"GIT://example.org/team/tool", ""},  // as git spells its schemes: lower case
      {"svn://example.org/team/tool", ""},
      {"git://", ""},
  };
  for (const Case& c : cases) {
    try {
      _detect_path_type(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 404) << c.path;
      EXPECT_EQ(error.detail(), "Path not found: " + c.path + c.hint);
    }
  }
}

TEST(IngestSourceName, FollowsNameCountAndTrailingSlashes) {
  struct Case {
    std::string path, name;
    std::size_t index, count;
    std::string want;
  };
  const Case cases[] = {
      {"/data/x", "Reports", 0, 1, "Reports"},
      {"/data/x", "Reports", 0, 2, "Reports_0"},
      {"/data/y", "Reports", 1, 2, "Reports_1"},
      {"/data/reports/", "", 0, 1, "reports"},
      {"/a/notes", "", 0, 2, "notes_0"},
      {"/b/notes/", "", 1, 2, "notes_1"},
      {"https://example.org/docs/", "", 0, 1, "docs"},
      {"https://example.org/team/tool.git", "", 0, 1, "tool.git"},
      {"C:\\data\\", "", 0, 1, "C:\\data"},
      {"/", "", 0, 1, "root"},
      {"///", "", 2, 3, "root_2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ingest_source_name(c.path, c.name, c.index, c.count), c.want) << c.path;
}

class IngestRoutesTest : public ManagementTest {
 protected:
  testing_server::Reply ingest(const Json& body) { return post("/ingest", body); }
  Json sources() { return get("/sources").body["sources"]; }
  fs::path folder_with_notes() {
    const fs::path folder = dir_.path() / "library";
    write_text(folder / "alpha.txt", "Quokkas live on Rottnest Island near Perth.");
    write_text(folder / "sub" / "beta.md", "# Beta\n\nThe zebrafish regrows its heart.");
    return folder;
  }
};

TEST_F(IngestRoutesTest, EmptyPathListAddsNothing) {
  start();
  auto reply = ingest(Json{{"paths", Json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body, Json::parse(R"({"sources_added": 0, "chunks": 0, "files": 0, "index_time_ms": 0.0})"));
  EXPECT_EQ(sources(), Json::array());
}

TEST_F(IngestRoutesTest, FolderBecomesASearchableWatchedSource) {
  start();
  const fs::path folder = folder_with_notes();
  auto reply = ingest(Json{{"paths", {folder.string() + "/"}}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 1);
  EXPECT_EQ(reply.body["files"], 2);
  EXPECT_GE(reply.body["chunks"].get<int>(), 2);
  EXPECT_TRUE(reply.body["index_time_ms"].is_number_float());

  Json listed = sources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "library");
  EXPECT_EQ(listed[0]["type"], "directory");
  EXPECT_EQ(listed[0]["path"], folder.string());  // one spelling, with or without the "/"
  EXPECT_EQ(listed[0]["watch"], true);

  auto search = get("/search?q=zebrafish");
  ASSERT_EQ(search.status, 200);
  ASSERT_FALSE(search.body["results"].empty());
  EXPECT_NE(search.body["results"][0]["source"].get<std::string>().find("beta.md"), std::string::npos);
  EXPECT_EQ(post("/refresh?name=library").body["status"], "up_to_date");
}

TEST_F(IngestRoutesTest, ScannedPdfsBecomeSearchableByTheirWords) {
  start();
  const fs::path folder = dir_.path() / "scans";
  fs::create_directories(folder);
  const auto scan = [&](const std::string& name, const std::vector<std::string>& lines) {
    readers::testing::PdfPageSpec page;
    page.images = {readers::testing::pdf_jpeg_image(readers::testing::page_image(lines))};
    write_text(folder / name, readers::testing::scanned_pdf({page}));
  };
  scan("customs.pdf", {"CUSTOMS DECLARATION", "CONTAINER 4471"});
  scan("lading.pdf", {"BILL OF LADING", "VESSEL AURORA"});
  auto reply = ingest(Json{{"paths", {folder.string()}}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["files"], 2);
  for (const auto& [word, file] : {std::pair{"customs", "customs.pdf"}, std::pair{"aurora", "lading.pdf"}}) {
    auto search = get(std::string("/search?q=") + word);
    ASSERT_EQ(search.status, 200);
    ASSERT_FALSE(search.body["results"].empty()) << word;
    EXPECT_NE(search.body["results"][0]["source"].get<std::string>().find(file), std::string::npos) << word;
  }
}

// A .bib file feeds the citations and is searchable text; a refresh
// finds it stored and re-reads it when it changes.
TEST_F(IngestRoutesTest, BibFilesAreCitedAndChunkedAtIngestAndRefresh) {
  start();
  const fs::path folder = dir_.path() / "papers";
  write_text(folder / "Varga2020.txt", "Bark holds water through the dry season.");
  write_text(folder / "refs.bib",
             "@article{Varga2020,\n  author = {Varga, Marta},\n  title = {Lichen chemistry},\n  year = 2020\n}\n");
  auto reply = ingest(Json{{"paths", {folder.string()}}, {"name", "papers"}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["files"], 2);
  auto citation = keeper().get_citation((folder / "Varga2020.txt").string());
  ASSERT_TRUE(citation.has_value());
  EXPECT_EQ(citation->bibtex_key, "Varga2020");
  auto lichen = get("/search?q=lichen");
  ASSERT_FALSE(lichen.body["results"].empty()) << lichen.raw.body;
  EXPECT_EQ(lichen.body["results"][0]["source"], (folder / "refs.bib").string());

  EXPECT_EQ(post("/refresh?name=papers").body["status"], "up_to_date");
  write_text(folder / "refs.bib", "@misc{Varga2021,\n  author = {Varga, Marta},\n  title = {Moss},\n  year = 2021\n}\n");
  fs::last_write_time(folder / "refs.bib", fs::last_write_time(folder / "refs.bib") + std::chrono::seconds(5));
  auto refreshed = post("/refresh?name=papers");
  EXPECT_EQ(refreshed.body["changed_files"], 1) << refreshed.raw.body;
  EXPECT_EQ(refreshed.body["new_files"], 0) << refreshed.raw.body;
  EXPECT_FALSE(get("/search?q=moss").body["results"].empty());
}

TEST_F(IngestRoutesTest, SingleFileStoresItsFileNameCitation) {
  start();
  const fs::path file = dir_.path() / "Smith_2019_tides.txt";
  write_text(file, "Tidal locking slows the spin of the moon.");
  auto reply = ingest(Json{{"paths", {file.string()}}, {"name", "Tides"}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 1);
  EXPECT_EQ(reply.body["files"], 1);
  Json listed = sources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Tides");
  EXPECT_EQ(listed[0]["type"], "file");
  EXPECT_EQ(listed[0]["watch"], false);
  auto citation = keeper().get_citation(file.string());
  ASSERT_TRUE(citation.has_value());
  EXPECT_EQ(citation->year, "2019");
}

// Files nested far past the readers' bound (a 2 KB Word file of 100,000
// nested paragraphs crashed the server at every start of the watcher) sit
// in a watched folder: the ingest and each poll of the watcher read the
// files around them, and the server keeps answering.
TEST_F(IngestRoutesTest, HostileFilesInAWatchedFolderLeaveTheRestSearchable) {
  start();
  const fs::path folder = folder_with_notes();
  std::string paragraphs;
  for (int level = 0; level < 100000; ++level) paragraphs += "<w:p>";
  for (int level = 0; level < 100000; ++level) paragraphs += "</w:p>";
  readers::testing::write_zip(
      (folder / "deep.docx").string(),
      {{"_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"r1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>"},
       {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + paragraphs + "</w:body></w:document>"}});
  write_text(folder / "deep.rtf", "{\\rtf1 " + std::string(100000, '{') + std::string(100000, '}') + "}");
  auto reply = ingest(Json{{"paths", {folder.string() + "/"}}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["files"], 2);
  EXPECT_FALSE(get("/search?q=zebrafish").body["results"].empty());

  write_text(folder / "gamma.txt", "Axolotls keep their gills for life.");
  write_text(folder / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  ::testing::internal::CaptureStdout();
  keeper()._poll_watched_sources();
  const std::string polled = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(polled.find("deep.json: json_error: nesting deeper than 1000 levels"), std::string::npos) << polled;
  auto search = get("/search?q=axolotls");
  ASSERT_EQ(search.status, 200);
  ASSERT_FALSE(search.body["results"].empty());
  EXPECT_NE(search.body["results"][0]["source"].get<std::string>().find("gamma.txt"), std::string::npos);
  keeper().settle_index();
  auto health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["status"], "ready");
}

TEST_F(IngestRoutesTest, FileWithoutTextIsSkippedWithoutAManifestEntry) {
  start();
  const fs::path file = dir_.path() / "image.unknownsuffix";
  write_text(file, std::string("\x00\x01\x02", 3));
  auto reply = ingest(Json{{"paths", {file.string()}}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 0);
  EXPECT_EQ(reply.body["chunks"], 0);
  EXPECT_EQ(sources(), Json::array());
}

TEST_F(IngestRoutesTest, LaterMissingPathFailsAfterEarlierOnesAreStored) {
  start();
  const fs::path folder = folder_with_notes();
  const std::string missing = (dir_.path() / "nope").string();
  auto reply = ingest(Json{{"paths", {folder.string(), missing}}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(detail_of(reply), "Path not found: " + missing);
  Json listed = sources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "library_0");
}

TEST_F(IngestRoutesTest, RefusesBadBodiesAndNulBytes) {
  start();
  auto nul = ingest(Json{{"paths", {std::string("/tmp\0/x", 7)}}});
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(detail_of(nul), "Path contains a NUL byte");
  EXPECT_EQ(ingest(Json{{"name", "x"}}).status, 422);
  EXPECT_EQ(ingest(Json{{"paths", "not-a-list"}}).status, 422);
  EXPECT_EQ(send("POST", "/ingest", "{\"paths\": []}", {{"Content-Type", "text/plain"}}).status, 422);
  auto cross_site = send("POST", "/ingest", "{\"paths\": []}",
                         {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_EQ(sources(), Json::array());
}

TEST_F(IngestRoutesTest, ReservedSourceNameFailsInsideTheGuard) {
  start();
  const fs::path folder = folder_with_notes();
  auto reply = ingest(Json{{"paths", {folder.string()}}, {"name", "agent_memory"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(detail_of(reply).rfind("Ingest failed for " + folder.string() + ": ", 0), 0u) << detail_of(reply);
}

// A local repository reached through a file:// URL, cloned shallowly.
TEST_F(IngestRoutesTest, GitRepositoryIsClonedAndChunked) {
  start();
  const std::string repo_name = "zirn-ingest-" + sha256_hex(dir_.path().string()).substr(0, 8) + ".git";
  const fs::path repo = dir_.path() / repo_name;
  write_text(repo / "README.md", "# Tool\n\nThe axolotl keeps its gills for life.");
  auto git = [&](std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.org"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout_seconds = testing::EVENT_WAIT_SECONDS;
    ProcessResult result = run_process(options);
    ASSERT_EQ(result.exit_code, 0) << result.err << result.error;
  };
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "first"});

  const std::string url = "file://" + repo.string();
  auto reply = ingest(Json{{"paths", {url}}});
  const fs::path clone = fs::path(default_repos_dir()) / repository_name(url);
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 1);
  Json listed = sources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], repo_name);
  EXPECT_EQ(listed[0]["type"], "git");
  EXPECT_EQ(listed[0]["path"], clone.string());
  EXPECT_FALSE(get("/search?q=axolotl").body["results"].empty());
  std::error_code ignored;
  fs::remove_all(clone, ignored);
}

// A failed clone says why, in git's own words, without its progress line
// (the server's temporary folder) and without the URL's credentials, in the
// reply and on the console.
TEST_F(IngestRoutesTest, FailedCloneAnswers502WithGitsReason) {
  testing::LoopbackServer remote;
  remote.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  remote.start();
  testing::LoopbackServer closed;
  const std::string offline_root = closed.url("/");
  closed.stop();
  start();
  const std::string tag = sha256_hex(dir_.path().string()).substr(0, 8);
  const std::string missing = remote.url("/team/missing-" + tag + ".git");
  const std::string offline = offline_root + "team/offline-" + tag + ".git";
  const std::string with_token = "http://alice:s3cr3t-token@" + offline.substr(std::string("http://").size());
  struct Case {
    std::string url;
    std::string shown;
    std::string reason_start;
    std::string reason_part;
  };
  const Case cases[] = {
      {missing, missing, "fatal: repository '", "not found"},
      {offline, offline, "fatal: unable to access '", "Failed to connect"},
      {with_token, offline, "fatal: unable to access '", "Failed to connect"},
      // git's own protocol is a git source too, not a path that is not found.
      {"git://" + offline.substr(std::string("http://").size()), "git://" + offline.substr(std::string("http://").size()),
       "fatal: unable to connect to ", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto reply = ingest(Json{{"paths", {c.url}}});
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 502) << reply.raw.body;
    const std::string detail = detail_of(reply);
    const std::string head = "Git clone failed for: " + c.shown + ": ";
    EXPECT_EQ(detail.rfind(head + c.reason_start, 0), 0u) << detail;
    EXPECT_NE(detail.find(c.reason_part, head.size()), std::string::npos) << detail;
    EXPECT_EQ(detail.find("Cloning into"), std::string::npos) << detail;
    EXPECT_EQ(detail.find('\n'), std::string::npos) << detail;
    EXPECT_EQ(detail.find("s3cr3t"), std::string::npos) << detail;
    EXPECT_EQ(console.find("s3cr3t"), std::string::npos) << console;
    EXPECT_NE(console.find("git: " + c.shown), std::string::npos) << console;
  }
  EXPECT_EQ(sources(), Json::array());
}

TEST_F(IngestRoutesTest, WebSiteOnLoopbackIsCrawled) {
  testing::LoopbackServer site;
  site.http().Get("/docs/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Docs</title></head><body><p>The narwhal tusk is a tooth.</p>"
                    "<a href=\"/docs/more.html\">more</a></body></html>",
                    "text/html");
  });
  site.http().Get("/docs/more.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><p>Pangolins roll into a ball.</p></body></html>", "text/html");
  });
  site.start();
  start();
  auto reply = ingest(Json{{"paths", {site.url("/docs/")}}, {"crawl_depth", 1}, {"max_pages", 0}});
  if (reply.status == 500 && detail_of(reply).find("web harvesting is not available") != std::string::npos) {
    GTEST_SKIP() << "web harvesting is not built yet";
  }
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 1);
  Json listed = sources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "docs");
  EXPECT_EQ(listed[0]["type"], "web");
  EXPECT_EQ(listed[0]["path"], site.url("/docs/"));
  EXPECT_FALSE(get("/search?q=narwhal").body["results"].empty());
}

// A web start page that can't be fetched answers by its cause: an address
// ZIRN_FETCH_BLOCK_PRIVATE refuses is the caller's input (403, with the
// reason); a site that can't be reached or answers with an error is the
// remote site's failure (502, with the reason), not the server's (500).
TEST_F(IngestRoutesTest, WebStartPageFailuresAnswerByCause) {
  testing::LoopbackServer site;
  site.http().Get("/docs/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><p>The narwhal tusk is a tooth.</p></body></html>", "text/html");
  });
  site.http().Get("/busy/", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  site.start();
  const std::string missing = site.url("/missing/");
  const std::string busy = site.url("/busy/");
  testing::LoopbackServer closed;
  const std::string gone = closed.url("/gone/");
  closed.stop();
  const std::string page = site.url("/docs/");
  const std::string tokened = "http://ann:t0ken-s3cret@" + gone.substr(std::string("http://").size());
  const std::string refused = ": refused: the address is loopback, private or link-local (ZIRN_FETCH_BLOCK_PRIVATE is on)";
  struct Case {
    std::string url;
    std::optional<std::string> block;
    int status;
    std::string detail_start;
    std::string detail_end;
  };
  const Case cases[] = {
      {gone, std::nullopt, 502, "Failed to fetch " + gone + ": ", ""},
      {missing, std::nullopt, 502, "Failed to fetch " + missing + ": HTTP Error 404: Not Found", ""},
      {busy, std::nullopt, 502, "Failed to fetch " + busy + ": HTTP Error 503: Service Unavailable", ""},
      {tokened, std::nullopt, 502, "Failed to fetch " + gone + ": ", ""},
      {page, "1", 403, "Ingest refused for " + page + ": Failed to fetch " + page, refused},
      {gone, "true", 403, "Ingest refused for " + gone + ": Failed to fetch " + gone, refused},
  };
  start();
  for (const Case& c : cases) {
    const testing::ScopedEnv block("ZIRN_FETCH_BLOCK_PRIVATE", c.block);
    auto reply = ingest(Json{{"paths", {c.url}}});
    const std::string detail = detail_of(reply);
    EXPECT_EQ(reply.status, c.status) << c.url << " " << detail;
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    EXPECT_TRUE(detail.ends_with(c.detail_end)) << detail;
    EXPECT_EQ(detail.find("s3cret"), std::string::npos) << detail;
  }
  EXPECT_EQ(sources(), Json::array());
}

// With ZIRN_FETCH_BLOCK_PRIVATE on, a git remote at a private address is
// refused as a web page there is (403, with the reason), before anything
// reaches it: over http(s), ssh in either spelling, and git's own protocol
// (which were answered 404 "Path not found" before they were taken as git).
TEST_F(IngestRoutesTest, GitRemotesAtPrivateAddressesAreRefused) {
  testing::LoopbackServer remote;
  std::atomic<int> asked{0};
  remote.http().Get(".*", [&asked](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.status = 404;
  });
  remote.start();
  start();
  const testing::ScopedEnv block("ZIRN_FETCH_BLOCK_PRIVATE", "1");
  const std::string refused = ": refused: the address is loopback, private or link-local (ZIRN_FETCH_BLOCK_PRIVATE is on)";
  const std::string tokened = "http://user:t0ken-s3cret@localhost:" + std::to_string(remote.port()) + "/team/repo.git";
  const std::string shown = "http://localhost:" + std::to_string(remote.port()) + "/team/repo.git";
  const std::pair<std::string, std::string> cases[] = {
      {remote.url("/team/repo.git"), remote.url("/team/repo.git")},
      {tokened, shown},
      {"git@localhost:team/repo.git", "git@localhost:team/repo.git"},
      {"git://localhost:" + std::to_string(remote.port()) + "/team/repo", ""},
      {"git://127.0.0.1/team/repo.git", ""},
      {"ssh://127.0.0.1:" + std::to_string(remote.port()) + "/team/repo", ""},
      {"git+ssh://[::1]/team/repo", ""},
      {"ssh+git://localhost/team/repo", ""},
      {"git://[::ffff:127.0.0.1]/team/repo", ""},
      {"git://0x7f000001/team/repo", ""},
  };
  for (const auto& [url, given_shown] : cases) {
    const std::string url_shown = given_shown.empty() ? url : given_shown;
    auto reply = ingest(Json{{"paths", {url}}});
    EXPECT_EQ(reply.status, 403) << url << " " << reply.raw.body;
    EXPECT_EQ(detail_of(reply), "Ingest refused for " + url_shown + ": Failed to clone " + url_shown + refused);
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sources(), Json::array());
}

// A path that exists under the server's working folder is refused like a
// missing one: read from there, it would be stored under a spelling that
// leads elsewhere once the server runs from another folder. Every path is
// checked before any is read.
TEST_F(IngestRoutesTest, RelativePathsThatExistAreRefused) {
  start();
  const fs::path folder = folder_with_notes();
  const std::string relative = fs::relative(folder, fs::current_path()).string();
  ASSERT_TRUE(fs::is_directory(relative)) << relative;
  const std::string dotted = "./" + relative + "/alpha.txt";
  for (const std::string& path : {relative, dotted}) {
    auto reply = ingest(Json{{"paths", {folder.string(), path}}});
    EXPECT_EQ(reply.status, 422) << path;
    EXPECT_EQ(detail_of(reply), "Path is not absolute: " + path + " (a relative path: give the absolute path)");
  }
  EXPECT_EQ(sources(), Json::array());
  EXPECT_EQ(keeper().total_chunks(), 0);
}

// "/x/a", "/x/a/", "/x/a//" and "/x/./a/." read one folder: one source,
// each file stored once, under the one spelling.
TEST_F(IngestRoutesTest, SpellingsOfOneFolderAreOneSource) {
  start();
  const fs::path folder = folder_with_notes();
  const std::string plain = folder.string();
  const std::string dotted = (dir_.path() / "." / "library" / ".").string();
  const std::vector<std::vector<std::string>> requests = {{plain}, {plain + "/"}, {plain + "//"}, {dotted}};
  for (const std::vector<std::string>& paths : requests) {
    auto reply = ingest(Json{{"paths", paths}});
    ASSERT_EQ(reply.status, 200) << paths.front() << ": " << reply.raw.body;
    const Json listed = sources();
    ASSERT_EQ(listed.size(), 1u) << paths.front();
    EXPECT_EQ(listed[0]["path"], plain) << paths.front();
    EXPECT_EQ(listed[0]["files"], 2) << paths.front();
    EXPECT_EQ(keeper().total_chunks(), listed[0]["chunks"].get<std::int64_t>()) << paths.front();
    EXPECT_EQ(get("/search?q=zebrafish").body["results"].size(), 1u) << paths.front();
  }
  EXPECT_EQ(sources()[0]["name"], "library");
  EXPECT_EQ(post("/refresh?name=library").body["status"], "up_to_date");
}

// A second name for a stored folder is a second source, as the reply says:
// both list the folder's files, each file is stored once, and removing one
// leaves the files searchable under the others.
TEST_F(IngestRoutesTest, ASecondNameForAFolderIsASecondSource) {
  start();
  const fs::path folder = folder_with_notes();
  ASSERT_EQ(ingest(Json{{"paths", {folder.string()}}, {"name", "docs"}}).status, 200);
  auto reply = ingest(Json{{"paths", {folder.string() + "/"}}, {"name", "work"}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 1);
  reply = ingest(Json{{"paths", {folder.string() + "//", folder.string()}}});  // two names in one request
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["sources_added"], 2);

  const std::vector<std::string> names = {"docs", "work", "library_0", "library_1"};
  const Json listed = sources();
  ASSERT_EQ(listed.size(), names.size()) << listed.dump();
  for (std::size_t at = 0; at < names.size(); ++at) {
    EXPECT_EQ(listed[at]["name"], names[at]);
    EXPECT_EQ(listed[at]["path"], folder.string()) << names[at];
    EXPECT_EQ(listed[at]["files"], 2) << names[at];
    EXPECT_EQ(listed[at]["chunks"].get<std::int64_t>(), keeper().total_chunks()) << names[at];
  }
  for (const std::string& name : names) {
    EXPECT_EQ(get("/search?q=zebrafish").body["results"].size(), 1u) << "before removing " << name;
    ASSERT_EQ(del("/sources?name=" + name).status, 200) << name;
  }
  EXPECT_TRUE(get("/search?q=zebrafish").body["results"].empty());
  EXPECT_EQ(keeper().total_chunks(), 0);
}

}  // namespace
}  // namespace zirn
