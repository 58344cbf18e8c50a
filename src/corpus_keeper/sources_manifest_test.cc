// The sources manifest: file format, order, corrupt files, two processes.
#include "corpus_keeper/sources_manifest.h"

#include <gtest/gtest.h>

#include <thread>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;
using testing_keeper::read_text;
using testing_keeper::write_text;
namespace fs = std::filesystem;

// Reduces listed sources to their names in list order, so the tests below compare order directly.
std::vector<std::string> names(const std::vector<SourceEntry>& sources) {
  std::vector<std::string> out;
  for (const SourceEntry& source : sources) out.push_back(source.name);
  return out;
}

TEST_F(KeeperTest, ManifestFileFormat) {
  keeper().add_chunks("caf\xC3\xA9 notes", "directory", "/data/caf\xC3\xA9", {chunk("a:0", "alpha")});
  std::string text = read_text(data_dir() / "sources.json");
  std::string ingested_at = keeper().get_sources()[0].ingested_at;
  EXPECT_EQ(text,
            "{\n"
            "  \"caf\\u00e9 notes\": {\n"
            "    \"type\": \"directory\",\n"
            "    \"path\": \"/data/caf\\u00e9\",\n"
            "    \"chunks\": 1,\n"
            "    \"files\": 1,\n"
            "    \"ingested_at\": \"" + ingested_at + "\",\n"
            "    \"watch\": true\n"
            "  }\n"
            "}");
  // The manifest is readable and writable by its owner only.
  EXPECT_EQ(testing_keeper::file_mode(data_dir() / "sources.json"), 0600u);
  // Reading the file again must turn the escapes back into the original UTF-8 name and path.
  open();
  ASSERT_EQ(keeper().get_sources().size(), 1u);
  EXPECT_EQ(keeper().get_sources()[0].name, "caf\xC3\xA9 notes");
  EXPECT_EQ(keeper().get_sources()[0].path, "/data/caf\xC3\xA9");
}

// Adding a name that is already listed keeps its place and its watch flag while taking the new
// type; only a removal before the add sends it to the end.
TEST_F(KeeperTest, ReAddKeepsPlaceAndWatchRemoveAndAddMovesToEnd) {
  keeper().add_chunks("first", "directory", "/d1", {chunk("f:0", "one")});
  keeper().add_chunks("second", "file", "/f2", {chunk("s:0", "two")});
  keeper().add_chunks("first", "file", "/d1", {chunk("f:0", "one")});
  std::vector<SourceEntry> sources = keeper().get_sources();
  EXPECT_EQ(names(sources), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(sources[0].type, "file");
  EXPECT_TRUE(sources[0].watch);  // carried over from the directory ingest
  keeper().remove_source("first");
  // After removal the name counts as new: it is appended after "second", and as a file source it
  // gets watch false.
  keeper().add_chunks("first", "file", "/d1", {chunk("f:0", "one")});
  sources = keeper().get_sources();
  EXPECT_EQ(names(sources), (std::vector<std::string>{"second", "first"}));
  EXPECT_FALSE(sources[1].watch);
}

// Removing every source leaves the two bytes "{}" on disk; the file is not deleted.
TEST_F(KeeperTest, RemoveAllWritesEmptyObject) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "alpha")});
  keeper().remove_all();
  EXPECT_EQ(read_text(data_dir() / "sources.json"), "{}");
}

// A truncated manifest makes opening print a warning and list no sources, and the next add writes
// a new manifest; the broken bytes survive unchanged in exactly one file whose name starts with
// "sources.json.corrupt-".
TEST_F(KeeperTest, CorruptManifestIsMovedAsideNotReplaced) {
  // The keeper is closed first, so the broken file is what the next open() reads.
  keeper_.reset();
  write_text(data_dir() / "sources.json", "{\"lost\": {\"type\": \"fi");
  ::testing::internal::CaptureStdout();
  open();
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("WARNING"), std::string::npos) << output;
  EXPECT_EQ(keeper().total_sources(), 0);
  keeper().add_chunks("fresh", "file", "/f", {chunk("f:0", "fresh text")});
  EXPECT_EQ(names(keeper().get_sources()), (std::vector<std::string>{"fresh"}));
  // Counting the moved-aside files catches both a lost copy and a duplicate.
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    if (entry.path().filename().string().starts_with("sources.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_text(entry.path()), "{\"lost\": {\"type\": \"fi");
    }
  }
  EXPECT_EQ(aside, 1);
}

// An entry written without "watch" lists as unwatched; the store folder is wiped first, so the
// chunk count comes from the empty store and not from the file's "chunks": 2.
TEST_F(KeeperTest, EntriesWithoutWatchListAsUnwatched) {
  keeper_.reset();
  fs::remove_all(data_dir());  // the store as old as the file
  write_text(data_dir() / "sources.json",
             "{\"old\": {\"type\": \"directory\", \"path\": \"/p\", \"chunks\": 2, \"files\": 1, "
             "\"ingested_at\": \"2024-05-01T09:30:00+00:00\"}}");
  open();
  std::vector<SourceEntry> sources = keeper().get_sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_FALSE(sources[0].watch);
  EXPECT_EQ(sources[0].chunks, 0);  // counted again from the store, which holds none of it
}

