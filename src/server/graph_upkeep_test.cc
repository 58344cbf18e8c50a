// The term graph after each change of the corpus (through the corpus
// keeper, as the server makes them) is the graph a whole build of the same
// chunks stores, row for row and bit for bit; and a change reaches it
// through the kept counts, without counting the corpus again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sqlite.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_test_util.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_test_util.h"
#include "server/server_test_util.h"
#include "server/services.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::ServerTest;
using widener_test::StoredGraph;
using widener_test::stored_graph;
using widener_test::widenings;

std::string text_of(std::mt19937& random, int words) {
  std::string text;
  for (int idx = 0; idx < words; ++idx) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    text += "word" + std::string(1, static_cast<char>('a' + static_cast<int>(u * u * 26))) +
            std::string(1, static_cast<char>('a' + static_cast<int>(u * 26 * 17) % 26)) + " ";
  }
  return text;
}

std::vector<ChunkRecord> file_records(const std::string& file, int chunks, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<ChunkRecord> records;
  for (int idx = 0; idx < chunks; ++idx)
    records.push_back(testing_keeper::chunk(file + "#" + std::to_string(idx), text_of(random, 50), file));
  return records;
}

class GraphUpkeepTest : public ServerTest {
 public:
  using ServerTest::keeper;  // the steps below change the corpus through it
  void SetUp() override {
    ServerTest::SetUp();
    start_services();
    folder_ = dir_.path() / "folder";
    fs::create_directories(folder_);
    std::vector<ChunkRecord> base;
    for (int file = 0; file < 60; ++file) {
      std::vector<ChunkRecord> records = file_records("/corpus/f" + std::to_string(file), 10, 100 + file);
      base.insert(base.end(), records.begin(), records.end());
    }
    keeper().add_chunks("base", "directory", "/corpus", base);
    for (int idx = 0; idx < 4; ++idx) write_file("note" + std::to_string(idx) + ".md", idx);
    keeper().add_chunks("folder", "directory", folder_.string(), testing_server::folder_chunks(folder_, "folder"));
    keeper().settle_index();
  }

  void write_file(const std::string& name, unsigned seed) {
    std::mt19937 random(seed);
    std::ofstream out(folder_ / name, std::ios::trunc);
    for (int paragraph = 0; paragraph < 3; ++paragraph) out << text_of(random, 40) << "\n\n";
  }


  // A whole build of the stored chunks, in their storage order, into a
  // database of its own: its rows, and its widenings when asked.
  StoredGraph whole_build(std::vector<std::string>* widened = nullptr) { return whole_build_at(nullptr, widened); }

  // The same at the counts `at` (see TermWidener::held_counts).
  StoredGraph whole_build_at(const TermWidener::HeldCounts* at, std::vector<std::string>* widened = nullptr) {
    TempDir dir("zirn-graph-ref-");
    Database reference(dir.path() / "reference.db");
    reference.exec("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)");
    {
      Transaction tx(reference);
      Statement rows = keeper().database().prepare("SELECT doc_id, text FROM chunks");
      Statement insert = reference.prepare("INSERT INTO chunks (doc_id, title, text) VALUES (?, '', ?)");
      while (rows.step()) {
        insert.bind(1, rows.column_text(0)).bind(2, rows.column_text(1)).run();
        insert.reset();
      }
      tx.commit();
    }
    TermWidener widener(reference);
    auto graph = widener.prepare_graph(reference, nullptr, at);
    if (graph) widener.write_graph(*graph, false);
    if (widened) *widened = widenings(reference, widener);
    return stored_graph(reference);
  }

  fs::path folder_;
};

