// The graph kept in step with changes is the graph a whole build stores:
// the same rows, bit for bit, and the same widening of every term.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ranking/term_widener_test_util.h"

namespace zirn {
namespace {

using widener_test::CorpusDb;
using widener_test::StoredGraph;
using widener_test::stored_graph;
using widener_test::widenings;
using widener_test::skewed_text;
using widener_test::whitespace_index;

// A chunks table changed the way the corpus keeper changes it, with each
// change handed to the widener as the keeper hands it.
class KeptGraphTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::mt19937 random(5);
    for (int idx = 0; idx < 400; ++idx) put("d" + std::to_string(idx), skewed_text(random, 40));
    widener_.pin_changes();
    write_kept();
  }

  void put(const std::string& doc_id, const std::string& text) { corpus_.put(widener_, doc_id, text); }
  void remove(const std::string& doc_id) { corpus_.remove(widener_, doc_id); }

  // As the corpus keeper writes it: in place.
  void write_kept() {
    widener_.pin_changes();
    auto graph = widener_.prepare_graph_kept(corpus_.db);
    if (graph) widener_.write_graph_in_place(*graph, [this](const TermWidener::WriteStep& step) { step(corpus_.db); });
  }

  // As the keeper's upkeep between exact ones writes it.
  TermWidener::InPlaceWrite write_held() {
    widener_.pin_changes();
    auto graph = widener_.prepare_graph_kept(corpus_.db, nullptr, TermWidener::KeptPrecision::held);
    if (!graph) return {};
    return widener_.write_graph_in_place(*graph, [this](const TermWidener::WriteStep& step) { step(corpus_.db); });
  }

  // A whole build of the stored chunks, in a database of its own: the
  // widener's tables stay as its updates left them.
  StoredGraph rebuilt() { return rebuilt_at(nullptr); }

  // A whole build at the counts the widener's graph holds.
  StoredGraph rebuilt_held() { return rebuilt_held_widened(nullptr); }

  // The same, and the reference widener's widenings of every term.
  StoredGraph rebuilt_held_widened(std::vector<std::string>* widened) {
    const TermWidener::HeldCounts at = widener_.held_counts();
    return rebuilt_at(&at, widened);
  }

  StoredGraph rebuilt_at(const TermWidener::HeldCounts* at, std::vector<std::string>* widened = nullptr) {
    std::vector<std::string> texts;
    Statement rows = corpus_.db.prepare("SELECT text FROM chunks");
    while (rows.step()) texts.push_back(rows.column_text(0));
    CorpusDb reference;
    reference.set_chunks(texts);
    TermWidener fresh(reference.db, nullptr, whitespace_index());
    auto graph = fresh.prepare_graph(reference.db, nullptr, at);
    if (graph) fresh.write_graph(*graph, false);
    if (widened != nullptr) *widened = widenings(reference.db, fresh);
    return stored_graph(reference.db);
  }

  CorpusDb corpus_;
  TermWidener widener_{corpus_.db, nullptr, whitespace_index()};
};

struct Step {
  const char* what;
  std::function<void(KeptGraphTest&, std::mt19937&)> change;
};

std::vector<Step> changes_of_every_kind() {
  return {
      {"add one", [](KeptGraphTest& t, std::mt19937& r) { t.put("new0", skewed_text(r, 60)); }},
      {"add ten", [](KeptGraphTest& t, std::mt19937& r) {
         for (int idx = 1; idx <= 10; ++idx) t.put("new" + std::to_string(idx), skewed_text(r, 30));
       }},
      {"remove one", [](KeptGraphTest& t, std::mt19937&) { t.remove("d17"); }},
      {"remove the first row", [](KeptGraphTest& t, std::mt19937&) { t.remove("d0"); }},
      {"replace one (it moves last)", [](KeptGraphTest& t, std::mt19937& r) { t.put("d3", skewed_text(r, 50)); }},
      {"same text again", [](KeptGraphTest& t, std::mt19937&) { t.put("d4", t.corpus_.texts["d4"]); }},
      {"new words only", [](KeptGraphTest& t, std::mt19937&) { t.put("odd", "zz1 zz2 zz3 zz1 zz2 zz3 zz1 zz2 zz3"); }},
      {"remove many", [](KeptGraphTest& t, std::mt19937&) {
         for (int idx = 100; idx < 160; ++idx) t.remove("d" + std::to_string(idx));
       }},
  };
}

