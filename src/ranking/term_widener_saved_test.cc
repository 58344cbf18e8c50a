// The kept counts across a restart: the first change after it is a held
// update from the saved counts, and leaves the graph the same change leaves
// without the restart; saved counts that don't fit the stored chunks are
// counted again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ranking/term_widener_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using widener_test::CorpusDb;
using widener_test::StoredGraph;
using widener_test::stored_graph;
using widener_test::widenings;
using widener_test::skewed_text;
using widener_test::whitespace_index;

constexpr std::int64_t MARK = 41;

// A chunks table and its widener, changed as the corpus keeper changes them.
struct Corpus {
  CorpusDb corpus;
  std::unique_ptr<TermWidener> widener = std::make_unique<TermWidener>(corpus.db, nullptr, whitespace_index());

  void put(const std::string& doc_id, const std::string& text) { corpus.put(*widener, doc_id, text); }
  void remove(const std::string& doc_id) { corpus.remove(*widener, doc_id); }
  void write(TermWidener::KeptPrecision precision) {
    widener->pin_changes();
    auto graph = widener->prepare_graph_kept(corpus.db, nullptr, precision);
    if (graph) widener->write_graph_in_place(*graph, [this](const TermWidener::WriteStep& step) { step(corpus.db); });
  }
  // A clean stop and a start on the same folder: a new widener.
  bool restart(std::int64_t saved_at = MARK, std::int64_t started_at = MARK) {
    widener->save_counts(saved_at);
    widener.reset();
    widener = std::make_unique<TermWidener>(corpus.db, nullptr, whitespace_index());
    return widener->resume_counts(started_at);
  }
  fs::path saved() const { return corpus.dir.path() / TermWidener::SAVED_COUNTS; }
};

// A whole build of `from`'s chunks in a database of its own, at the counts
// its graph holds (`held`) or at the corpus's own.
StoredGraph whole_build(Corpus& from, bool held, std::vector<std::string>* widened = nullptr) {
  const TermWidener::HeldCounts at = held ? from.widener->held_counts() : TermWidener::HeldCounts{};
  std::vector<std::string> texts;
  Statement rows = from.corpus.db.prepare("SELECT text FROM chunks");
  while (rows.step()) texts.push_back(rows.column_text(0));
  CorpusDb reference;
  reference.set_chunks(texts);
  TermWidener fresh(reference.db, nullptr, whitespace_index());
  auto graph = fresh.prepare_graph(reference.db, nullptr, held ? &at : nullptr);
  if (graph) fresh.write_graph(*graph, false);
  if (widened != nullptr) *widened = widenings(reference.db, fresh);
  return stored_graph(reference.db);
}

using Change = std::function<void(Corpus&)>;

// Two copies of one corpus, its counts kept and a held update in.
class SavedCountsTest : public ::testing::Test {
 public:
  void SetUp() override { make_copies(); }

  void make_copies() {
    stays_ = std::make_unique<Corpus>();
    restarts_ = std::make_unique<Corpus>();
    for (Corpus* copy : {stays_.get(), restarts_.get()}) {
      std::mt19937 random(5);
      for (int idx = 0; idx < 400; ++idx) copy->put("d" + std::to_string(idx), skewed_text(random, 40));
      copy->write(TermWidener::KeptPrecision::exact);  // a first graph: no counts
      copy->put("first", skewed_text(random, 30));
      copy->write(TermWidener::KeptPrecision::exact);  // counts made
      copy->put("second", skewed_text(random, 30));
      copy->write(TermWidener::KeptPrecision::held);
    }
    ASSERT_EQ(restarts_->widener->kept_counts().held_updates, 1u);
  }

  void on_both(const Change& change) {
    change(*stays_);
    change(*restarts_);
  }

  std::unique_ptr<Corpus> stays_;
  std::unique_ptr<Corpus> restarts_;
};