TEST_F(GraphUpkeepTest, AfterEachChangeTheGraphIsAWholeBuilds) {
  struct Step {
    const char* what;
    std::function<void(GraphUpkeepTest&)> change;
  };
  const Step steps[] = {
      {"add a file", [](GraphUpkeepTest& t) { t.keeper().add_chunks("one", "file", "/extra/one", file_records("/extra/one", 10, 7)); }},
      {"add ten files", [](GraphUpkeepTest& t) {
         std::vector<ChunkRecord> all;
         for (int file = 0; file < 10; ++file) {
           std::vector<ChunkRecord> records = file_records("/extra/many/" + std::to_string(file), 4, 20 + file);
           all.insert(all.end(), records.begin(), records.end());
         }
         t.keeper().add_chunks("many", "directory", "/extra/many", all);
       }},
      {"replace a source with other text", [](GraphUpkeepTest& t) { t.keeper().add_chunks("one", "file", "/extra/one", file_records("/extra/one", 6, 8)); }},
      {"move a file to another source", [](GraphUpkeepTest& t) { t.keeper().add_chunks("moved", "file", "/extra/one", file_records("/extra/one", 6, 8)); }},
      {"remove a source", [](GraphUpkeepTest& t) { t.keeper().remove_source("many"); }},
      {"refresh a folder: edit, add, delete", [](GraphUpkeepTest& t) {
         t.write_file("note1.md", 50);
         t.write_file("fresh.md", 51);
         fs::remove(t.folder_ / "note2.md");
         fs::last_write_time(t.folder_ / "note1.md", fs::last_write_time(t.folder_ / "note1.md") + std::chrono::seconds(5));
         t.keeper().refresh_source("folder");
       }},
      {"store and forget a memory", [](GraphUpkeepTest& t) {
         t.keeper().store_memory("worda wordb remembered words worda wordb");
         t.keeper().delete_memory(CorpusKeeper::memory_id_of("worda wordb remembered words worda wordb"));
       }},
  };
  for (const Step& step : steps) {
    step.change(*this);
    keeper().settle_index();
    ASSERT_FALSE(keeper().index_error()) << step.what << ": " << *keeper().index_error();
    const StoredGraph kept = stored_graph(keeper().database());
    EXPECT_FALSE(kept.hubs.empty()) << step.what;
    std::vector<std::string> widened;
    EXPECT_EQ(kept, whole_build(&widened)) << step.what;
    EXPECT_EQ(widenings(keeper().database(), *services().expander), widened) << step.what;
  }
  // The corpus was never counted: the first graph's counts, read from disk, moved with every change.
  EXPECT_EQ(services().expander->kept_counts().recounts, 0u);
}

// A whole re-index (as after a restore) counts again and ends at the same graph.
TEST_F(GraphUpkeepTest, AWholeReindexCountsAgain) {
  const std::size_t before = services().expander->kept_counts().recounts;
  keeper().rebuild_index();
  EXPECT_EQ(services().expander->kept_counts().recounts, before + 1);
  EXPECT_EQ(stored_graph(keeper().database()), whole_build());
}

// A clean stop keeps the widener's counts: the first change after the next
// start moves them, as any other change does, with the changes the graph
// lacked at the stop (held or exact as the keeper's schedule asks; at this
// size every change earns a whole rebuild); a store changed while stopped
// is counted again.
TEST_F(GraphUpkeepTest, TheFirstChangeAfterARestartGoesOnFromTheKeptCounts) {
  struct Case {
    const char* what;
    std::function<void(GraphUpkeepTest&)> before_stop;
    std::function<void(Database&)> while_stopped;
    std::size_t recounts;
  };
  const Case cases[] = {
      {"a change after the start", nullptr, nullptr, 0},
      {"a change the graph lacks at the stop",
       [](GraphUpkeepTest& t) {
         t.keeper().set_min_reindex_quiet(3600);
         t.keeper().add_chunks("late", "file", "/extra/late", file_records("/extra/late", 3, 70));
       },
       nullptr, 0},
      {"another program changed a chunk while stopped", nullptr,
       [](Database& db) {
         db.exec("UPDATE chunks SET text = 'wordzz worda wordzz worda' WHERE doc_id = '/corpus/f3#2'");
       },
       1},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keeper().add_chunks("one", "file", "/extra/one", file_records("/extra/one", 10, 7 + file));
    keeper().await_upkeep();
    ASSERT_FALSE(keeper().index_error());
    if (c.before_stop) c.before_stop(*this);
    const fs::path data = dir_.path() / "data";
    services_.reset();
    ASSERT_TRUE(fs::exists(data / TermWidener::SAVED_COUNTS));
    if (c.while_stopped) {
      Database db(data / "corpus.db");
      c.while_stopped(db);
    }
    engine::reset_index();
    start_services();
    const std::string name = "/extra/after" + std::to_string(file++);
    keeper().add_chunks(name, "file", name, file_records(name, 4, 80 + file));
    keeper().await_upkeep();
    ASSERT_FALSE(keeper().index_error());
    const TermWidener::KeptCounts counts = services().expander->kept_counts();
    EXPECT_EQ(counts.recounts, c.recounts);
    const TermWidener::HeldCounts at = services().expander->held_counts();
    std::vector<std::string> widened;
    EXPECT_EQ(stored_graph(keeper().database()), whole_build_at(&at, &widened));
    EXPECT_EQ(widenings(keeper().database(), *services().expander), widened);
  }
}

}  // namespace
}  // namespace zirn
