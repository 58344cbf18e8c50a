// GET/DELETE /sources and POST /refresh over real HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ranking/stages.h"
#include "server/management_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::detail_of;
using testing_server::make_chunk;
using testing_server::ManagementTest;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SourcesRoutesTest : public ManagementTest {
 protected:
  // A folder source "shelf" of two files, ingested through the route.
  fs::path ingest_shelf() {
    const fs::path folder = dir_.path() / "shelf";
    write_text(folder / "one.txt", "Basalt columns form as lava cools slowly.");
    write_text(folder / "two.txt", "Obsidian is volcanic glass.");
    auto reply = post("/ingest", Json{{"paths", {folder.string()}}});
    EXPECT_EQ(reply.status, 200) << reply.raw.body;
    return folder;
  }
  std::vector<std::string> source_names() {
    std::vector<std::string> names;
    const Json listed = get("/sources").body["sources"];
    for (const Json& source : listed) names.push_back(source["name"]);
    return names;
  }
};

TEST_F(SourcesRoutesTest, ListsSourcesInManifestOrder) {
  start();
  EXPECT_EQ(get("/sources").body, Json::parse(R"({"sources": [], "total_chunks": 0})"));
  keeper().add_chunks("beta", "file", "/b.txt", {make_chunk("b1", "bee", "/b.txt")});
  keeper().add_chunks("alpha", "directory", "/a", {make_chunk("a1", "ant", "/a/x.txt")});
  keeper().add_chunks("beta", "file", "/b.txt", {make_chunk("b2", "bee two", "/b.txt")});
  Json listed = get("/sources").body["sources"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "beta");
  EXPECT_EQ(listed[1]["name"], "alpha");
  for (const char* key : {"name", "type", "path", "chunks", "files", "ingested_at", "watch"})
    EXPECT_TRUE(listed[1].contains(key)) << key;
  EXPECT_EQ(listed[1]["watch"], true);
}

TEST_F(SourcesRoutesTest, DeleteRemovesOneNamedSourceOrAllWithoutName) {
  start();
  keeper().add_chunks("alpha", "file", "/a.txt", {make_chunk("a1", "ant", "/a.txt")});
  keeper().add_chunks("beta", "file", "/b.txt", {make_chunk("b1", "bee", "/b.txt"), make_chunk("b2", "bo", "/b.txt")});
  keeper().add_chunks("gamma", "file", "/c.txt", {make_chunk("c1", "cat", "/c.txt")});

  auto unknown = del("/sources?name=Alpha");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, Json::parse(R"({"removed": 0, "chunks_removed": 0})"));

  auto one = del("/sources?name=beta");
  EXPECT_EQ(one.body, Json::parse(R"({"removed": 1, "chunks_removed": 2})"));
  EXPECT_EQ(source_names(), (std::vector<std::string>{"alpha", "gamma"}));

  // An empty name is a mistake, not a request to wipe everything.
  auto empty = del("/sources?name=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(source_names(), (std::vector<std::string>{"alpha", "gamma"}));

  auto all = del("/sources");
  EXPECT_EQ(all.body, Json::parse(R"({"removed": 2, "chunks_removed": 2})"));
  EXPECT_TRUE(source_names().empty());
  EXPECT_EQ(keeper().total_chunks(), 0);
}