TEST_F(KeptGraphTest, AfterEachChangeTheGraphIsAWholeBuilds) {
  std::mt19937 random(9);
  for (const Step& step : changes_of_every_kind()) {
    step.change(*this, random);
    write_kept();
    const StoredGraph kept = stored_graph(corpus_.db);
    const std::vector<std::string> kept_widenings = widenings(corpus_.db, widener_);
    ASSERT_FALSE(kept.hubs.empty()) << step.what;  // the corpus keeps hubs, and ties among them
    std::vector<std::string> reference_widenings;
    EXPECT_EQ(kept, rebuilt_at(nullptr, &reference_widenings)) << step.what;
    EXPECT_EQ(kept_widenings, reference_widenings) << step.what;
  }
  EXPECT_EQ(widener_.kept_counts().recounts, 0u);  // the first graph's counts, from disk, moved since
}

// Held updates keep W where the last exact one left it, and the windows of
// the common words they barely move; a change large enough to move W by a
// hundredth makes the update exact.
TEST_F(KeptGraphTest, HeldUpdatesAreAWholeBuildAtTheHeldCounts) {
  put("first", skewed_text(*std::make_unique<std::mt19937>(1), 30));
  write_kept();  // counts made: exact
  std::mt19937 random(9);
  std::size_t held = 0;
  std::size_t exact = 0;
  std::size_t words_held = 0;  // updates whose graph holds some words' windows apart
  for (const Step& step : changes_of_every_kind()) {
    step.change(*this, random);
    const std::size_t updates = widener_.kept_counts().held_updates;
    write_held();
    const TermWidener::KeptCounts counts = widener_.kept_counts();
    const bool was_held = counts.held_updates > updates;
    (was_held ? held : exact) += 1;
    if (!was_held) {
      EXPECT_EQ(counts.held_windows, counts.total_windows) << step.what;
      EXPECT_TRUE(widener_.held_counts().term_windows.empty()) << step.what;
    }
    words_held += !widener_.held_counts().term_windows.empty();
    const StoredGraph kept = stored_graph(corpus_.db);
    const std::vector<std::string> kept_widenings = widenings(corpus_.db, widener_);
    ASSERT_FALSE(kept.hubs.empty()) << step.what;
    std::vector<std::string> reference_widenings;
    EXPECT_EQ(kept, rebuilt_held_widened(&reference_widenings)) << step.what;
    EXPECT_EQ(kept_widenings, reference_widenings) << step.what;
  }
  EXPECT_GE(held, 4u);
  EXPECT_GE(words_held, 3u);
  EXPECT_GE(exact, 2u);  // ten files added, sixty removed: W moved too far
  // An exact update brings W up to date.
  put("d5", skewed_text(random, 20));
  write_kept();
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());
  EXPECT_EQ(widener_.kept_counts().recounts, 0u);
}

// A common word's windows stay where a held update found them until they
// move by more than a hundredth: the rows that name it keep their pmi.
TEST_F(KeptGraphTest, AHeldUpdateTakesUpACommonWordsWindowsPastAHundredth) {
  // "cw" fills 102 windows, 3 of them with each of "r0" ... "r33".
  for (int idx = 0; idx < 102; ++idx) put("cw" + std::to_string(idx), "cw r" + std::to_string(idx % 34));
  write_kept();  // counts made: exact
  auto pmi_of_r0_cw = [&] {
    Statement row = corpus_.db.prepare("SELECT pmi FROM cooccurrence WHERE term1 = 'r0' AND term2 = 'cw'");
    return row.step() ? row.column_double(0) : 0.0;
  };
  const double before = pmi_of_r0_cw();
  ASSERT_GT(before, 0.0);
  struct Case {
    const char* text;
    bool held_apart;
  };
  // One window more is under a hundredth of 102; two are over it.
  const Case cases[] = {{"cw zq1", true}, {"cw zq2", false}};
  int doc = 0;
  for (const Case& c : cases) {
    put("more" + std::to_string(doc++), c.text);
    const std::size_t updates = widener_.kept_counts().held_updates;
    write_held();
    ASSERT_EQ(widener_.kept_counts().held_updates, updates + 1) << c.text;
    EXPECT_EQ(widener_.held_counts().term_windows.contains("cw"), c.held_apart) << c.text;
    if (c.held_apart) {
      EXPECT_EQ(pmi_of_r0_cw(), before) << c.text;
    } else {
      EXPECT_LT(pmi_of_r0_cw(), before) << c.text;
    }
    EXPECT_EQ(stored_graph(corpus_.db), rebuilt_held()) << c.text;
  }
}

