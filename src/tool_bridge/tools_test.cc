// The tools over a real data folder: search, explain, question, ingest,
// sources, authority, weights, memories, statistics and resources.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "common/clock.h"

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "llm/answer_forge.h"
#include "support/fake_llm_backend.h"
#include "support/test_env.h"
#include "support/wall_clock.h"
#include "tool_bridge/bridge_test_util.h"
#include "tool_bridge/tool_registry.h"
#include "tool_bridge/tools.h"

namespace zirn {
namespace {

using testing_bridge::BridgeTest;
using testing_bridge::write_text;
namespace fs = std::filesystem;

// The message of the ToolError `call` throws ("" when it throws none).
template <typename Call>
std::string tool_error_of(Call call) {
  // Only ToolError is caught; any other exception escapes and fails the test, which is how the
  // tests tell the tools' own errors from failures passed through.
  try {
    call();
  } catch (const ToolError& error) {
    return error.what();
  }
  // An empty string stands for no error, so a test expecting success compares with "".
  return "";
}

// Each blank spelling (empty, spaces, tab and newline) is refused by every tool that takes text,
// each with its own message, before any search or store runs.
TEST_F(BridgeTest, BlankTextIsRefusedBeforeAnythingElse) {
  const std::string blank_texts[] = {"", "   ", "\t\n"};
  for (const std::string& text : blank_texts) {
    EXPECT_EQ(tool_error_of([&] { tool_search(bridge_, text, 20); }), "Query cannot be empty");
    EXPECT_EQ(tool_error_of([&] { tool_search_explain(bridge_, text, 20); }), "Query cannot be empty");
    EXPECT_EQ(tool_error_of([&] { tool_query(bridge_, text, 20); }), "Query cannot be empty");
    EXPECT_EQ(tool_error_of([&] { tool_recall_memory(bridge_, text, 5, std::nullopt); }), "Query cannot be empty");
    EXPECT_EQ(tool_error_of([&] { tool_store_memory(bridge_, text, std::nullopt, std::nullopt); }),
              "Memory text cannot be empty");
    EXPECT_EQ(tool_error_of([&] { tool_set_working_memory(bridge_, text, "v", std::nullopt); }), "Key cannot be empty");
    EXPECT_EQ(tool_error_of([&] { tool_get_working_memory(bridge_, text, std::nullopt); }), "Key cannot be empty");
  }
}

TEST_F(BridgeTest, AnEmptyCorpusAnswersEmptyResults) {
  EXPECT_EQ(tool_search(bridge_, "otters", 20), Json::array());
  // The query is echoed as given, surrounding spaces included; the blank check does not change
  // what is reported.
  Json explained = tool_search_explain(bridge_, " otters ", 20);
  EXPECT_EQ(explained["query"], " otters ");
  EXPECT_EQ(explained["results"], Json::array());
  // With no weights stored, explain still reports all eight built-in weights.
  EXPECT_EQ(explained["weights"].size(), 8u);
  // With no hits, confidence is "NONE" and answer is null; question_confidence's HIGH and MEDIUM
  // apply only when there are hits.
  EXPECT_EQ(tool_query(bridge_, "otters", 20), Json::parse(R"({"results": [], "answer": null, "confidence": "NONE"})"));
  EXPECT_EQ(tool_list_sources(bridge_), Json::array());
  // The empty source list becomes exactly "[]", with no line breaks inside.
  EXPECT_EQ(resource_sources(bridge_), "[]");
  Json stats = tool_get_stats(bridge_);
  EXPECT_EQ(stats["total_chunks"], 0);
  EXPECT_EQ(stats["total_sources"], 0);
  EXPECT_EQ(stats["total_memories"], 0);
  EXPECT_EQ(stats["indexed"], false);
  EXPECT_EQ(stats["pipeline"], Json::parse(R"({"wave": {"indexed": false}, "spatial": {"indexed": false},
                                                "wormhole": {"indexed": false}})"));
  // rfind with position 0 is a starts-with test: the text is indented by two spaces and opens with
  // total_chunks.
  EXPECT_EQ(resource_stats(bridge_).rfind("{\n  \"total_chunks\": 0,\n", 0), 0u) << resource_stats(bridge_);
}

// A top_k below 1 is refused, not answered with an empty list an agent
// would take for "no matches"; 1 still gives the best hit.
TEST_F(BridgeTest, TopKBelowOneIsRefused) {
  // The fixture library is ingested so that a top_k of 1 has a hit to return.
  tool_ingest(bridge_, {library().string()}, std::nullopt);
  for (const std::int64_t top_k : {0, -3}) {
    // The message echoes the value given, for example "top_k must be at least 1 (got -3)".
    const std::string want = "top_k must be at least 1 (got " + std::to_string(top_k) + ")";
    EXPECT_EQ(tool_error_of([&] { tool_search(bridge_, "narwhal tusk", top_k); }), want);
    EXPECT_EQ(tool_error_of([&] { tool_search_explain(bridge_, "narwhal tusk", top_k); }), want);
    EXPECT_EQ(tool_error_of([&] { tool_query(bridge_, "narwhal tusk", top_k); }), want);
  }
  EXPECT_EQ(tool_search(bridge_, "narwhal tusk", 1).size(), 1u);
  EXPECT_EQ(tool_query(bridge_, "narwhal tusk", 1)["results"].size(), 1u);
  EXPECT_EQ(tool_search_explain(bridge_, "narwhal tusk", 1)["results"].size(), 1u);
}

TEST_F(BridgeTest, IngestedFolderIsListedSearchableAndDeletable) {
  const fs::path folder = library();
  // The trailing "/" is dropped when the path is stored, as the path check on sources[0] shows.
  Json added = tool_ingest(bridge_, {folder.string() + "/"}, std::nullopt);
  EXPECT_EQ(added["sources_added"], 1);
  // The library fixture holds two notes, one of them in a sub folder.
  EXPECT_EQ(added["files"], 2);
  // index_time_ms is a float even when its value is whole.
  EXPECT_TRUE(added["index_time_ms"].is_number_float());

  Json sources = tool_list_sources(bridge_);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["name"], "library");
  EXPECT_EQ(sources[0]["type"], "directory");
  EXPECT_EQ(sources[0]["path"], folder.string());  // one spelling, with or without the "/"
  EXPECT_FALSE(sources[0].contains("watch"));
  // The tool stores the chunks as the chunker made them: no modification times.
  Statement mtimes = bridge_.keeper().database().prepare("SELECT COUNT(*) FROM chunks WHERE file_mtime IS NOT NULL");
  ASSERT_TRUE(mtimes.step());
  EXPECT_EQ(mtimes.column_int(0), 0);