TEST_F(SavedCountsTest, TheFirstChangeAfterARestartIsTheChangeWithoutIt) {
  struct Case {
    const char* what;
    Change before_stop;  // not yet in the graph at the stop
    Change after_start;
    bool twice = false;  // stopped and started again before the change
  };
  const Case cases[] = {
      {"add one", nullptr, [](Corpus& c) { c.put("new", "w1 w2 w3 w5 w8 w13 w21 w34 w55"); }},
      {"remove one", nullptr, [](Corpus& c) { c.remove("d17"); }},
      {"replace one", nullptr, [](Corpus& c) { c.put("d3", "w3 w4 w5 w6 w3 w4 w5 w6 zz9"); }},
      {"new words only", nullptr, [](Corpus& c) { c.put("odd", "zz1 zz2 zz3 zz1 zz2 zz3 zz1 zz2 zz3"); }},
      {"a change the graph lacks at the stop", [](Corpus& c) { c.put("late", "w7 w8 w9 w7 w8 w9 zz4"); },
       [](Corpus& c) { c.remove("d20"); }},
      {"two restarts, no change between", nullptr, [](Corpus& c) { c.put("d5", "w5 w50 w500 w5 w50 w500"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_copies();
    if (c.before_stop) on_both(c.before_stop);
    ASSERT_TRUE(restarts_->restart());
    if (c.twice) {
      ASSERT_TRUE(restarts_->restart());
    }
    EXPECT_TRUE(fs::exists(restarts_->saved()));
    on_both(c.after_start);
    for (Corpus* copy : {stays_.get(), restarts_.get()}) copy->write(TermWidener::KeptPrecision::held);

    const TermWidener::KeptCounts counts = restarts_->widener->kept_counts();
    EXPECT_EQ(counts.recounts, 0u);
    EXPECT_EQ(counts.held_updates, 1u);
    EXPECT_FALSE(fs::exists(restarts_->saved()));  // read once
    const StoredGraph restarted = stored_graph(restarts_->corpus.db);
    EXPECT_EQ(restarted, stored_graph(stays_->corpus.db));
    std::vector<std::string> reference_widenings;
    EXPECT_EQ(restarted, whole_build(*restarts_, true, &reference_widenings));
    EXPECT_EQ(widenings(restarts_->corpus.db, *restarts_->widener), reference_widenings);
    EXPECT_EQ(restarts_->widener->held_counts().term_windows, stays_->widener->held_counts().term_windows);
  }
}

// Counts that can't be trusted are not used: the corpus is counted again,
// and the graph is a whole build's.
TEST_F(SavedCountsTest, CountsThatDontFitTheChunksAreCountedAgain) {
  struct Case {
    const char* what;
    std::function<void(Corpus&)> meanwhile;  // between the stop and the start
    std::int64_t started_at;
    bool resumed;
    std::function<void(Corpus&)> after_start = nullptr;
  };
  const auto flip_byte_at = [](double where) {
    return [where](Corpus& c) {
      std::fstream file(c.saved(), std::ios::in | std::ios::out | std::ios::binary);
      const auto at = static_cast<std::streamoff>(static_cast<double>(fs::file_size(c.saved())) * where);
      file.seekg(at);
      const char byte = static_cast<char>(file.get() ^ 0x10);
      file.seekp(at);
      file.put(byte);
    };
  };
  const Case cases[] = {
      {"the graph's mark moved", nullptr, MARK + 1, false},
      {"a byte of the counts changed", flip_byte_at(0.5), MARK, true},
      {"a byte near the end changed", flip_byte_at(0.999), MARK, true},
      {"the file cut short", [](Corpus& c) { fs::resize_file(c.saved(), fs::file_size(c.saved()) / 2); }, MARK, true},
      {"another program changed a chunk",
       [](Corpus& c) { c.corpus.db.exec("UPDATE chunks SET text = 'w1 w2 w3 zz7' WHERE doc_id = 'd9'"); }, MARK,
       true},
      {"another program removed a chunk", [](Corpus& c) { c.corpus.db.exec("DELETE FROM chunks WHERE doc_id = 'd8'"); },
       MARK, true},
      {"a restored corpus.db", [](Corpus& c) { c.corpus.db.exec("UPDATE chunks SET doc_id = 'x' || doc_id"); }, MARK,
       true},
      {"a start that took them up was killed before its first update",
       [](Corpus& c) {
         c.widener = std::make_unique<TermWidener>(c.corpus.db, nullptr, whitespace_index());
         ASSERT_TRUE(c.widener->resume_counts(MARK));
         c.put("lost", "w2 w4 w6 zz5");  // committed, never in the graph nor saved
       },
       MARK, true},
      {"counts dropped after the start (a restore, a reset)", nullptr, MARK, true,
       [](Corpus& c) { c.widener->drop_counts(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_copies();
    Corpus& corpus = *restarts_;
    corpus.put("late", "w7 w8 w9 w7 w8 w9");  // saved with the counts
    corpus.widener->save_counts(MARK);
    ASSERT_TRUE(fs::exists(corpus.saved()));
    if (c.meanwhile) c.meanwhile(corpus);
    corpus.widener = std::make_unique<TermWidener>(corpus.corpus.db, nullptr, whitespace_index());
    EXPECT_EQ(corpus.widener->resume_counts(c.started_at), c.resumed);
    if (c.after_start) c.after_start(corpus);
    corpus.put("new", "w1 w2 w3 w5 w8 w13");
    corpus.write(TermWidener::KeptPrecision::held);
    EXPECT_EQ(corpus.widener->kept_counts().recounts, 1u);
    EXPECT_FALSE(fs::exists(corpus.saved()));
    EXPECT_EQ(stored_graph(corpus.corpus.db), whole_build(corpus, false));
  }
}

// A first graph keeps no counts in memory but writes them, and the graph
// held at them, as it counts: its first change reads them, without a count
// of the corpus, also across a restart before it. The held graph serves
// only where the tables are known to hold it: its first change is then a
// held update, else it derives the whole graph from the counts.
TEST_F(SavedCountsTest, TheFirstGraphsCountsServeItsFirstChange) {
  struct Case {
    const char* what;
    Change between;  // after the first graph, before its first change
    bool held;
  };
  const Case cases[] = {
      {"nothing between", nullptr, true},
      {"a clean restart", [](Corpus& c) { ASSERT_TRUE(c.restart()); }, true},
      {"a crash", [](Corpus& c) {
         c.widener = std::make_unique<TermWidener>(c.corpus.db, nullptr, whitespace_index());
         ASSERT_TRUE(c.widener->resume_counts(MARK));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Corpus fresh;
    std::mt19937 random(11);
    for (int idx = 0; idx < 300; ++idx) fresh.put("d" + std::to_string(idx), skewed_text(random, 40));
    fresh.write(TermWidener::KeptPrecision::held);
    ASSERT_TRUE(fs::exists(fresh.saved()));
    EXPECT_EQ(fresh.widener->kept_counts().terms, 0u);  // none in memory
    if (c.between) c.between(fresh);
    fresh.put("late", "w1 w2 w3 zz1");
    fresh.put("d7", "w7 w70 w700 zz2");
    fresh.write(TermWidener::KeptPrecision::held);
    EXPECT_EQ(fresh.widener->kept_counts().recounts, 0u);
    EXPECT_GT(fresh.widener->kept_counts().terms, 0u);
    EXPECT_EQ(fresh.widener->kept_counts().held_updates, c.held ? 1u : 0u);
    EXPECT_FALSE(fs::exists(fresh.saved()));
    std::vector<std::string> reference_widenings;
    EXPECT_EQ(stored_graph(fresh.corpus.db), whole_build(fresh, c.held, &reference_widenings));
    EXPECT_EQ(widenings(fresh.corpus.db, *fresh.widener), reference_widenings);
    // The next change is held, from them.
    fresh.put("d8", "w8 w80 w800");
    fresh.write(TermWidener::KeptPrecision::held);
    EXPECT_EQ(fresh.widener->kept_counts().held_updates, c.held ? 2u : 1u);
    EXPECT_EQ(stored_graph(fresh.corpus.db), whole_build(fresh, true));
  }
}

// A first graph prepared but never written (its write failed or was cut
// short) leaves its counts, not its held graph: the next update derives
// the whole graph and writes it into the empty tables.
TEST_F(SavedCountsTest, AFirstGraphNeverWrittenLeavesNoHeldGraph) {
  Corpus fresh;
  std::mt19937 random(12);
  for (int idx = 0; idx < 200; ++idx) fresh.put("d" + std::to_string(idx), skewed_text(random, 40));
  fresh.widener->pin_changes();
  ASSERT_TRUE(fresh.widener->prepare_graph_kept(fresh.corpus.db, nullptr, TermWidener::KeptPrecision::held));
  fresh.put("d3", "w3 w30 w300 zz3");
  fresh.write(TermWidener::KeptPrecision::held);
  EXPECT_EQ(fresh.widener->kept_counts().recounts, 0u);
  EXPECT_EQ(fresh.widener->kept_counts().held_updates, 0u);
  EXPECT_EQ(stored_graph(fresh.corpus.db), whole_build(fresh, false));
}

// Counts moved past the stored graph (an update prepared, never written, as
// when a stop cuts it short) are kept without the held graph; the first
// change after the start derives the whole graph from them.
TEST_F(SavedCountsTest, CountsAheadOfTheStoredGraphAreKeptWithoutTheHeldGraph) {
  Corpus& corpus = *restarts_;
  corpus.put("more", "w4 w5 w6 zz3");
  corpus.widener->pin_changes();
  ASSERT_TRUE(corpus.widener->prepare_graph_kept(corpus.corpus.db, nullptr, TermWidener::KeptPrecision::held));
  corpus.put("after", "w9 w10 w11");  // recorded, not in the counts
  ASSERT_TRUE(corpus.restart(MARK, MARK + 1));
  corpus.put("d2", "w2 w20 w200 zz4");
  corpus.write(TermWidener::KeptPrecision::held);
  EXPECT_EQ(corpus.widener->kept_counts().recounts, 0u);
  EXPECT_EQ(corpus.widener->kept_counts().held_updates, 0u);
  EXPECT_EQ(stored_graph(corpus.corpus.db), whole_build(corpus, false));
}

}  // namespace
}  // namespace zirn