// Words whose windows a held update keeps can still meet: the pair's own
// windows move, and its row comes, moves and leaves as in a whole build at
// the held counts. Steps: "ca" and "cb" share a third window (a new edge
// for two terms that were not derived again), then a fourth (a held
// neighbour moves); a text of many "rz" is replaced by one that gives "cc"
// and "rz" a third window while "rz" falls (the pair did not enter at the
// old count).
TEST_F(KeptGraphTest, APairOfHeldWordsThatMovesIsDerivedAgain) {
  std::string fill;
  for (int idx = 0; idx < 20000; ++idx) fill += "fill ";  // W up, no pairs
  put("fill", fill);
  // 300 terms of degree 2 fill the hub candidates: the words below, of
  // degree 1 at most, are not derived again as candidates.
  for (int idx = 0; idx < 900; ++idx) {
    const std::string n = std::to_string(idx / 3);
    put("g" + std::to_string(idx), "g" + n + " h" + n + " k" + n);
  }
  for (int idx = 0; idx < 300; ++idx) {
    put("ca" + std::to_string(idx), "ca");
    put("cb" + std::to_string(idx), "cb");
  }
  for (int idx = 0; idx < 600; ++idx) put("cc" + std::to_string(idx), "cc");
  for (int idx = 0; idx < 2; ++idx) {
    put("ab" + std::to_string(idx), "ca cb");
    put("cr" + std::to_string(idx), "cc rz");
  }
  std::string many;
  for (int idx = 0; idx < 280; ++idx) many += "rz ";  // under W/100, over 3 W / 600
  put("rz", many);
  write_kept();  // counts made: exact
  struct Change {
    const char* doc;
    const char* text;
    std::size_t added;  // rows: both directions of the pair
    std::size_t updated;
  };
  const Change steps[] = {{"ab2", "ca cb", 2, 0}, {"ab3", "cb ca", 0, 2}, {"rz", "cc rz", 2, 0}};
  for (const auto& [doc, text, added, updated] : steps) {
    put(doc, text);
    const std::size_t updates = widener_.kept_counts().held_updates;
    const TermWidener::InPlaceWrite write = write_held();
    ASSERT_EQ(widener_.kept_counts().held_updates, updates + 1) << doc;
    EXPECT_EQ(write.added, added) << doc;
    EXPECT_EQ(write.updated, updated) << doc;
    const TermWidener::HeldCounts at = widener_.held_counts();
    EXPECT_TRUE(at.term_windows.contains("ca") && at.term_windows.contains("cb")) << doc;
    EXPECT_EQ(stored_graph(corpus_.db), rebuilt_held()) << doc;
  }
  EXPECT_TRUE(corpus_.db.prepare("SELECT 1 FROM cooccurrence WHERE term1 = 'ca' AND term2 = 'cb'").step());
  EXPECT_TRUE(corpus_.db.prepare("SELECT 1 FROM cooccurrence WHERE term1 = 'cc' AND term2 = 'rz'").step());
}

// A held update keeps W: a removal that lowers a token's windows raises the
// pmi of its pairs, and one crosses 0 for a term that shares no window with
// the removed text and had no neighbour before.
TEST_F(KeptGraphTest, AHeldRemovalGivesAnEdgeToATermItDidNotTouch) {
  // "tt" shares 3 windows with "cc" and appears in 297 more; "cc" fills 165
  // windows, 5 of them in "gone". At the W of these texts the pair's ratio
  // is 0.998; without the 5 windows of "cc" (W held), 1.029.
  for (int idx = 0; idx < 3; ++idx) put("pair" + std::to_string(idx), "tt cc");
  for (int idx = 0; idx < 297; ++idx) put("t" + std::to_string(idx), "tt");
  std::string many;
  for (int idx = 0; idx < 154; ++idx) many += "cc ";
  put("many", many);
  put("gone", "cc cc cc cc cc");
  write_kept();
  auto has_edge = [&] {
    return corpus_.db.prepare("SELECT 1 FROM cooccurrence WHERE term1 = 'tt' AND term2 = 'cc'").step();
  };
  ASSERT_FALSE(has_edge());
  remove("gone");
  const std::size_t updates = widener_.kept_counts().held_updates;
  write_held();
  ASSERT_EQ(widener_.kept_counts().held_updates, updates + 1);
  EXPECT_TRUE(has_edge());
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt_held());
}

