// The term graph after each change of the corpus (through the corpus
// keeper, as the server makes them) is the graph a whole build of the same
// chunks stores, row for row and bit for bit; and a change reaches it
// through the kept counts, without counting the corpus again.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sqlite.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ingest/chunker.h"
#include "ranking/term_widener.h"
#include "server/server_test_util.h"
#include "server/services.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::ServerTest;

std::string text_of(std::mt19937& random, int words) {
  std::string text;
  for (int idx = 0; idx < words; ++idx) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    text += "word" + std::string(1, static_cast<char>('a' + static_cast<int>(u * u * 26))) +
            std::string(1, static_cast<char>('a' + static_cast<int>(u * 26 * 17) % 26)) + " ";
  }
  return text;
}

ChunkRecord record(const std::string& doc_id, const std::string& text, const std::string& file) {
  ChunkRecord chunk;
  chunk.doc_id = doc_id;
  chunk.title = fs::path(file).filename().string();
  chunk.text = text;
  chunk.source_file = file;
  chunk.line = 1;
  return chunk;
}

std::vector<ChunkRecord> file_records(const std::string& file, int chunks, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<ChunkRecord> records;
  for (int idx = 0; idx < chunks; ++idx)
    records.push_back(record(file + "#" + std::to_string(idx), text_of(random, 50), file));
  return records;
}

// The rows of both graph tables, edges in key order, hubs in storage order
// (the bridge reads ties among hubs in it); reals as their bits.
std::vector<std::string> stored_graph(Database& db) {
  std::vector<std::string> rows;
  Statement edges = db.prepare("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2");
  while (edges.step()) {
    rows.push_back(edges.column_text(0) + " " + edges.column_text(1) + " " +
                   std::to_string(std::bit_cast<std::uint64_t>(edges.column_double(2))));
  }
  Statement hubs = db.prepare("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid");
  while (hubs.step()) {
    rows.push_back("hub " + hubs.column_text(0) + " " + std::to_string(hubs.column_int(1)) + " " +
                   std::to_string(std::bit_cast<std::uint64_t>(hubs.column_double(2))));
  }
  return rows;
}

// Every term of the graph widened alone (as a rare token) and bridged.
std::vector<std::string> widenings(Database& db, TermWidener& widener) {
  std::vector<std::string> out;
  Statement terms = db.prepare("SELECT term1 FROM cooccurrence UNION SELECT term2 FROM cooccurrence ORDER BY 1");
  const TermWidener::DocFreqFn rare = [](std::string_view) { return std::size_t{0}; };
  while (terms.step()) {
    const std::string term = terms.column_text(0);
    std::string bridged;
    for (const std::string& other : widener._hub_bridge(term)) bridged += " " + other;
    out.push_back(widener.expand(term, rare) + " |" + bridged);
  }
  return out;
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
    keeper().add_chunks("folder", "directory", folder_.string(), folder_records());
    keeper().settle_index();
  }

  void write_file(const std::string& name, unsigned seed) {
    std::mt19937 random(seed);
    std::ofstream out(folder_ / name, std::ios::trunc);
    for (int paragraph = 0; paragraph < 3; ++paragraph) out << text_of(random, 40) << "\n\n";
  }

  std::vector<ChunkRecord> folder_records() {
    std::vector<ChunkRecord> records;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      for (ChunkRecord& chunk : chunk_file(entry.path().string(), "folder")) {
        chunk.file_mtime =
            std::chrono::duration<double>(std::chrono::file_clock::to_sys(entry.last_write_time()).time_since_epoch())
                .count();
        records.push_back(std::move(chunk));
      }
    }
    return records;
  }

  // A whole build of the stored chunks, in their storage order, into a
  // database of its own: its rows, and its widenings when asked.
  std::vector<std::string> whole_build(std::vector<std::string>* widened = nullptr) {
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
    widener.build_from_corpus(reference, false);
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
    const std::vector<std::string> kept = stored_graph(keeper().database());
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& row) { return row.starts_with("hub "); }))
        << step.what;
    std::vector<std::string> widened;
    EXPECT_EQ(kept, whole_build(&widened)) << step.what;
    EXPECT_EQ(widenings(keeper().database(), *services().expander), widened) << step.what;
  }
  // The corpus was counted once, at its first change; every later change moved the counts.
  EXPECT_EQ(services().expander->kept_counts().recounts, 1u);
}

// A whole re-index (as after a restore) counts again and ends at the same graph.
TEST_F(GraphUpkeepTest, AWholeReindexCountsAgain) {
  const std::size_t before = services().expander->kept_counts().recounts;
  keeper().rebuild_index();
  EXPECT_EQ(services().expander->kept_counts().recounts, before + 1);
  EXPECT_EQ(stored_graph(keeper().database()), whole_build());
}

}  // namespace
}  // namespace zirn