  Json hits = tool_search(bridge_, "narwhal tusk", 20);
  ASSERT_FALSE(hits.empty());
  // A hit's source is the full path of the file it came from, not the source's name.
  EXPECT_EQ(hits[0]["source"], (folder / "sub" / "narwhals.md").string());
  EXPECT_NE(hits[0]["text"].get<std::string>().find("narwhal tusk"), std::string::npos);
  // The first four keys of a hit, in iteration order, must be title, text, score and source.
  EXPECT_EQ(std::vector<std::string>({"title", "text", "score", "source"}),
            (std::vector<std::string>{hits[0].begin().key(), std::next(hits[0].begin()).key(),
                                      std::next(hits[0].begin(), 2).key(), std::next(hits[0].begin(), 3).key()}));

  Json removed = tool_delete_source(bridge_, "library");
  // The delete reports one source removed and the same chunk count that the ingest reported as
  // added.
  EXPECT_EQ(removed, (Json{{"removed", 1}, {"chunks_removed", added["chunks"]}}));
  // Once a source is gone, deleting it again is an error naming it.
  EXPECT_EQ(tool_error_of([&] { tool_delete_source(bridge_, "library"); }), "Source not found: library");
  EXPECT_EQ(tool_list_sources(bridge_), Json::array());
  EXPECT_EQ(tool_search(bridge_, "narwhal", 20), Json::array());
}

TEST_F(BridgeTest, SnippetsAreCutByCodePointsAndMissingRowsStayHits) {
  const fs::path file = dir_.path() / "long.txt";
  std::string text = "zebrafish ";
  while (text.size() < 4000) text += "é";  // two bytes each
  write_text(file, text);
  tool_ingest(bridge_, {file.string()}, "long");
  Json hits = tool_search(bridge_, "zebrafish", 20);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(code_point_count(hits[0]["text"].get<std::string>()), SEARCH_TEXT_CHARS);
  Json explained = tool_search_explain(bridge_, "zebrafish", 20)["results"];
  ASSERT_EQ(explained.size(), 1u);
  EXPECT_EQ(code_point_count(explained[0]["text"].get<std::string>()), EXPLAIN_TEXT_CHARS);
  EXPECT_TRUE(explained[0]["signals"].contains("base_score"));

  // The row goes behind the index's back: the hit stays, without text.
  bridge_.keeper().run_write([](Database& db) { db.exec("DELETE FROM chunks"); });
  hits = tool_search(bridge_, "zebrafish", 20);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["text"], "");
  EXPECT_EQ(hits[0]["source"], "");
}