// A manifest whose entries aren't sources is moved aside like a corrupt
// file: the keeper still lists its sources (from the stored rows), and
// nothing that lists them fails from then on.
TEST_F(KeeperTest, ManifestsOfOtherShapesAreMovedAside) {
  // This stored row is what later listings rebuild "notes" from.
  keeper().add_chunks("notes", "file", "/n", {chunk("n:0", "kept text")});
  const std::string good = read_text(data_dir() / "sources.json");
  // Three bad shapes: an entry that is no object, one without path and counts, and one with a
  // negative chunk count.
  for (const char* broken : {R"({"x": 5})", R"({"bad": {"type": "file"}})",
                             R"({"n": {"type": "file", "path": "/n", "chunks": -1, "files": 1, "ingested_at": "t"}})"}) {
    keeper_.reset();
    write_text(data_dir() / "sources.json", broken);
    ::testing::internal::CaptureStdout();
    open();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("is not a valid sources manifest; moved aside"), std::string::npos) << broken;
    EXPECT_EQ(names(keeper().get_sources()), std::vector<std::string>{"notes"}) << broken;
  }
}

// problem_of gives nullopt for a valid manifest and otherwise one message about the first fault;
// value_or("") maps valid to "" so one table holds both. An extra "watch" key and a chunk count of
// 0 are fine; "3", -1, 1.5 and null are not counts, and a number for "type" reads as missing text.
TEST(SourcesManifestRules, ProblemOfEachShape) {
  const Json entry = Json{{"type", "file"}, {"path", "/a"}, {"chunks", 3}, {"files", 1}, {"ingested_at", "t"}};
  // Replaces one key of the valid entry and wraps the result as the single source "a".
  auto with = [&](const char* key, const Json& value) {
    Json changed = entry;
    changed[key] = value;
    return Json{{"a", changed}};
  };
  // Drops one key of the valid entry, again as source "a".
  auto without = [&](const char* key) {
    Json changed = entry;
    changed.erase(key);
    return Json{{"a", changed}};
  };
  struct Case {
    Json entries;
    std::string want;  // "" = a manifest
  };
  const Case cases[] = {
      {Json::object(), ""},
      {Json{{"a", entry}}, ""},
      {with("watch", true), ""},
      {with("chunks", 0), ""},
      {Json::array(), "it is not a JSON object"},
      {Json{{"x", 5}}, "the source 'x' is not an object"},
      {without("path"), "the source 'a' has no text 'path'"},
      {with("type", 1), "the source 'a' has no text 'type'"},
      {without("ingested_at"), "the source 'a' has no text 'ingested_at'"},
      {with("chunks", "3"), "the source 'a' has no count 'chunks'"},
      {with("chunks", -1), "the source 'a' has no count 'chunks'"},
      {with("files", 1.5), "the source 'a' has no count 'files'"},
      {with("files", nullptr), "the source 'a' has no count 'files'"},
  };
  for (const Case& c : cases) {
    // dumps prints the failing input next to the mismatch.
    EXPECT_EQ(SourcesManifest::problem_of(c.entries).value_or(""), c.want) << dumps(c.entries);
  }
}

// Two keepers on one folder share one manifest file: each listing shows what the other has added
// or removed, and a third keeper opened afterwards reads the same result from disk.
TEST_F(KeeperTest, TwoKeepersOnOneFolderKeepEachOthersSources) {
  CorpusKeeper other(data_dir().string());
  keeper().add_chunks("from-server", "file", "/s", {chunk("s:0", "server text")});
  EXPECT_EQ(names(other.get_sources()), (std::vector<std::string>{"from-server"}));
  other.add_chunks("from-bridge", "file", "/b", {chunk("b:0", "bridge text")});
  EXPECT_EQ(names(keeper().get_sources()), (std::vector<std::string>{"from-server", "from-bridge"}));
  keeper().remove_source("from-bridge");
  EXPECT_EQ(names(other.get_sources()), (std::vector<std::string>{"from-server"}));
  CorpusKeeper third(data_dir().string());
  EXPECT_EQ(names(third.get_sources()), (std::vector<std::string>{"from-server"}));
}

// Four threads, each with its own SourcesManifest on one file, act as separate processes; each
// update adds a distinct name, so all 4 × 25 = 100 entries must be in the final file, which holds
// only if every update starts from what the others wrote.
TEST(SourcesManifestConcurrency, ParallelWritersLoseNothing) {
  TempDir dir;
  fs::path file = dir.path() / "sources.json";
  constexpr int WRITERS = 4;
  constexpr int PER_WRITER = 25;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < WRITERS; ++writer) {
    threads.emplace_back([&, writer] {
      SourcesManifest manifest(file);  // one manifest per "process"
      manifest.load();
      for (int i = 0; i < PER_WRITER; ++i) {
        std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
        // The callback changes the entries in place; the name is unique per thread and per round.
        manifest.update([&](Json& entries) {
          entries[name] = Json{{"type", "file"}, {"path", "/" + name}, {"chunks", 1}, {"files", 1}, {"ingested_at", "t"}};
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The final file must parse as JSON, with no half-written content left by a writer.
  std::optional<Json> parsed = parse_json(read_text(file));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), static_cast<std::size_t>(WRITERS * PER_WRITER));
}

}  // namespace
}  // namespace zirn