// Two words of a text trade places: every token keeps its windows (each
// stands 7 or more words in), but "ka" and "kc" now share 7 windows, not 6.
TEST_F(KeptGraphTest, AHeldUpdateRewritesAPairWhoseWindowsMovedAlone) {
  put("swapped", "f1 f2 f3 f4 f5 f6 f7 ka kb kc kd ke kf kg kh");
  write_kept();
  auto pmi = [&] {
    Statement row = corpus_.db.prepare("SELECT pmi FROM cooccurrence WHERE term1 = 'ka' AND term2 = 'kc'");
    return row.step() ? row.column_double(0) : 0.0;
  };
  const double before = pmi();
  ASSERT_GT(before, 0.0);
  put("swapped", "f1 f2 f3 f4 f5 f6 f7 kb ka kc kd ke kf kg kh");
  const std::size_t updates = widener_.kept_counts().held_updates;
  write_held();
  ASSERT_EQ(widener_.kept_counts().held_updates, updates + 1);
  EXPECT_GT(pmi(), before);
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt_held());
}

// A held update finds the rows it changes where the writes before it put
// them, and by key where they no longer are.
TEST_F(KeptGraphTest, HeldUpdatesFindTheirRowsWhereTheyWereWritten) {
  std::mt19937 random(6);
  put("first", skewed_text(random, 30));
  write_kept();  // counts made: the stored rows are read
  put("one", skewed_text(random, 40));
  TermWidener::InPlaceWrite written = write_held();
  ASSERT_GT(written.updated, 0u);
  ASSERT_GT(written.added, 0u);
  EXPECT_EQ(written.by_key, 0u);
  remove("one");  // its rows, added by the last update, leave
  put("two", skewed_text(random, 40));
  written = write_held();
  ASSERT_GT(written.removed, 0u);
  EXPECT_EQ(written.by_key, 0u);

  // Rows stored again elsewhere (as a copy of the table would): found by key.
  corpus_.db.exec(
      "CREATE TEMP TABLE moved AS SELECT rowid AS place, term1, term2, pmi FROM cooccurrence;"
      "DELETE FROM cooccurrence;"
      "INSERT INTO cooccurrence (rowid, term1, term2, pmi) SELECT place + 1000000, term1, term2, pmi FROM moved");
  put("three", skewed_text(random, 40));
  written = write_held();
  EXPECT_EQ(written.by_key, written.updated + written.removed);
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt_held());
}

// A held update starts from the stored graph it left: one whose write
// failed leaves the next update exact.
TEST_F(KeptGraphTest, AHeldUpdateThatWasNotWrittenMakesTheNextExact) {
  write_kept();
  std::mt19937 random(4);
  put("lost", skewed_text(random, 30));
  widener_.pin_changes();
  auto graph = widener_.prepare_graph_kept(corpus_.db, nullptr, TermWidener::KeptPrecision::held);
  ASSERT_NE(graph, nullptr);
  EXPECT_THROW(widener_.write_graph_in_place(*graph, [](const TermWidener::WriteStep&) {
    throw std::runtime_error("disk full");
  }), std::runtime_error);
  EXPECT_EQ(widener_.kept_counts().held_windows, 0u);
  put("next", skewed_text(random, 30));
  const std::size_t updates = widener_.kept_counts().held_updates;
  write_held();
  EXPECT_EQ(widener_.kept_counts().held_updates, updates);
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());
  // A held write in turns is refused: it would replace the whole table.
  put("again", skewed_text(random, 30));
  widener_.pin_changes();
  graph = widener_.prepare_graph_kept(corpus_.db, nullptr, TermWidener::KeptPrecision::held);
  ASSERT_NE(graph, nullptr);
  EXPECT_THROW(widener_.write_graph(*graph, false), std::logic_error);
}