TEST_F(BridgeTest, ExplainUsesAndReportsTheSavedWeights) {
  tool_ingest(bridge_, {library().string()}, std::nullopt);
  struct Case {
    std::optional<std::string> stored;
    bool defaults_reported;
  };
  // Nothing stored, an empty string and unparseable text each fall back to the eight defaults; a
  // valid object is reported as stored, even with a single key.
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"{broken", true}, {R"({"title": 3.5})", false}};
  for (const Case& c : cases) {
    // The stored value carries over from one case to the next, so the first case, which stores
    // nothing, must stay first.
    if (c.stored) bridge_.keeper().set_project_config("fine_score_weights", *c.stored);
    Json weights = tool_search_explain(bridge_, "otters", 5)["weights"];
    if (c.defaults_reported) {
      EXPECT_EQ(weights.size(), 8u) << c.stored.value_or("<none>");
    } else {
      EXPECT_EQ(weights, (Json{{"title", 3.5}}));
    }
  }
}

TEST_F(BridgeTest, WeightsAreCheckedInOrderAndStoredWhole) {
  EXPECT_EQ(tool_get_weights(bridge_)["is_default"], true);
  // The weight is given as the text "0.8" and stored as the number 0.8.
  Json set = tool_set_weights(bridge_, Json{{"phrase", "0.8"}});
  EXPECT_EQ(set["status"], "ok");
  EXPECT_EQ(set["weights"]["phrase"], 0.8);
  // true is taken as 1.0, and phrase goes back to its built-in value: each call stores the
  // defaults plus the keys given, not the previously stored set with changes.
  set = tool_set_weights(bridge_, Json{{"title", true}});
  EXPECT_EQ(set["weights"]["title"], 1.0);
  EXPECT_EQ(set["weights"]["phrase"], engine::get_default_weights().phrase);  // back to built-in
  // The stored config text is exactly the dumped form of the reported weights.
  EXPECT_EQ(*bridge_.keeper().get_project_config("fine_score_weights"), dumps(set["weights"]));
  Json got = tool_get_weights(bridge_);
  EXPECT_EQ(got["is_default"], false);
  EXPECT_EQ(got["weights"], set["weights"]);

  struct Case {
    Json weights;
    std::string message;
  };
  // The valid names are listed in alphabetical order inside the message.
  const std::string valid = "['absence_penalty', 'all_present', 'compound', 'density', 'filename_exact', "
                            "'filename_sub', 'phrase', 'title']";
  // Keys are checked in the object's order, so bogus before phrase gives the unknown-name error
  // and phrase before bogus gives the range error. Null, non-numeric text and non-finite values,
  // whether given as text or as a double, all give "must be a number".
  const Case cases[] = {
      {Json::parse(R"({"bogus": 1, "phrase": -1})"), "Unknown weight: bogus. Valid: " + valid},
      {Json::parse(R"({"phrase": -1, "bogus": 1})"), "Weight 'phrase' must be >= 0"},
      {Json::parse(R"({"phrase": -0.1})"), "Weight 'phrase' must be >= 0"},
      {Json::parse(R"({"phrase": null})"), "Weight 'phrase' must be a number"},
      {Json::parse(R"({"phrase": "lots"})"), "Weight 'phrase' must be a number"},
      {Json::parse(R"({"phrase": "nan"})"), "Weight 'phrase' must be a number"},
      {Json::parse(R"({"phrase": "inf"})"), "Weight 'phrase' must be a number"},
      {Json{{"phrase", std::numeric_limits<double>::infinity()}}, "Weight 'phrase' must be a number"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_error_of([&] { tool_set_weights(bridge_, c.weights); }), c.message);
  // None of the failed calls stored anything; the weights are still those from the last successful
  // set.
  EXPECT_EQ(tool_get_weights(bridge_)["weights"], set["weights"]);  // nothing stored by a failed call

  // An empty object stores all eight built-in weights, yet is_default becomes false because a
  // value is now stored; only an empty stored string counts as default.
  EXPECT_EQ(tool_set_weights(bridge_, Json::object())["weights"].size(), 8u);
  EXPECT_EQ(tool_get_weights(bridge_)["is_default"], false);
  bridge_.keeper().set_project_config("fine_score_weights", "");  // the server's reset
  EXPECT_EQ(tool_get_weights(bridge_)["is_default"], true);
}

TEST(IngestPaths, KindsAndNamesFollowTheToolsRules) {
  TempDir dir("zirn-kinds-");
  write_text(dir.path() / "a.txt", "x");
  fs::create_directories(dir.path() / "folder");
  struct Case {
    std::string path;
    std::optional<std::string> kind;
  };
  // An existing folder or file is "directory" or "file"; an https URL ending in ".git", or a path
  // on the repository host shown, is "git"; any other http or https URL is "web". An uppercase
  // scheme, an scp-style address, a file URL, a "~" path and an empty string have no kind.
  const Case cases[] = {
      {(dir.path() / "folder").string(), "directory"},
      {(dir.path() / "a.txt").string(), "file"},
      {"https://example.org/team/tool.git", "git"},
      {"https://github.com/owner/repo", "git"},
      {"http://github.com/owner", "git"},
      {"https://example.org/page", "web"},
      {"HTTPS://example.org/page", std::nullopt},
      {"git@example.org:team/tool.git", std::nullopt},
      {"file:///srv/tool.git", std::nullopt},
      {"~/notes", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ingest_path_kind(c.path), c.kind) << c.path;

  struct Name {
    std::string path;
    std::optional<std::string> name;
    std::string want;
  };
  // Trailing separators are stripped and the last "/"-separated part is kept, so "C:\\data\\"
  // gives "C:\\data"; "/" leaves nothing and gives "unnamed"; an empty name counts as no name.
  const Name names[] = {
      {"/data/reports/", std::nullopt, "reports"}, {"C:\\data\\", std::nullopt, "C:\\data"},
      {"https://example.org/team/tool.git", std::nullopt, "tool.git"}, {"/", std::nullopt, "unnamed"},
      {"/data/x", "", "x"}, {"/data/x", "Reports", "Reports"},
  };
  for (const Name& n : names) EXPECT_EQ(ingest_source_name(n.path, n.name), n.want) << n.path;
}

TEST_F(BridgeTest, IngestReportsEachKindOfFailureAndKeepsEarlierPaths) {
  const fs::path folder = library();
  const std::string missing = (dir_.path() / "nope").string();
  // The folder is added before the missing path fails, and that earlier add is kept.
  EXPECT_EQ(tool_error_of([&] { tool_ingest(bridge_, {folder.string(), missing}, std::nullopt); }),
            "Path not found or unsupported: " + missing);
  EXPECT_EQ(tool_list_sources(bridge_).size(), 1u);  // the folder stayed

  // Port 1 on the loopback address is used as an unreachable web path; only the message prefix
  // "Failed to ingest <path>: " is fixed.
  const std::string gone = "http://127.0.0.1:1/gone/";
  EXPECT_EQ(tool_error_of([&] { tool_ingest(bridge_, {gone}, std::nullopt); }).rfind("Failed to ingest " + gone + ": ", 0),
            0u);
  // The store's own failure passes unwrapped.
  const std::string reserved = tool_error_of([&] { tool_ingest(bridge_, {folder.string()}, "agent_memory"); });
  EXPECT_NE(reserved.find("reserved"), std::string::npos) << reserved;

  const fs::path blank = dir_.path() / "blank.unknownsuffix";
  // A file of binary bytes with an unknown suffix still counts as one added source, but with no
  // chunks, no files and a time of 0.0.
  write_text(blank, std::string("\x00\x01", 2));
  EXPECT_EQ(tool_ingest(bridge_, {blank.string()}, std::nullopt),
            Json::parse(R"({"sources_added": 1, "chunks": 0, "files": 0, "index_time_ms": 0.0})"));
  // An empty path list adds nothing and reports zeros in every field.
  EXPECT_EQ(tool_ingest(bridge_, {}, std::nullopt),
            Json::parse(R"({"sources_added": 0, "chunks": 0, "files": 0, "index_time_ms": 0.0})"));
  EXPECT_EQ(tool_list_sources(bridge_).size(), 1u);
}

// A relative path that exists is refused like a missing one, before
// anything is read; spellings of one folder make one source.
TEST_F(BridgeTest, IngestTakesAbsolutePathsInTheirOneSpelling) {
  const fs::path folder = library();
  // The relative spelling is checked to name an existing folder, so the refusal below is about the
  // path being relative, not about it being missing.
  const std::string relative = fs::relative(folder, fs::current_path()).string();
  ASSERT_TRUE(fs::is_directory(relative)) << relative;
  EXPECT_EQ(tool_error_of([&] { tool_ingest(bridge_, {relative}, std::nullopt); }),
            "Path is not absolute: " + relative + " (a relative path: give the absolute path)");
  EXPECT_EQ(tool_list_sources(bridge_), Json::array());

  // "//", "/." and the plain spelling all give one source with one stored path, and the total
  // chunk count equals that source's count, so ingesting again replaces its chunks instead of
  // adding to them.
  for (const std::string& spelling : {folder.string() + "//", folder.string() + "/.", folder.string()}) {
    tool_ingest(bridge_, {spelling}, std::nullopt);
    const Json sources = tool_list_sources(bridge_);
    ASSERT_EQ(sources.size(), 1u) << spelling;
    EXPECT_EQ(sources[0]["name"], "library") << spelling;
    EXPECT_EQ(sources[0]["path"], folder.string()) << spelling;
    EXPECT_EQ(bridge_.keeper().total_chunks(), sources[0]["chunks"].get<std::int64_t>()) << spelling;
  }
}

// The bridge's own data folder holds its databases and key file: no
// spelling of a path into it is ingested, and a folder holding it is read
// without it.
TEST_F(BridgeTest, TheDataFolderIsNeverIngested) {
  const fs::path folder = library();
  // The first tool call initialises the bridge, which creates the data folder.
  tool_list_sources(bridge_);  // opens the data folder
  write_text(data_ / "mcp.log", "the key is wagtailsecret");
  // The link from inside the library points into the data folder, so a path through it is refused,
  // and the library scan later meets it too.
  fs::create_symlink(data_ / "mcp.log", folder / "log.txt");
  // The data folder with and without a trailing "/", files inside it, a path reaching it through
  // "..", and the link from the library are all refused.
  const std::string paths[] = {data_.string(), data_.string() + "/", (data_ / "mcp.log").string(),
                               (data_ / "corpus.db").string(), (folder / ".." / "data" / "mcp.log").string(),
                               (folder / "log.txt").string()};
  for (const std::string& path : paths) {
    EXPECT_EQ(tool_error_of([&] { tool_ingest(bridge_, {path}, std::nullopt); }),
              "Path is in a data folder of ZIRN, which is never ingested: " + path);
  }
  EXPECT_EQ(tool_list_sources(bridge_), Json::array());
  // The parent folder holds both the library and the data folder; only the library's two notes are
  // read, so neither the data folder nor the link is.
  Json added = tool_ingest(bridge_, {dir_.path().string()}, "everything");
  EXPECT_EQ(added["files"], 2);  // the library's two notes
  // The marker text written to the log inside the data folder must never become searchable.
  EXPECT_EQ(tool_search(bridge_, "wagtailsecret", 20), Json::array());
}

TEST_F(BridgeTest, OneNameForSeveralPathsSumsTheAddsUnderOneSource) {
  write_text(dir_.path() / "a.txt", "Alpha paragraph about quokkas.");
  write_text(dir_.path() / "b.txt", "Beta paragraph about pangolins.");
  Json added = tool_ingest(bridge_, {(dir_.path() / "a.txt").string(), (dir_.path() / "b.txt").string()}, "pair");
  // sources_added counts each path's add, yet the listing shows one source "pair" whose file count
  // is that of the last add only.
  EXPECT_EQ(added["sources_added"], 2);
  EXPECT_EQ(added["files"], 2);
  Json sources = tool_list_sources(bridge_);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["name"], "pair");
  EXPECT_EQ(sources[0]["files"], 1);  // the last add's counts
}

TEST_F(BridgeTest, AuthorityIsStoredAndSummarised) {
  // With nothing set, the summary is an empty object.
  EXPECT_EQ(tool_get_authority_summary(bridge_), Json::object());
  EXPECT_EQ(tool_set_source_authority(bridge_, "sow.pdf", 1.25, "authoritative"),
            Json::parse(R"({"source_file": "sow.pdf", "weight": 1.25, "category": "authoritative"})"));
  tool_set_source_authority(bridge_, "/docs/template.docx", 0.0, "reference");
  // Setting the same source_file again replaces its entry, so the authoritative category stays at
  // one file, now with weight 2.0.
  tool_set_source_authority(bridge_, "sow.pdf", 2.0, "authoritative");  // replaces
  Json summary = tool_get_authority_summary(bridge_);
  EXPECT_EQ(summary["authoritative"], Json::parse(R"({"count": 1, "weight": 2.0, "examples": ["sow.pdf"]})"));
  // Examples show only the file name, without its folders.
  EXPECT_EQ(summary["reference"]["examples"], Json::array({"template.docx"}));
  EXPECT_EQ(tool_error_of([&] { tool_set_source_authority(bridge_, "", 1.0, "custom"); }), "source_file is required");
}

TEST_F(BridgeTest, MemoriesAreStoredRecalledAndCounted) {
  // The two leading spaces are kept, and the echo is cut to the first 100 characters.
  const std::string long_text = "  The client's budget is fifty thousand " + std::string(100, 'x');
  Json stored = tool_store_memory(bridge_, long_text, std::vector<std::string>{"budget"}, std::nullopt);
  EXPECT_EQ(stored["memory_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(stored["stored"], long_text.substr(0, 100));
  EXPECT_EQ(stored["supersedes"], nullptr);
  // Case and spacing don't change the memory.
  Json again = tool_store_memory(bridge_, "the CLIENT'S budget   is fifty thousand " + std::string(100, 'x'), std::nullopt,
                                 std::nullopt);
  EXPECT_EQ(again["memory_id"], stored["memory_id"]);

  Json hits = tool_recall_memory(bridge_, "budget", 5, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["memory_id"], stored["memory_id"]);
  EXPECT_TRUE(hits[0].contains("score"));
  // A tag filter that matches no memory gives an empty list.
  EXPECT_EQ(tool_recall_memory(bridge_, "volcano", 5, std::vector<std::string>{"nothing"}), Json::array());
  EXPECT_EQ(tool_get_stats(bridge_)["total_memories"], 1);
  // A stored memory is also found by the document search.
  EXPECT_FALSE(tool_search(bridge_, "budget", 5).empty());  // mirrored as a searchable chunk
}

TEST_F(BridgeTest, WorkingMemoryKeysAndSessions) {
  // Both no session and an empty session are stored and reported as "default".
  for (const std::optional<std::string>& session : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(tool_set_working_memory(bridge_, "task", "step 2 of 5", session),
              Json::parse(R"({"key": "task", "stored": "step 2 of 5", "session_id": "default"})"));
  }
  EXPECT_EQ(tool_get_working_memory(bridge_, "task", std::nullopt)["value"], "step 2 of 5");
  // Keys are not trimmed, so " task " finds no value and gives null.
  EXPECT_EQ(tool_get_working_memory(bridge_, " task ", std::nullopt)["value"], nullptr);  // keys are exact
  EXPECT_EQ(tool_get_working_memory(bridge_, "task", "other"),
            Json::parse(R"({"key": "task", "value": null, "session_id": "other"})"));
  tool_set_working_memory(bridge_, "empty", "", "s1");
  EXPECT_EQ(tool_get_working_memory(bridge_, "empty", "s1")["value"], "");
  // The value is kept in project config under "wm:<session>:<key>"; an empty value stays an empty
  // string, while a key never set reads as null.
  EXPECT_EQ(bridge_.keeper().get_project_config("wm:s1:empty"), "");
}

TEST_F(BridgeTest, NonAsciiSourceNamesAreEscapedInTheResource) {
  const fs::path file = dir_.path() / "ñotes.txt";
  write_text(file, "Axolotls regrow limbs.");
  tool_ingest(bridge_, {file.string()}, std::nullopt);
  const std::string text = resource_sources(bridge_);
  EXPECT_NE(text.find("\"name\": \"\\u00f1otes.txt\""), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[\n  {\n    \"name\"", 0), 0u) << text;
  // The resource text ends right after the closing bracket, with no newline.
  EXPECT_NE(text.back(), '\n');
}

// ---- the question tool ----------------------------------------------------------

class QuestionToolTest : public BridgeTest {
 protected:
  std::shared_ptr<testing::ScriptedBackend> llm_ = std::make_shared<testing::ScriptedBackend>("local");

  void SetUp() override {
    // Every question test starts with the library ingested, so searches have hits, and with the
    // scripted backend set as the LLM.
    tool_ingest(bridge_, {library().string()}, std::nullopt);
    bridge_.forge()->configure_with_backend_for_testing(llm_, "local");
  }
};

TEST_F(QuestionToolTest, AsksTheLlmOnceWithNumberedBlocks) {
  llm_->reply_in_order({"Otters hold hands [1]."});
  Json reply = tool_query(bridge_, "Why do otters hold hands?", 20);
  EXPECT_EQ(reply["answer"], "Otters hold hands [1].");
  ASSERT_EQ(llm_->call_count(), 1u);
  const testing::ScriptedCall call = llm_->calls()[0];
  EXPECT_EQ(call.system, QUESTION_SYSTEM);
  // The prompt must equal the helpers applied to the returned results, keeping up to 20 blocks.
  EXPECT_EQ(call.prompt, question_prompt("Why do otters hold hands?", question_context(reply["results"], 20)));
  EXPECT_EQ(call.prompt.rfind("Question: Why do otters hold hands?\n\nContext:\n[1] ", 0), 0u) << call.prompt;
  const std::string tail = "\n\nAnswer the question using ONLY the context above. Cite sources with [N] markers.";
  EXPECT_EQ(call.prompt.substr(call.prompt.size() - tail.size()), tail);
}

TEST(QuestionContext, LabelsNumbersAndSeparators) {
  Json hits = Json::parse(R"([{"title": "T1", "text": "one", "source": "/a"},
                              {"title": "", "text": "two", "source": "/b"},
                              {"title": "", "text": "three", "source": ""}])");
  // An empty title falls back to the source, and when both are empty the label is empty, giving
  // "[3] :".
  EXPECT_EQ(question_context(hits, 3), "[1] T1:\none\n\n[2] /b:\ntwo\n\n[3] :\nthree");
  EXPECT_EQ(question_context(hits, 1), "[1] T1:\none");
}

TEST_F(QuestionToolTest, AFailingLlmCostsOnlyTheAnswer) {
  // A backend that throws leaves answer null, while the search results are still returned.
  llm_->set_responder([](const testing::ScriptedCall&, std::size_t) -> testing::ScriptedReply {
    throw std::runtime_error("connection reset");
  });
  Json reply = tool_query(bridge_, "narwhal tusk", 20);
  EXPECT_EQ(reply["answer"], nullptr);
  EXPECT_FALSE(reply["results"].empty());
  // A failure reported as text is the answer.
  llm_->set_responder([](const testing::ScriptedCall&, std::size_t) { return testing::ScriptedReply{"down", true}; });
  EXPECT_EQ(tool_query(bridge_, "narwhal tusk", 20)["answer"], "Error: down");
}

TEST_F(QuestionToolTest, AModelWindowDropsTheLowestRankedBlocks) {
  for (int idx = 0; idx < 8; ++idx) {
    // Eight notes of over 1500 characters each give eight hits, each cut to a 1000-character
    // snippet.
    write_text(dir_.path() / "many" / ("note" + std::to_string(idx) + ".txt"),
               "Walrus facts number " + std::to_string(idx) + ". " + std::string(1500, 'w'));
  }
  tool_ingest(bridge_, {(dir_.path() / "many").string()}, std::nullopt);
  // A 1200-token window with 512 tokens kept back leaves 688 tokens for the prompt and system
  // text.
  llm_->set_window(1200, 512);  // room for about two blocks of 1,000 characters
  Json reply = tool_query(bridge_, "walrus facts", 20);
  ASSERT_GE(reply["results"].size(), 8u);
  const testing::ScriptedCall call = llm_->calls().back();
  // The request must fit in 1200 - 512 = 688 tokens.
  EXPECT_LE(llm_->count_request_tokens(call.prompt, call.system), 1200 - 512);
  EXPECT_NE(call.prompt.find("[1] "), std::string::npos);
  EXPECT_EQ(call.prompt.find("[8] "), std::string::npos);
  // Exactly the two best-ranked blocks are kept; [3] to [8] are dropped.
  EXPECT_EQ(call.prompt, question_prompt("walrus facts", question_context(reply["results"], 2)));
}

TEST(QuestionConfidence, NeedsThreeHitsAndATopScoreAboveFive) {
  struct Case {
    std::size_t hits;
    double top;
    std::string want;
  };
  // Two hits are too few; a top score of exactly 5.0 is not above 5; 5.00004 counts because the
  // score is not rounded; NaN fails the comparison and gives MEDIUM.
  const Case cases[] = {{2, 9.0, "MEDIUM"}, {3, 5.0, "MEDIUM"}, {3, 5.00004, "HIGH"}, {20, 4.9, "MEDIUM"},
                        {3, std::nan(""), "MEDIUM"}};
  for (const Case& c : cases) EXPECT_EQ(question_confidence(c.hits, c.top), c.want) << c.hits << " " << c.top;
}

// ---- initialisation -----------------------------------------------------------

TEST(BridgeInit, AFailedInitialisationLeavesNothingAndIsRetried) {
  TempDir dir("zirn-bridge-init-");
  const fs::path blocked = dir.path() / "data";
  // A plain file where the data folder should be makes initialisation fail.
  write_text(blocked, "a file where the folder should be");
  BridgeServices bridge(testing_bridge::quick_config(blocked));
  EXPECT_ANY_THROW(bridge.ensure_init());
  EXPECT_FALSE(bridge.initialized());
  // A tool call tries the initialisation again and fails again.
  EXPECT_ANY_THROW(tool_list_sources(bridge));
  fs::remove(blocked);
  // Once the file is gone, the next tool call's initialisation succeeds.
  EXPECT_EQ(tool_list_sources(bridge), Json::array());
  EXPECT_TRUE(bridge.initialized());
  CorpusKeeper* first = &bridge.keeper();
  bridge.ensure_init();
  // Calling ensure_init again keeps the same keeper object.
  EXPECT_EQ(&bridge.keeper(), first);  // once made, never made again
}

TEST(BridgeInit, SavedSettingsChooseTheLlmAndBadOnesLeaveItUnconfigured) {
  struct Case {
    std::string label;
    Json settings;
    bool configured;
  };
  const Case cases[] = {
      {"ollama", Json::parse(R"({"provider": "ollama", "model": "m", "base_url": "http://127.0.0.1:1",
                                 "api_key": null, "temperature": null})"), true},
      {"no provider", Json::parse(R"({"provider": "", "model": "m"})"), false},
      {"unknown provider", Json::parse(R"({"provider": "telepathy"})"), false},
  };
  for (const Case& c : cases) {
    TempDir dir("zirn-bridge-llm-");
    {
      // The keeper is closed at the end of this block, before the bridge opens the same folder.
      CorpusKeeper keeper((dir.path() / "data").string());
      keeper.set_llm_config(c.settings);
    }
    BridgeServices bridge(testing_bridge::quick_config(dir.path() / "data"));
    bridge.ensure_init();
    // The forge exists even when the saved settings leave the LLM unconfigured.
    ASSERT_NE(bridge.forge(), nullptr) << c.label;
    EXPECT_EQ(bridge.forge()->configured(), c.configured) << c.label;
  }
}

TEST(BridgeInit, TheDataFolderComesFromTheEnvironmentElseHome) {
  testing::ScopedEnv home("HOME", "/home/agent");
  {
    // The variable's value is returned as it is, with "~" not expanded.
    testing::ScopedEnv data("ZIRN_DATA_DIR", "~/unexpanded");
    EXPECT_EQ(bridge_data_dir(), "~/unexpanded");
  }
  testing::ScopedEnv unset("ZIRN_DATA_DIR", std::nullopt);
  // With the variable unset, the folder is HOME followed by "/.zirn".
  EXPECT_EQ(bridge_data_dir(), "/home/agent/.zirn");
}

// The tools' searches sweep a memory whose expiry has passed before they
// search, so it is never found after that.
TEST_F(BridgeTest, AnExpiredMemoryLeavesSearchAtOnce) {
  CorpusKeeper& keeper = bridge_.ready_keeper();
  // The shifted clock lets the test move time forward with advance.
  testing::WallClockShift clock;
  // The first memory expires 60 seconds from now, so advancing 61 seconds passes its expiry.
  const double expires = now_epoch_seconds() + 60;
  const std::string id = keeper.store_memory("the quokka smiles", std::nullopt, std::nullopt, std::string("agent"),
                                             iso_from_epoch(expires));
  keeper.store_memory("the quokka lives on an island");
  auto holds_expiring = [](const Json& hits) {
    for (const Json& hit : hits)
      if (hit["text"] == "the quokka smiles") return true;
    return false;
  };
  ASSERT_TRUE(holds_expiring(tool_search(bridge_, "quokka", 10)));
  clock.advance(61);
  EXPECT_FALSE(holds_expiring(tool_search(bridge_, "quokka", 10)));
  // The sweep deletes the expired memory rather than only hiding it from search.
  EXPECT_FALSE(keeper.get_memory(id));
  // The second quokka memory, with no expiry, is the only hit left.
  EXPECT_EQ(tool_search(bridge_, "quokka", 10).size(), 1u);
}

}  // namespace
}  // namespace zirn