TEST_F(SourcesRoutesTest, DeleteIsRefusedCrossSite) {
  start();
  keeper().add_chunks("alpha", "file", "/a.txt", {make_chunk("a1", "ant", "/a.txt")});
  auto reply = send("DELETE", "/sources", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(source_names(), (std::vector<std::string>{"alpha"}));
}

TEST_F(SourcesRoutesTest, RefreshRefusesUnknownAndNonFolderSources) {
  start();
  keeper().add_chunks("page", "web", "https://example.org", {make_chunk("w1", "web", "https://example.org")});
  keeper().add_chunks("doc", "file", "/d.txt", {make_chunk("d1", "doc", "/d.txt")});
  auto unknown = post("/refresh?name=nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail_of(unknown), "Source not found: nothing");
  for (const char* name : {"page", "doc"}) {
    auto reply = post(std::string("/refresh?name=") + name);
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(detail_of(reply), "Only directory sources can be refreshed");
  }
  EXPECT_EQ(post("/refresh").status, 422);
}

// A folder an earlier build stored by a relative path is never walked (it
// would be read from wherever the server runs): its refresh says why and
// what to do, and /stats names it, while a folder stored by its absolute
// path is not named.
TEST_F(SourcesRoutesTest, ARelativeFolderIsRefusedWithTheWayOut) {
  start();
  keeper().add_chunks("rel", "directory", "shelf", {make_chunk("r1", "granite", "shelf/one.txt")});
  ingest_shelf();
  write_text(dir_.path() / "shelf" / "three.txt", "Pumice floats.");
  auto reply = post("/refresh?name=rel");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(detail_of(reply),
            "Source 'rel' was stored with the relative path 'shelf' and can't be refreshed: "
            "ingest the folder again by its absolute path");
  EXPECT_EQ(get("/stats").body["relative_path_sources"], Json::parse(R"(["rel"])"));
  EXPECT_EQ(post("/refresh?name=shelf").body["new_files"], 1);
}

TEST_F(SourcesRoutesTest, RefreshPicksUpAnEditedFile) {
  start();
  const fs::path folder = ingest_shelf();
  auto unchanged = post("/refresh?name=shelf");
  EXPECT_EQ(unchanged.body,
            Json::parse(R"({"status": "up_to_date", "changes": {"new": [], "changed": [], "deleted": []}})"));

  write_text(folder / "two.txt", "Pumice floats on water because of trapped gas.");
  fs::last_write_time(folder / "two.txt", fs::last_write_time(folder / "two.txt") + std::chrono::seconds(5));
  auto refreshed = post("/refresh?name=shelf");
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw.body;
  EXPECT_EQ(refreshed.body, Json::parse(R"({"status": "refreshed", "new_files": 0, "changed_files": 1,
      "deleted_files": 0, "chunks_added": 1, "chunks_removed": 1})"));
  EXPECT_FALSE(get("/search?q=pumice").body["results"].empty());
  EXPECT_TRUE(get("/search?q=obsidian").body["results"].empty());
}

// A folder gone from disk was answered "up_to_date" with no change: its
// chunks stay searchable, and the reply and the console say what became of
// the folder (gone, or a file in its place); back again, it refreshes.
TEST_F(SourcesRoutesTest, RefreshOfAVanishedFolderKeepsItsChunksAndSaysSo) {
  start();
  const fs::path folder = ingest_shelf();
  const fs::path aside = dir_.path() / "shelf-aside";
  struct Case {
    std::string label;
    bool file_in_its_place;
    std::string problem;
  };
  const Case cases[] = {
      {"moved away", false, "is missing"},
      {"a file in its place", true, "is no longer a folder"},
  };
  for (const Case& c : cases) {
    fs::rename(folder, aside);
    if (c.file_in_its_place) write_text(folder, "not a folder");
    ::testing::internal::CaptureStdout();
    auto reply = post("/refresh?name=shelf");
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(reply.status, 200) << reply.raw.body;
    const std::string detail = "The folder " + folder.string() + " of source 'shelf' " + c.problem +
                               ": its chunks are kept until it is back or the source is removed";
    EXPECT_EQ(reply.body, Json({{"status", "folder_missing"},
                                {"detail", detail},
                                {"changes", {{"new", Json::array()}, {"changed", Json::array()}, {"deleted", Json::array()}}}}))
        << c.label;
    EXPECT_NE(console.find("[REFRESH] " + detail), std::string::npos) << console;
    EXPECT_EQ(keeper().total_chunks(), 2) << c.label;
    EXPECT_FALSE(get("/search?q=obsidian").body["results"].empty()) << c.label;
    fs::remove_all(folder);
    fs::rename(aside, folder);  // back for the next case
  }
  write_text(folder / "three.txt", "Pumice floats on water.");
  auto back = post("/refresh?name=shelf");
  EXPECT_EQ(back.body["status"], "refreshed") << back.raw.body;
  EXPECT_EQ(back.body["new_files"], 1);
}


// A folder and a file inside it, added as two sources: the folder's refresh
// finds nothing new, and removing the folder leaves the file searchable
// under the other source, which still counts it.
TEST_F(SourcesRoutesTest, AFileInsideAFolderSourceStaysWithItsOwnSource) {
  start();
  const fs::path folder = ingest_shelf();
  auto file = post("/ingest", Json{{"paths", {(folder / "one.txt").string()}}, {"name", "basalt"}});
  ASSERT_EQ(file.status, 200) << file.raw.body;

  EXPECT_EQ(post("/refresh?name=shelf").body,
            Json::parse(R"({"status": "up_to_date", "changes": {"new": [], "changed": [], "deleted": []}})"));
  const Json listed = get("/sources").body["sources"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["chunks"], 2);
  EXPECT_EQ(listed[0]["files"], 2);

  EXPECT_EQ(del("/sources?name=shelf").body, Json::parse(R"({"removed": 1, "chunks_removed": 1})"));
  const Json left = get("/sources").body["sources"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "basalt");
  EXPECT_EQ(left[0]["chunks"], 1);
  EXPECT_FALSE(get("/search?q=basalt").body["results"].empty());
  EXPECT_TRUE(get("/search?q=obsidian").body["results"].empty());
  EXPECT_EQ(keeper().total_chunks(), 1);
}

// `notes` inside `docs`, read last by `docs`: a source filter finds the
// shared file under either name, and the totals count each stored chunk
// once (the header's /stats, the Sources panel's /sources), memories aside;
// once `notes` goes, it finds them under `docs` alone.
TEST_F(SourcesRoutesTest, FiltersAndTotalsSeeEverySourceListingAFile) {
  register_ranking_stages();
  start();
  const fs::path docs = dir_.path() / "docs";
  write_text(docs / "notes" / "birds.txt", "The osprey dives for fish.");
  write_text(docs / "notes" / "more.txt", "An osprey nest on the pylon.");
  write_text(docs / "plan.txt", "Budget for the year.");
  for (const auto& [path, name] : {std::pair{docs / "notes", "notes"}, std::pair{docs, "docs"}}) {
    auto reply = post("/ingest", Json{{"paths", {path.string()}}, {"name", name}});
    ASSERT_EQ(reply.status, 200) << reply.raw.body;
  }
  keeper().store_memory("the osprey returns in spring");

  struct Case {
    const char* query;
    std::size_t hits;
  };
  for (const Case& c : {Case{"type:notes%20osprey", 2}, Case{"type:docs%20osprey", 2}, Case{"type:note%20osprey", 2},
                        Case{"type:plans%20osprey", 0}, Case{"type:docs%20budget", 1}, Case{"type:notes%20budget", 0},
                        Case{"type:agent_memory%20osprey", 1}}) {
    EXPECT_EQ(get(std::string("/search?q=") + c.query).body["results"].size(), c.hits) << c.query;
  }

  const Json listed = get("/sources").body;
  std::int64_t per_source = 0;
  for (const Json& source : listed["sources"]) per_source += source["chunks"].get<std::int64_t>();
  EXPECT_EQ(per_source, 5);  // the two shared files in both sources
  EXPECT_EQ(listed["total_chunks"], 3);
  EXPECT_EQ(get("/stats").body["total_chunks"], 4);  // and the memory's chunk

  // Removing `notes` deletes no row (`docs` holds them): what the filters
  // kept before is not kept from then on.
  ASSERT_EQ(del("/sources?name=notes").body["chunks_removed"], 0);
  EXPECT_EQ(get("/search?q=type:notes%20osprey").body["results"].size(), 0u);
  EXPECT_EQ(get("/search?q=type:docs%20osprey").body["results"].size(), 2u);
}

}  // namespace
}  // namespace zirn