TEST_F(KeptGraphTest, ChangesRecordedAfterThePinWaitForTheNextUpdate) {
  std::mt19937 random(3);
  put("late", skewed_text(random, 80));
  widener_.pin_changes();
  put("later", skewed_text(random, 80));  // committed after the snapshot began: not pinned
  // Read as the snapshot would hold it: without "later".
  corpus_.db.prepare("DELETE FROM chunks WHERE doc_id = 'later'").run();
  auto graph = widener_.prepare_graph_kept(corpus_.db);
  widener_.write_graph(*graph, false);
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());
  corpus_.db.prepare("INSERT INTO chunks (doc_id, title, text) VALUES ('later', '', ?)").bind(1, corpus_.texts["later"]).run();
  write_kept();
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());
  EXPECT_EQ(widener_.kept_counts().recounts, 0u);
}

TEST_F(KeptGraphTest, CountsOutOfStepAreMadeAgain) {
  struct Case {
    const char* what;
    std::function<void(KeptGraphTest&)> change;
  };
  const Case cases[] = {
      // The old text handed over is not the one counted.
      {"wrong old text", [](KeptGraphTest& t) {
         t.corpus_.db.prepare("UPDATE chunks SET text = 'w1 w2 w3 w1 w2 w3' WHERE doc_id = 'd9'").run();
         t.widener_.record_changes({{"d9", std::string("not what was counted"), std::string("w1 w2 w3 w1 w2 w3")}});
       }},
      // A change made without being recorded (a restore, a reset).
      {"dropped", [](KeptGraphTest& t) {
         t.corpus_.db.exec("DELETE FROM chunks WHERE doc_id IN ('d20', 'd21')");
         t.widener_.drop_counts();
       }},
  };
  std::size_t recounts = widener_.kept_counts().recounts;
  for (const Case& c : cases) {
    c.change(*this);
    write_kept();
    EXPECT_EQ(widener_.kept_counts().recounts, ++recounts) << c.what;
    EXPECT_EQ(stored_graph(corpus_.db), rebuilt()) << c.what;
  }
}

// Texts of changes are held only while counts are kept for them to move.
TEST_F(KeptGraphTest, ChangesAreHeldOnlyWhileCountsAreKept) {
  // The first graph kept its counts on disk, none in memory: a change
  // waits for them, and the next update reads them.
  EXPECT_EQ(widener_.kept_counts().documents, 0u);
  put("d1", "w1 w2 w3 w1 w2 w3");
  EXPECT_EQ(widener_.kept_counts().waiting, 1u);
  write_kept();
  EXPECT_EQ(widener_.kept_counts().documents, corpus_.texts.size());
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());

  // Counts kept: a change waits for the update that moves them.
  put("d2", "w1 w2 w3 w1 w2 w3");
  EXPECT_EQ(widener_.kept_counts().waiting, 1u);
  write_kept();
  EXPECT_EQ(widener_.kept_counts().waiting, 0u);
  EXPECT_EQ(widener_.kept_counts().recounts, 0u);

  // A widener that has not counted yet: its first update counts the store.
  TermWidener fresh(corpus_.db, nullptr, whitespace_index());
  fresh.record_changes({{"d2", std::nullopt, std::string("w1 w2 w3")}});
  EXPECT_EQ(fresh.kept_counts().waiting, 0u);

  // Once the corpus is empty, the next change waits for a count of the store too.
  for (const auto& [doc_id, text] : std::map<std::string, std::string>(corpus_.texts)) remove(doc_id);
  write_kept();
  put("back", "w1 w2 w3 w1 w2 w3 w1 w2 w3");
  EXPECT_EQ(widener_.kept_counts().waiting, 0u);
  write_kept();
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());
}

TEST_F(KeptGraphTest, AnEmptyCorpusWritesNothing) {
  const StoredGraph before = stored_graph(corpus_.db);
  for (const auto& [doc_id, text] : std::map<std::string, std::string>(corpus_.texts)) remove(doc_id);
  widener_.pin_changes();
  EXPECT_EQ(widener_.prepare_graph_kept(corpus_.db), nullptr);
  EXPECT_EQ(stored_graph(corpus_.db), before);  // as a whole build leaves it
  put("back", "w1 w2 w3 w1 w2 w3 w1 w2 w3");
  write_kept();
  EXPECT_EQ(stored_graph(corpus_.db), rebuilt());
}

}  // namespace
}  // namespace zirn
