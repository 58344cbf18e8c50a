/*
 * Tests that the term-graph build stores the same edges and hubs as a plain step-by-step reference
 * build, then checks its thresholds, tie orders, merging, failures, tokenizer errors and
 * concurrent readers, and finally the writes in turns and in place. Each test fills a CorpusDb
 * with chunk texts and builds through a TermWidener on that database. capture_build and
 * write_in_turns swallow the progress line the build prints. Results are read back through
 * CorpusDb's edges() and hubs() and compared with reference_build's output or with a second
 * database built in one transaction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "engine/engine.h"
#include "ranking/term_widener_test_util.h"

namespace zirn {
namespace {

using widener_test::CorpusDb;
using widener_test::whitespace_index;

// The build written out plainly, step by step, with ordered maps standing
// in for insertion-ordered ones. The real build must store the same graph.
struct Reference {
  // reference_build sorts both vectors before returning, so the comparison does not depend on the
  // order in which rows were produced.
  std::vector<CorpusDb::Edge> edges;
  std::vector<CorpusDb::HubRow> hubs;
};

using TokenizeFn = std::function<std::vector<std::string>(std::string_view)>;

// The default tokenizer for the reference: case-folds, then splits on whitespace.
std::vector<std::string> lower_words(std::string_view text) { return split_whitespace(to_lower(text)); }

// Each token position i opens a window of up to 8 tokens [i, i+8), so a text of n tokens gives n
// windows. For example "x y z" gives {x,y,z}, {y,z} and {z}. A term or pair is counted once per
// window that holds it, however often it repeats there.
Reference reference_build(const std::vector<std::string>& texts, const TokenizeFn& tokenize = lower_words) {
  std::map<std::string, long> term_count;
  std::map<std::pair<std::string, std::string>, long> pair_count;
  std::vector<std::pair<std::string, std::string>> pair_order;
  long windows = 0;
  for (const std::string& text : texts) {
    const std::vector<std::string> tokens = tokenize(text);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::size_t end = std::min(tokens.size(), i + 8);
      // Using a set removes repeats within the window and yields the tokens in ascending order, so
      // each pair key is (lesser, greater).
      const std::set<std::string> distinct(tokens.begin() + static_cast<long>(i), tokens.begin() + static_cast<long>(end));
      ++windows;
      for (const std::string& token : distinct) ++term_count[token];
      for (auto a = distinct.begin(); a != distinct.end(); ++a) {
        for (auto b = std::next(a); b != distinct.end(); ++b) {
          // The post-increment returns the old count, so a zero means first sight; pair_order thus
          // records pairs in order of first appearance.
          if (pair_count[{*a, *b}]++ == 0) pair_order.emplace_back(*a, *b);
        }
      }
    }
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<double, std::string>>> neighbors;
  // `order` records terms in the order they first take part in a kept pair; the stable sorts below
  // use it to break ties.
  auto append = [&](const std::string& term, double pmi, const std::string& other) {
    if (!neighbors.contains(term)) order.push_back(term);
    neighbors[term].emplace_back(pmi, other);
  };
  const double w = static_cast<double>(windows);
  for (const auto& key : pair_order) {
    const long count = pair_count[key];
    // Pairs sharing fewer than 3 windows make no edge.
    if (count < 3) continue;
    // PMI = log(p(a,b) / (p(a) p(b))), with each probability taken as a count over all windows. A
    // pair no likelier together than apart gets PMI 0 and is dropped on the next line.
    const double pmi = std::log((count / w) / ((term_count[key.first] / w) * (term_count[key.second] / w)));
    if (pmi <= 0) continue;
    append(key.first, pmi, key.second);
    append(key.second, pmi, key.first);
  }
  Reference ref;
  std::vector<std::pair<std::string, std::size_t>> degrees;
  for (const std::string& term : order) {
    auto& list = neighbors[term];
    // Sorts by (PMI, term) descending, so neighbours with equal PMI are ordered by term
    // descending; this is why the eight-best test keeps n9 down to n2.
    std::sort(list.begin(), list.end(), std::greater<>());
    // Only the 8 best neighbours become edges, but the degree on 263 counts every kept neighbour.
    for (std::size_t idx = 0; idx < std::min<std::size_t>(8, list.size()); ++idx) {
      ref.edges.emplace_back(term, list[idx].second, list[idx].first);
    }
    degrees.emplace_back(term, list.size());
  }
  // The stable sort keeps first-appearance order among equal degrees; only the first 200 go on as
  // hub candidates.
  std::stable_sort(degrees.begin(), degrees.end(), [](auto& x, auto& y) { return x.second > y.second; });
  if (degrees.size() > 200) degrees.resize(200);
  std::vector<CorpusDb::HubRow> hubs;
  for (const auto& [term, degree] : degrees) {
    // A candidate below degree 5 is skipped here, after the 200 cut, so it still used up a
    // candidate slot.
    if (degree < 5) continue;
    const auto& list = neighbors[term];
    // Diversity is the share of pairs among the best 20 neighbours that do not share 3 windows.
    // With 5 neighbours there are 10 pairs: 7 linked gives 3/10 = 0.3, which is not a hub; 6
    // linked gives 0.4, which is.
    const std::size_t n = std::min<std::size_t>(20, list.size());
    long checked = 0;
    long disconnected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        ++checked;
        // minmax puts the two terms in pair_count's key order (lesser first), so the lookup finds
        // the pair whichever neighbour ranks higher.
        auto key = std::minmax(list[i].second, list[j].second);
        auto found = pair_count.find({key.first, key.second});
        if (found == pair_count.end() || found->second < 3) ++disconnected;
      }
    }
    const double diversity = static_cast<double>(disconnected) / static_cast<double>(std::max(checked, 1L));
    if (diversity > 0.3) hubs.emplace_back(term, static_cast<std::int64_t>(degree), diversity);
  }
  // Hubs are ranked by degree times diversity; the stable sort keeps candidate order on ties
  // before the cut to 50.
  std::stable_sort(hubs.begin(), hubs.end(), [](auto& x, auto& y) {
    return std::get<1>(x) * std::get<2>(x) > std::get<1>(y) * std::get<2>(y);
  });
  if (hubs.size() > 50) hubs.resize(50);
  std::sort(ref.edges.begin(), ref.edges.end());
  std::sort(hubs.begin(), hubs.end());
  ref.hubs = hubs;
  return ref;
}

// Texts drawn from a skewed vocabulary, so that degrees and products tie
// and the candidate and hub cuts are reached.
std::vector<std::string> random_corpus(unsigned seed, int chunks, int vocabulary) {
  // Weights 1/rank^0.8 make low-numbered words common, and lengths 0..60 include empty texts. A
  // fixed seed makes each corpus repeatable.
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (int rank = 1; rank <= vocabulary; ++rank) weights.push_back(1.0 / std::pow(rank, 0.8));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(0, 60);
  std::vector<std::string> texts;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += "w" + std::to_string(word(rng)) + " ";
    texts.push_back(text);
  }
  return texts;
}

// Runs a whole build and returns what it printed, keeping the progress line out of the test log.
std::string capture_build(TermWidener& widener, Database& db, bool merge) {
  ::testing::internal::CaptureStdout();
  widener.build_from_corpus(db, merge);
  return ::testing::internal::GetCapturedStdout();
}

TEST(TermGraphBuild, MatchesThePlainBuildOnRandomCorpora) {
  std::size_t hubs_seen = 0;
  // Three corpus sizes from a fixed seed each. hubs_seen checks that at least one of them reached
  // the hub stage, so the hub comparison is not vacuous.
  for (const auto& [seed, chunks, vocabulary] : {std::tuple{1u, 300, 120}, std::tuple{2u, 700, 900}, std::tuple{3u, 60, 30}}) {
    CorpusDb corpus;
    const std::vector<std::string> texts = random_corpus(seed, chunks, vocabulary);
    corpus.set_chunks(texts);
    TermWidener widener(corpus.db, nullptr, whitespace_index({}));
    capture_build(widener, corpus.db, false);
    const Reference want = reference_build(texts);
    EXPECT_EQ(corpus.edges(), want.edges) << "seed " << seed;
    EXPECT_EQ(corpus.hubs(), want.hubs) << "seed " << seed;
    hubs_seen += want.hubs.size();
  }
  EXPECT_GT(hubs_seen, 0u);
}

// 300 stars of 5 unlinked leaves: every centre has degree 5 and diversity
// 1.0, so which centres become candidates and which 50 become hubs depends
// only on the order in which terms first took part in a kept pair.
TEST(TermGraphBuild, TiesFollowFirstAppearance) {
  // Each "s<k> l<m>" text repeated 3 times gives that pair exactly 3 windows. Leaves never share a
  // text, so every centre's neighbour pairs are all disconnected. The 300 centres exceed the
  // 200-candidate cut, and the shuffle makes first appearance differ from star number.
  std::vector<std::string> texts;
  for (int star = 0; star < 300; ++star) {
    for (int leaf = 0; leaf < 5; ++leaf) {
      for (int rep = 0; rep < 3; ++rep) texts.push_back("s" + std::to_string(star) + " l" + std::to_string(star * 5 + leaf));
    }
  }
  std::shuffle(texts.begin(), texts.end(), std::mt19937(7));
  // Filler windows raise the total so that each centre–leaf PMI is positive.
  for (int idx = 0; idx < 3000; ++idx) texts.push_back("filler");
  CorpusDb corpus;
  corpus.set_chunks(texts);
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  capture_build(widener, corpus.db, false);
  const Reference want = reference_build(texts);
  // All 200 candidates qualify, so the hub cut to 50 is reached.
  ASSERT_EQ(want.hubs.size(), 50u);
  EXPECT_EQ(corpus.hubs(), want.hubs);
}

// The core index's own tokenizer (stemming, case folding, "c++") read word by word.
TEST(TermGraphBuild, MatchesThePlainBuildWithTheIndexTokenizer) {
  const std::vector<std::string> words = {"Running", "runs", "ran", "C++", "c#", "Straße", "STRASSE", "École",
                                          "ecole", "42", "runner's", "data-driven", "x_y", "naïve", "The", "of"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<std::string> texts;
  for (int chunk = 0; chunk < 400; ++chunk) {
    std::string text;
    for (int n = 0; n < 20; ++n) text += words[pick(rng)] + (n % 3 == 0 ? ", " : " ");
    texts.push_back(text);
  }
  for (int idx = 0; idx < 200; ++idx) texts.push_back("filler text");
  CorpusDb corpus;
  corpus.set_chunks(texts);
  // Constructed without an index view, unlike the other tests; the reference is given
  // engine::_tokenize, so the build's default tokenizer must split these texts the same way.
  TermWidener widener(corpus.db);
  capture_build(widener, corpus.db, false);
  const Reference want = reference_build(texts, [](std::string_view text) { return engine::_tokenize(text); });
  EXPECT_FALSE(want.edges.empty());
  EXPECT_EQ(corpus.edges(), want.edges);
  EXPECT_EQ(corpus.hubs(), want.hubs);
}

TEST(TermGraphBuild, ThreeChunksOfXyz) {
  CorpusDb corpus;
  corpus.set_chunks({"x y z", "x y z", "x y z"});
  TermWidener widener(corpus.db, nullptr, whitespace_index());
  // No graph is ready until a build has committed.
  EXPECT_FALSE(widener.ready());
  const std::string out = capture_build(widener, corpus.db, false);
  EXPECT_TRUE(out.starts_with("    Building co-occurrence graph... done (")) << out;
  EXPECT_TRUE(out.ends_with("s, 2 terms, 2 edges, 0 hubs)\n")) << out;
  // Trace: 3 texts give 9 windows; x is in 3, y in 6, z in 9. x–y share 3, so PMI = log((3/9) /
  // ((3/9)(6/9))) = log 1.5. x–z and y–z both come to log 1 = 0 and are dropped, which leaves 2
  // terms and 2 edges.
  const std::vector<CorpusDb::Edge> want = {{"x", "y", std::log(1.5)}, {"y", "x", std::log(1.5)}};
  EXPECT_EQ(corpus.edges(), want);
  EXPECT_TRUE(corpus.hubs().empty());
  EXPECT_TRUE(widener.ready());
}

// No chunk rows: the build returns before printing anything, so the existing rows stay and the
// widener stays not ready.
TEST(TermGraphBuild, EmptyCorpusChangesNothing) {
  CorpusDb corpus;
  TermWidener widener(corpus.db, nullptr, whitespace_index());
  corpus.add_edge("old", "edge", 1.0);
  corpus.add_hub("old", 9, 0.5);
  EXPECT_EQ(capture_build(widener, corpus.db, false), "");
  EXPECT_EQ(corpus.edges().size(), 1u);
  EXPECT_EQ(corpus.hubs().size(), 1u);
  EXPECT_FALSE(widener.ready());
}

// Texts exist but yield no tokens: the notice is printed, zero windows are counted, and nothing is
// written or finished.
TEST(TermGraphBuild, TextsWithoutTokensPrintOnlyTheNotice) {
  CorpusDb corpus;
  corpus.set_chunks({"", "   ", "\n"});
  TermWidener widener(corpus.db, nullptr, whitespace_index());
  corpus.add_edge("old", "edge", 1.0);
  EXPECT_EQ(capture_build(widener, corpus.db, false), "    Building co-occurrence graph...");
  EXPECT_EQ(corpus.edges().size(), 1u);
}

// Totals: 3 + 4 + 6 + 40 = 53 windows. For r–s, PMI = log((3/53) / ((3/53)(6/53))) = log(53/6) >
// 0. The p–q pair shares only 2 windows, and "aa aa aa" has one distinct token per window, so it
// makes no pair.
TEST(TermGraphBuild, WindowAndEdgeThresholds) {
  CorpusDb corpus;
  // "a a a": one token counted once per window, no pair. p/q share 2
  // windows (no edge); r/s share 3 (an edge); filler keeps PMI positive.
  std::vector<std::string> texts = {"aa aa aa", "p q", "p q", "r s", "r s", "r s"};
  for (int idx = 0; idx < 40; ++idx) texts.push_back("filler");
  corpus.set_chunks(texts);
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  capture_build(widener, corpus.db, false);
  std::vector<std::string> pairs;
  for (const auto& [a, b, pmi] : corpus.edges()) pairs.push_back(a + "-" + b);
  EXPECT_EQ(pairs, (std::vector<std::string>{"r-s", "s-r"}));
}

// Each "hub n<k>" text gives windows {hub,nk} and {nk}: the hub is in 30 windows, each n<k> in 6,
// and each pair in 3, out of 260 windows in all. PMI = log(3·260 / (30·6)) is the same for all
// ten.
TEST(TermGraphBuild, KeepsTheEightBestNeighboursWithTiesByTermDescending) {
  CorpusDb corpus;
  // hub co-occurs 3 times with each of n0..n9 (equal PMI for all ten).
  std::vector<std::string> texts;
  for (int n = 0; n < 10; ++n) {
    for (int rep = 0; rep < 3; ++rep) texts.push_back("hub n" + std::to_string(n));
  }
  for (int idx = 0; idx < 200; ++idx) texts.push_back("filler");
  corpus.set_chunks(texts);
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  capture_build(widener, corpus.db, false);
  std::vector<std::string> kept;
  for (const auto& [a, b, pmi] : corpus.edges()) {
    if (a == "hub") kept.push_back(b);
  }
  // Equal PMI falls back to term descending, so n0 and n1 are cut.
  EXPECT_EQ(kept, (std::vector<std::string>{"n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}));
  // Degree counts all ten; no two neighbours are linked: a hub.
  const std::vector<CorpusDb::HubRow> want = {{"hub", 10, 1.0}};
  EXPECT_EQ(corpus.hubs(), want);
}

// A term with 5 neighbours, `linked` of whose 10 pairs share 3 windows.
std::vector<std::string> hub_fixture(int linked) {
  std::vector<std::string> texts;
  for (int n = 0; n < 5; ++n) {
    for (int rep = 0; rep < 3; ++rep) texts.push_back("h n" + std::to_string(n));
  }
  // `made` links the first `linked` neighbour pairs in (i, j) order, 3 windows each.
  int made = 0;
  for (int i = 0; i < 5 && made < linked; ++i) {
    for (int j = i + 1; j < 5 && made < linked; ++j, ++made) {
      for (int rep = 0; rep < 3; ++rep) texts.push_back("n" + std::to_string(i) + " n" + std::to_string(j));
    }
  }
  // The filler keeps the h–n PMIs positive.
  for (int idx = 0; idx < 500; ++idx) texts.push_back("filler");
  return texts;
}

bool has_hub(CorpusDb& corpus, const std::string& term) {
  const auto hubs = corpus.hubs();
  return std::any_of(hubs.begin(), hubs.end(), [&](const auto& row) { return std::get<0>(row) == term; });
}

TEST(TermGraphBuild, DiversityMustExceedThreeTenths) {
  // 7 linked pairs leave diversity exactly 0.3 (not a hub); 6 leave 0.4 (a hub).
  for (const auto& [linked, is_hub] : {std::pair{7, false}, std::pair{6, true}}) {
    CorpusDb corpus;
    corpus.set_chunks(hub_fixture(linked));
    TermWidener widener(corpus.db, nullptr, whitespace_index({}));
    capture_build(widener, corpus.db, false);
    EXPECT_EQ(has_hub(corpus, "h"), is_hub) << linked << " linked pairs";
  }
}

// A merge keeps "gone–edge", which the new graph lacks, overwrites the x–y value, and replaces the
// hubs outright, here with none. The later non-merge build then drops "gone".
TEST(TermGraphBuild, MergeKeepsOldEdgesAndReplacesHubs) {
  CorpusDb corpus;
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  corpus.add_edge("gone", "edge", 7.0);
  corpus.add_edge("x", "y", 99.0);
  corpus.add_hub("stale", 9, 0.9);
  corpus.set_chunks({"x y z", "x y z", "x y z"});
  capture_build(widener, corpus.db, true);
  const std::vector<CorpusDb::Edge> want = {
      {"gone", "edge", 7.0}, {"x", "y", std::log(1.5)}, {"y", "x", std::log(1.5)}};
  EXPECT_EQ(corpus.edges(), want);
  EXPECT_TRUE(corpus.hubs().empty());

  capture_build(widener, corpus.db, false);
  EXPECT_EQ(corpus.edges().size(), 2u);
}

// The trigger aborts the insert of any row whose term1 is 'y'. The write's transaction is rolled
// back, so the first graph and the added hub survive. Only the notice is printed, because the done
// line follows the commit.
TEST(TermGraphBuild, FailedWriteKeepsTheLastCommittedGraph) {
  CorpusDb corpus;
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  corpus.set_chunks({"x y z", "x y z", "x y z"});
  capture_build(widener, corpus.db, false);
  corpus.add_hub("kept", 5, 0.5);
  const auto edges_before = corpus.edges();
  const auto hubs_before = corpus.hubs();

  // The second build fails half-way through its inserts.
  corpus.db.exec(
      "CREATE TRIGGER fail_y BEFORE INSERT ON cooccurrence WHEN NEW.term1 = 'y' "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(widener.build_from_corpus(corpus.db, false), SqliteError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    Building co-occurrence graph...");
  EXPECT_FALSE(corpus.db.in_transaction());
  EXPECT_EQ(corpus.edges(), edges_before);
  EXPECT_EQ(corpus.hubs(), hubs_before);
}

// The tokenizer's exception passes through the build, and the widener stays not ready.
TEST(TermGraphBuild, TokenizerErrorsReachTheCaller) {
  CorpusDb corpus;
  corpus.set_chunks({"fine text", "bad text"});
  WidenerIndexView index = whitespace_index();
  index.tokenize = [](std::string_view text) -> std::vector<std::string> {
    if (text.starts_with("bad")) throw std::runtime_error("tokenizer broke");
    return split_whitespace(text);
  };
  TermWidener widener(corpus.db, nullptr, index);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(widener.build_from_corpus(corpus.db, false), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(widener.ready());
}

// Widening on other threads sees the graph before a build or after it,
// never the half-written one in between.
TEST(TermGraphBuild, ReadersNeverSeeHalfAGraph) {
  // "rare" links only to a1..a3 in one corpus and b1..b3 in the other. The 3000 filler pairs make
  // each write long, so the reader thread runs many expansions while it is in progress.
  CorpusDb corpus;
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int rep = 0; rep < 3; ++rep) {
    first.push_back("rare a1 a2 a3");
    second.push_back("rare b1 b2 b3");
  }
  for (int idx = 0; idx < 3000; ++idx) {  // plenty of other edges to write
    const std::string filler = "f" + std::to_string(idx) + " g" + std::to_string(idx);
    for (int rep = 0; rep < 3; ++rep) {
      first.push_back(filler);
      second.push_back(filler);
    }
  }
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  corpus.set_chunks(first);
  capture_build(widener, corpus.db, false);
  const auto rare_only = [](std::string_view) -> std::size_t { return 0; };
  const std::string old_graph = widener.expand("rare", rare_only);
  ASSERT_EQ(old_graph, "rare a1 a2 a3");

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string got = widener.expand("rare", rare_only);
      // Any expansion that matches neither whole graph counts as torn.
      if (got != "rare a1 a2 a3" && got != "rare b1 b2 b3") ++torn;
    }
  });
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 4; ++round) {
    corpus.set_chunks(round % 2 == 0 ? second : first);
    widener.build_from_corpus(corpus.db, false);
  }
  ::testing::internal::GetCapturedStdout();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- the graph written in turns ----------------------------------------------

// Texts whose graph has a few hundred edges and a hub: enough for many turns.
std::vector<std::string> turn_fixture(const std::string& flavour) {
  // Each text "<flavour><i> w<i> v<i%7>" appears 3 times, so every pair in it reaches 3 windows.
  // Each v<k> gathers about 12 neighbours that are mostly unlinked to each other, which gives the
  // graph a hub.
  std::vector<std::string> texts;
  for (int rep = 0; rep < 3; ++rep) {
    for (int idx = 0; idx < 40; ++idx)
      texts.push_back(flavour + std::to_string(idx) + " w" + std::to_string(idx) + " v" + std::to_string(idx % 7));
  }
  return texts;
}

// Names of the schema objects, without SQLite's own internal ones, so leftover tables or indexes
// from a write show up.
std::vector<std::string> schema_objects(Database& db) {
  std::vector<std::string> names;
  Statement rows = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  while (rows.step()) names.push_back(rows.column_text(0));
  return names;
}

// Indexes on cooccurrence named idx_%; a replaced table must not leave a second one behind.
std::vector<std::string> term1_indexes(Database& db) {
  std::vector<std::string> names;
  Statement rows = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cooccurrence' AND name LIKE 'idx_%' "
      "ORDER BY name");
  while (rows.step()) names.push_back(rows.column_text(0));
  return names;
}

// Writes `texts`' graph in turns of `rows_per_turn` rows; `before_turn` runs
// before each turn is taken (another writer, a look at the tables).
void write_in_turns(TermWidener& widener, CorpusDb& corpus, bool merge, std::size_t rows_per_turn,
                    const std::function<void(int turn)>& before_turn = {}, const std::atomic<bool>* cancel = nullptr) {
  ::testing::internal::CaptureStdout();
  // Both fixtures are non-empty, so the prepared graph is never null here.
  std::shared_ptr<const TermWidener::PreparedGraph> graph = widener.prepare_graph(corpus.db);
  int turns = 0;
  // Stops the stdout capture before rethrowing, so a failing write does not leave capture on for
  // later tests.
  try {
    widener.write_graph_in_turns(*graph, merge, [&](const TermWidener::WriteStep& step) {
      // `turns` is the number of steps already run, so before_turn(0) runs before the first step.
      if (before_turn) before_turn(turns);
      ++turns;
      step(corpus.db);
    }, cancel, rows_per_turn);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  ::testing::internal::GetCapturedStdout();
}

// In turns or in one transaction, merging or not, after a graph with an edge
// the new one lacks: the same tables; readers between turns see the old graph
// or the new one whole; the replaced tables are gone.
TEST(TermGraphWriteInTurns, EqualsOneTransactionAndNeverShowsHalfAGraph) {
  for (bool merge : {false, true}) {
    for (std::size_t rows_per_turn : {std::size_t{1}, std::size_t{100000}}) {
      const std::string label = std::string(merge ? "merge" : "replace") + ", " + std::to_string(rows_per_turn);
      CorpusDb whole;
      CorpusDb turned;
      TermWidener whole_widener(whole.db, nullptr, whitespace_index({}));
      TermWidener turned_widener(turned.db, nullptr, whitespace_index({}));
      // The same first graph in both databases: one written in a single transaction, one written
      // in turns.
      for (CorpusDb* corpus : {&whole, &turned}) {
        corpus->set_chunks(turn_fixture("a"));
      }
      capture_build(whole_widener, whole.db, false);
      write_in_turns(turned_widener, turned, false, rows_per_turn);
      for (CorpusDb* corpus : {&whole, &turned}) {
        // An edge the new graph lacks, so a reader can tell the old graph from the new one.
        corpus->add_edge("only", "old", 5.0);
        corpus->set_chunks(turn_fixture("b"));
      }
      const auto old_edges = turned.edges();
      const auto old_hubs = turned.hubs();
      capture_build(whole_widener, whole.db, merge);

      int saw_old = 0;
      int saw_new = 0;
      int torn = 0;
      write_in_turns(turned_widener, turned, merge, rows_per_turn, [&](int) {
        // Another writer on the same connection between turns, which the write in turns must
        // tolerate.
        turned.db.exec("INSERT INTO chunks (doc_id, title, text) VALUES ('between', '', 'x'); "
                       "DELETE FROM chunks WHERE doc_id = 'between'");
        const auto edges = turned.edges();
        if (edges == old_edges && turned.hubs() == old_hubs) {
          ++saw_old;
        } else if (edges == whole.edges() && turned.hubs() == whole.hubs()) {
          ++saw_new;
        } else {
          ++torn;
        }
      });
      EXPECT_EQ(torn, 0) << label;
      // With one row per turn there are many turns before the swap, so old-graph reads are
      // plentiful; at 100000 rows per turn only a few turns remain.
      EXPECT_GE(saw_old, rows_per_turn == 1 ? 10 : 2) << label;
      EXPECT_GE(saw_new, 1) << label;
      EXPECT_EQ(turned.edges(), whole.edges()) << label;
      EXPECT_EQ(turned.hubs(), whole.hubs()) << label;
      EXPECT_FALSE(turned.hubs().empty()) << label;
      // After the swap there is exactly one term1 index, and the schema object count matches a
      // single-transaction build, so the replaced tables are gone.
      EXPECT_EQ(term1_indexes(turned.db).size(), 1u) << label;
      EXPECT_EQ(schema_objects(turned.db).size(), schema_objects(whole.db).size()) << label;
    }
  }
}

// A write that stops at any turn (an error, or a crash: the process gone
// between two transactions) leaves the previous graph in force; the next
// write clears what it left and swaps in whole.
TEST(TermGraphWriteInTurns, StoppedWriteKeepsThePreviousGraph) {
  CorpusDb corpus;
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  corpus.set_chunks(turn_fixture("a"));
  write_in_turns(widener, corpus, true, 50);
  const auto edges_before = corpus.edges();
  const auto hubs_before = corpus.hubs();
  const auto schema_before = schema_objects(corpus.db);
  corpus.set_chunks(turn_fixture("b"));

  // The turn that swaps the tables in: the last one before the new graph shows.
  int swap_turn = -1;
  // The first turn at which the edges differ follows the step that swapped, so the swap step is
  // turn − 1.
  write_in_turns(widener, corpus, false, 50, [&](int turn) {
    if (swap_turn < 0 && corpus.edges() != edges_before) swap_turn = turn - 1;
  });
  const auto edges_after = corpus.edges();
  const auto hubs_after = corpus.hubs();
  ASSERT_NE(edges_after, edges_before);
  // Needs several turns before the swap, so that stops at 0, 1 and 3 all fall before it.
  ASSERT_GT(swap_turn, 4);

  corpus.set_chunks(turn_fixture("a"));
  // Restores the first graph so each stopped write below can be checked against edges_before.
  write_in_turns(widener, corpus, false, 50);  // back to the first graph
  ASSERT_EQ(corpus.edges(), edges_before);
  corpus.set_chunks(turn_fixture("b"));
  // Throwing before a step means that step never runs; stopping at swap_turn skips the swap
  // itself.
  for (int stop_at : {0, 1, 3, swap_turn}) {
    EXPECT_THROW(write_in_turns(widener, corpus, false, 50,
                                [&](int turn) {
                                  if (turn == stop_at) throw std::runtime_error("process gone");
                                }),
                 std::runtime_error)
        << stop_at;
    EXPECT_FALSE(corpus.db.in_transaction()) << stop_at;
    EXPECT_EQ(corpus.edges(), edges_before) << stop_at;
    EXPECT_EQ(corpus.hubs(), hubs_before) << stop_at;
  }
  // Cancelled (shutdown) between two turns: stops before the swap.
  std::atomic<bool> cancel{false};
  // The flag is raised only before turn 2; the write throws BuildCancelled, and the old graph
  // stays in force.
  EXPECT_THROW(write_in_turns(widener, corpus, false, 50, [&](int turn) { cancel = turn == 2; }, &cancel),
               engine::BuildCancelled);
  EXPECT_EQ(corpus.edges(), edges_before);
  // A full write after the stops clears what they left: the same rows as before, and no extra
  // schema objects.
  write_in_turns(widener, corpus, false, 50);
  EXPECT_EQ(corpus.edges(), edges_after);
  EXPECT_EQ(corpus.hubs(), hubs_after);
  EXPECT_EQ(schema_objects(corpus.db).size(), schema_before.size());

  // Tables dropped by hand are made again.
  corpus.db.exec("DROP TABLE hub_terms");
  write_in_turns(widener, corpus, true, 50);
  EXPECT_EQ(corpus.hubs(), hubs_after);

  // A widener opened later keeps the one "term1" index and reads the graph.
  TermWidener reopened(corpus.db, nullptr, whitespace_index({}));
  // A widener opened on a database that already holds a graph is ready at once, without a build.
  EXPECT_TRUE(reopened.ready());
  EXPECT_EQ(term1_indexes(corpus.db).size(), 1u);
}

}  // namespace
}  // namespace zirn

namespace zirn {
namespace {

// Written in place after another graph, after a write in turns that stopped
// part-way, or after the tables were dropped: the tables and schema a whole
// build leaves, and the rows that left the graph are gone.
TEST(TermGraphWriteInPlace, EndsWhereAWholeBuildEnds) {
  // Each case puts the placed database in a different state before the in-place write; the whole
  // database, built once from the "b" texts, is the expected result.
  struct Case {
    const char* what;
    std::function<void(TermWidener&, CorpusDb&)> before;
  };
  const Case cases[] = {
      {"after another graph", [](TermWidener&, CorpusDb&) {}},
      {"after a stopped write in turns",
       [](TermWidener& widener, CorpusDb& corpus) {
         EXPECT_THROW(write_in_turns(widener, corpus, false, 50,
                                     [](int turn) {
                                       if (turn == 2) throw std::runtime_error("process gone");
                                     }),
                      std::runtime_error);
       }},
      {"after the tables were dropped",
       [](TermWidener&, CorpusDb& corpus) { corpus.db.exec("DROP TABLE cooccurrence; DROP TABLE hub_terms"); }},
      {"into an emptied table", [](TermWidener&, CorpusDb& corpus) { corpus.db.exec("DELETE FROM cooccurrence"); }},
  };
  for (const Case& c : cases) {
    CorpusDb whole;
    CorpusDb placed;
    TermWidener whole_widener(whole.db, nullptr, whitespace_index({}));
    TermWidener placed_widener(placed.db, nullptr, whitespace_index({}));
    placed.set_chunks(turn_fixture("a"));
    // The placed database first holds the "a" graph plus an extra edge, so rows that leave the
    // graph must be removed.
    capture_build(placed_widener, placed.db, false);
    placed.add_edge("only", "old", 5.0);
    whole.set_chunks(turn_fixture("b"));
    placed.set_chunks(turn_fixture("b"));
    capture_build(whole_widener, whole.db, false);
    c.before(placed_widener, placed);

    ::testing::internal::CaptureStdout();
    std::shared_ptr<const TermWidener::PreparedGraph> graph = placed_widener.prepare_graph(placed.db);
    int turns = 0;
    const TermWidener::InPlaceWrite written = placed_widener.write_graph_in_place(
        *graph, [&](const TermWidener::WriteStep& step) {
          ++turns;
          step(placed.db);
        });
    ::testing::internal::GetCapturedStdout();
    // An in-place write takes exactly one step.
    EXPECT_EQ(turns, 1) << c.what;
    EXPECT_GT(written.added, 0u) << c.what;
    EXPECT_EQ(placed.edges(), whole.edges()) << c.what;
    EXPECT_EQ(placed.hubs(), whole.hubs()) << c.what;
    EXPECT_FALSE(placed.hubs().empty()) << c.what;
    // Schema names must match exactly, not just their count.
    EXPECT_EQ(schema_objects(placed.db), schema_objects(whole.db)) << c.what;
  }
}

// Cancelled before it begins: nothing is written.
TEST(TermGraphWriteInPlace, CancelledBeforeItBeginsWritesNothing) {
  CorpusDb corpus;
  TermWidener widener(corpus.db, nullptr, whitespace_index({}));
  corpus.set_chunks(turn_fixture("a"));
  ::testing::internal::CaptureStdout();
  std::shared_ptr<const TermWidener::PreparedGraph> graph = widener.prepare_graph(corpus.db);
  ::testing::internal::GetCapturedStdout();
  // Cancelled before the call, so the write throws before its step, no edges are stored, and the
  // widener stays not ready.
  std::atomic<bool> cancel{true};
  EXPECT_THROW(widener.write_graph_in_place(*graph, [&](const TermWidener::WriteStep& step) { step(corpus.db); },
                                            &cancel),
               engine::BuildCancelled);
  EXPECT_TRUE(corpus.edges().empty());
  EXPECT_FALSE(widener.ready());
}

}  // namespace
}  // namespace zirn
