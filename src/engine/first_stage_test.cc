// The fast first stage (MaxScore) and the exhaustive one against a plain
// per-document reference, over generations with tombstones, added documents
// and routing restrictions.

#include "engine/first_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bm25.h"
#include "engine/builder.h"
#include "engine/incremental.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {
namespace {

// Words with a skewed distribution, so lists of very different lengths.
std::string random_text(std::mt19937& rng, int words) {
  static const char* const VOCAB[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                      "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                                      "oscar", "papa", "quebec", "romeo", "sierra", "tango"};
  std::string text;
  for (int i = 0; i < words; ++i) {
    std::geometric_distribution<int> pick(0.25);
    text += VOCAB[std::min(pick(rng), 19)];
    text += ' ';
  }
  return text;
}

std::shared_ptr<const Generation> make_generation(std::uint32_t seed, int docs) {
  std::mt19937 rng(seed);
  CorpusSnapshot corpus;
  for (int i = 0; i < docs; ++i)
    corpus.push_back({"d" + std::to_string(i), i % 7 == 0 ? "golf notes" : "", random_text(rng, 5 + i % 40)});
  std::shared_ptr<const Generation> gen = build_generation(std::move(corpus));
  StageRegistry none;
  for (int i = 0; i < docs; i += 9) gen = without_document(*gen, "d" + std::to_string(i));
  for (int i = 0; i < 30; ++i) gen = with_document(*gen, "new" + std::to_string(i), random_text(rng, 12), "", none);
  for (int i = 1; i < docs; i += 13) gen = with_document(*gen, "d" + std::to_string(i), random_text(rng, 8), "", none);
  return gen;
}

std::vector<QueryTerm> terms_of(const Generation& gen, const std::vector<std::string>& words) {
  std::vector<QueryTerm> terms;
  for (const std::string& word : words)
    if (auto id = gen.term_id(word)) terms.push_back({*id, bm25_weight(gen.idf(*id))});
  return terms;
}

// Scores every live document one by one; the best k by (score, index).
std::vector<Candidate> reference(const Generation& gen, const std::vector<QueryTerm>& terms, std::size_t k) {
  std::vector<DocIndex> all;
  for (DocIndex doc = 0; doc < gen.doc_count(); ++doc) all.push_back(doc);
  std::vector<Candidate> found;
  for (const Candidate& c : score_documents(gen, terms, all)) {
    if (c.term_mask != 0) found.push_back(c);
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return ranks_before(a.bm25, a.doc, b.bm25, b.doc); });
  if (found.size() > k) found.resize(k);
  return found;
}

void expect_same(const std::vector<Candidate>& got, const std::vector<Candidate>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc, want[i].doc) << label << " rank " << i;
    EXPECT_EQ(got[i].bm25, want[i].bm25) << label << " rank " << i;  // bit-identical
    EXPECT_EQ(got[i].term_mask, want[i].term_mask) << label << " rank " << i;
    EXPECT_EQ(got[i].tf_sum, want[i].tf_sum) << label << " rank " << i;
  }
}

TEST(FirstStage, FastAndExhaustiveMatchTheReference) {
  std::shared_ptr<const Generation> gen = make_generation(7, 800);
  const std::vector<std::vector<std::string>> queries = {
      {"alpha"}, {"tango"}, {"alpha", "bravo"}, {"sierra", "romeo", "alpha"},
      {"golf", "hotel", "india", "juliet"}, {"tango", "tango"}, {"nosuchword"}};
  for (const auto& words : queries) {
    std::vector<QueryTerm> terms = terms_of(*gen, words);
    for (std::size_t k : {1u, 3u, 10u, 100u, 5000u}) {
      std::string label = words[0] + " k=" + std::to_string(k);
      std::vector<Candidate> want = reference(*gen, terms, k);
      expect_same(first_stage(*gen, terms, k, Strategy::maxscore), want, label + " maxscore");
      expect_same(first_stage(*gen, terms, k, Strategy::exhaustive), want, label + " exhaustive");
      expect_same(first_stage(*gen, terms, k), want, label + " automatic");
    }
  }
}

TEST(FirstStage, SkipsRemovedDocumentsAndFindsAddedOnes) {
  std::shared_ptr<const Generation> gen = make_generation(3, 200);
  std::vector<QueryTerm> terms = terms_of(*gen, {"alpha", "bravo", "charlie"});
  std::vector<Candidate> all = first_stage(*gen, terms, 100000);
  bool saw_added = false;
  for (const Candidate& c : all) {
    EXPECT_TRUE(gen->is_live(c.doc)) << c.doc;
    saw_added = saw_added || c.doc >= gen->built_doc_count;
  }
  EXPECT_TRUE(saw_added);
}

TEST(FirstStage, FilterKeepsTheBestPassingDocuments) {
  std::shared_ptr<const Generation> gen = make_generation(13, 600);
  std::vector<QueryTerm> terms = terms_of(*gen, {"alpha", "bravo", "golf"});
  // Every fifth document passes; the k returned are the best k that pass,
  // not the passing part of the unfiltered best k.
  const DocFilter every_fifth = [](DocIndex doc) { return doc % 5 == 0; };
  for (std::size_t k : {1u, 10u, 40u, 5000u}) {
    std::vector<Candidate> want;
    for (const Candidate& c : reference(*gen, terms, 100000))
      if (c.doc % 5 == 0 && want.size() < k) want.push_back(c);
    const std::string label = "k=" + std::to_string(k);
    expect_same(first_stage(*gen, terms, k, Strategy::maxscore, Order::best_first, &every_fifth), want,
                label + " maxscore");
    expect_same(first_stage(*gen, terms, k, Strategy::exhaustive, Order::best_first, &every_fifth), want,
                label + " exhaustive");
  }
  const DocFilter none = [](DocIndex) { return false; };
  EXPECT_TRUE(first_stage(*gen, terms, 10, Strategy::automatic, Order::any, &none).empty());
}

constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// How many of `all` score at least the lowest BM25 score of `best`: what
// a lifted scan's BM25 reach must reach (or pass its limit).
std::size_t reaching(const std::vector<Candidate>& all, const std::vector<Candidate>& best) {
  float lowest = std::numeric_limits<float>::infinity();
  for (const Candidate& c : best) lowest = std::min(lowest, c.bm25);
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Candidate& c) { return c.bm25 >= lowest; }));
}

// Limits to count a reach of `count` of `matches` documents to: none,
// small ones, and those at which counting must not stop short (below the
// matches, so it cannot stop at the postings' number).
std::vector<std::size_t> reach_limits(std::size_t count, std::size_t matches) {
  std::vector<std::size_t> limits = {NO_LIMIT, 10, 100, count, count + 3};
  if (count > 0) limits.push_back(count - 1);
  if (matches > 0) limits.insert(limits.end(), {matches - 1, (count + matches) / 2});
  return limits;
}

const std::vector<std::pair<std::string, Strategy>> LIFTED_STRATEGIES = {
    {"maxscore", Strategy::maxscore}, {"by terms", Strategy::exhaustive}, {"automatic", Strategy::automatic}};

LiftedScore uniform_lift(double lift, std::function<double(const Candidate&)> score, double least) {
  LiftedScore lifted{{}, std::move(score), {}};
  lifted.lift.fill(lift);
  lifted.least_with.fill(least);
  return lifted;
}

// Ranking by a lifted score in one pruned pass gives the best k by that
// score that an exhaustive ranking gives, and a BM25 reach no lower than
// the number of documents scoring at least the lowest of them by BM25 (or
// past the limit it may stop counting at). Lifts are uniform or grow with
// the query terms a document holds, as the first tier's do.
TEST(FirstStage, LiftedScanMatchesTheReference) {
  std::shared_ptr<const Generation> gen = make_generation(17, 900);
  LiftedScore by_terms{{}, [](const Candidate& c) {
                         return c.bm25 * (0.3 + 0.5 * std::popcount(c.term_mask) + (c.doc % 3) / 8.0);
                       }, {}};
  for (std::size_t held = 0; held < by_terms.lift.size(); ++held)
    by_terms.lift[held] = (0.3 + 0.5 * static_cast<double>(held) + 0.25) * (1 + 1e-9);
  by_terms.least_with.fill(0.8 * (1 - 1e-9));
  // As the first tier under a heavy absence penalty: a document holding
  // one term scores 0, and ties at 0 still rank by document.
  LiftedScore two_or_nothing{{}, [](const Candidate& c) { return std::popcount(c.term_mask) >= 2 ? 1.5 * c.bm25 : 0.0; }, {}};
  for (std::size_t held = 2; held < two_or_nothing.lift.size(); ++held) two_or_nothing.lift[held] = 1.5 * (1 + 1e-9);
  const std::vector<std::pair<std::string, LiftedScore>> scores = {
      {"uniform",
       uniform_lift(1.5 * (1 + 1e-9), [](const Candidate& c) { return c.bm25 * (1.0 + (c.doc % 3) / 4.0); }, 1.0)},
      {"by terms", by_terms},
      {"two or nothing", two_or_nothing},
  };
  const DocFilter odd = [](DocIndex doc) { return doc % 2 == 1; };
  for (const auto& [score_name, lifted] : scores) {
    auto lifted_before = [&lifted = lifted](const Candidate& a, const Candidate& b) {
      const double sa = lifted.score(a), sb = lifted.score(b);
      return sa != sb ? sa > sb : a.doc < b.doc;
    };
    for (const DocFilter* filter : {static_cast<const DocFilter*>(nullptr), &odd}) {
      for (const auto& words : std::vector<std::vector<std::string>>{
               {"alpha"}, {"alpha", "bravo"}, {"tango", "golf", "hotel"}, {"kilo", "alpha", "echo"}}) {
        std::vector<QueryTerm> terms = terms_of(*gen, words);
        std::vector<Candidate> all;
        for (const Candidate& c : reference(*gen, terms, 100000))
          if (filter == nullptr || (*filter)(c.doc)) all.push_back(c);
        for (std::size_t k : {5u, 40u, 100000u}) {
          std::vector<Candidate> want = all;
          std::sort(want.begin(), want.end(), lifted_before);
          if (want.size() > k) want.resize(k);
          const std::size_t count = reaching(all, want);
          for (std::size_t limit : reach_limits(count, all.size())) {
            const std::string label = score_name + " " + words[0] + " k=" + std::to_string(k) + " limit " +
                                      std::to_string(limit) + (filter ? " filtered" : "");
            for (const auto& [strategy_name, strategy] : LIFTED_STRATEGIES) {
              LiftedScan scan = first_stage_lifted(*gen, terms, k, lifted, filter, limit, strategy);
              std::sort(scan.best.begin(), scan.best.end(), lifted_before);
              expect_same(scan.best, want, label + " " + strategy_name);
              EXPECT_GE(scan.bm25_reach, std::min(count, limit == NO_LIMIT ? limit : limit + 1))
                  << label << " " << strategy_name;
            }
          }
        }
      }
    }
  }
}

// Long lists over many blocks whose bounds differ a lot: most postings of
// the common words are weak (tf 1 in long documents), a few blocks hold
// strong ones, and added documents give added lists of several blocks.
// "left" and "right" mostly meet weakly, in the same blocks as a few strong
// meetings, so documents held by two driving lists get ruled out before the
// other lists are probed. Every pruned path must still give the reference's
// best k.
std::shared_ptr<const Generation> make_skewed_generation() {
  std::mt19937 rng(29);
  CorpusSnapshot corpus;
  for (int i = 0; i < 6000; ++i) {
    std::string text = "common " + random_text(rng, 30 + i % 50);
    if (i % 997 == 500) text = "common common common common common strong";  // a strong posting in a few blocks
    if (i % 1500 == 700) text += " rare rare rare";
    if (i % 3 == 0) text += " third";
    if (i % 4 == 1) text += " left right";
    if (i % 211 == 5) text = "left left right right";
    corpus.push_back({"d" + std::to_string(i), "", text});
  }
  std::shared_ptr<const Generation> gen = build_generation(std::move(corpus));
  StageRegistry none;
  IndexChanges changes;
  for (int i = 0; i < 300; ++i)
    changes.added.push_back({"new" + std::to_string(i), "", i == 250 ? "common common common rare" : "common " + random_text(rng, 40)});
  for (int i = 0; i < 6000; i += 11) changes.removed.push_back("d" + std::to_string(i));
  return with_changes(*gen, changes, none);
}

TEST(FirstStage, BlockSkippingKeepsTheExactBestK) {
  std::shared_ptr<const Generation> gen = make_skewed_generation();
  ASSERT_GT(gen->added_postings_of(*gen->term_id("common")).size(), 2 * 64u);
  LiftedScore by_terms{{}, [](const Candidate& c) { return c.bm25 * (1.0 + 0.5 * std::popcount(c.term_mask)); }, {}};
  for (std::size_t held = 0; held < by_terms.lift.size(); ++held)
    by_terms.lift[held] = (1.0 + 0.5 * static_cast<double>(held)) * (1 + 1e-9);
  by_terms.least_with.fill(1.5 * (1 - 1e-9));
  auto lifted_before = [&by_terms](const Candidate& a, const Candidate& b) {
    const double sa = by_terms.score(a), sb = by_terms.score(b);
    return sa != sb ? sa > sb : a.doc < b.doc;
  };
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"common"},
           {"common", "third"},
           {"rare", "common"},
           {"strong", "common", "third"},
           {"alpha", "common"},
           {"left", "right"},
           {"left", "right", "common"}}) {
    std::vector<QueryTerm> terms = terms_of(*gen, words);
    const std::vector<Candidate> all = reference(*gen, terms, 100000);
    for (std::size_t k : {1u, 5u, 30u, 300u}) {
      const std::string label = words[0] + " " + std::to_string(words.size()) + " words k=" + std::to_string(k);
      const std::vector<Candidate> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, all.size())));
      expect_same(first_stage(*gen, terms, k, Strategy::maxscore), want, label + " maxscore");
      std::vector<Candidate> want_lifted = all;
      std::sort(want_lifted.begin(), want_lifted.end(), lifted_before);
      want_lifted.resize(std::min(k, want_lifted.size()));
      const std::size_t count = reaching(all, want_lifted);
      for (std::size_t limit : reach_limits(count, all.size())) {
        for (const auto& [strategy_name, strategy] : LIFTED_STRATEGIES) {
          LiftedScan scan = first_stage_lifted(*gen, terms, k, by_terms, nullptr, limit, strategy);
          std::sort(scan.best.begin(), scan.best.end(), lifted_before);
          const std::string where = label + " lifted " + strategy_name + ", limit " + std::to_string(limit);
          expect_same(scan.best, want_lifted, where);
          EXPECT_GE(scan.bm25_reach, std::min(count, limit == NO_LIMIT ? limit : limit + 1)) << where;
        }
      }
    }
  }
}

// The documents a pass leaves unscored still count towards its BM25 reach.
// The best by a lift that favours both terms are weak documents holding
// both, first in index order; then come documents holding one term, most
// scoring more by BM25 than the lowest of the best yet less once lifted.
// The pass rules them out a block, a posting or a whole list at a time
// (with or without the strong documents that keep both lists read), and
// each way must leave them counted (or count again).
std::shared_ptr<const Generation> make_weak_pairs_generation(bool strong) {
  std::mt19937 rng(7);
  CorpusSnapshot corpus;
  auto filler = [&](int words) { return " " + random_text(rng, words); };
  for (int i = 0; i < 200; ++i) corpus.push_back({"both" + std::to_string(i), "", "common pair" + filler(1000 + i % 20)});
  for (int i = 0; i < 1280; ++i)
    corpus.push_back({"one" + std::to_string(i), "", (i < 640 ? "common" : "pair") + filler(20 + i % 10)});
  // A few strong ones keep both lists worth reading to the end.
  for (int i = 0; strong && i < 3; ++i) {
    corpus.push_back({"strong common" + std::to_string(i), "", "common common common common common common common common"});
    corpus.push_back({"strong pair" + std::to_string(i), "", "pair pair pair pair pair pair pair pair"});
  }
  return build_generation(std::move(corpus));
}

TEST(FirstStage, Bm25ReachCountsWhatThePassSkips) {
  LiftedScore favours_both{{}, [](const Candidate& c) { return c.bm25 * (std::popcount(c.term_mask) >= 2 ? 1.5 : 0.5); }, {}};
  favours_both.lift.fill(1.5 * (1 + 1e-9));
  favours_both.lift[1] = 0.5 * (1 + 1e-9);
  favours_both.least_with.fill(0.5 * (1 - 1e-9));
  auto lifted_before = [&](const Candidate& a, const Candidate& b) {
    const double sa = favours_both.score(a), sb = favours_both.score(b);
    return sa != sb ? sa > sb : a.doc < b.doc;
  };
  for (bool strong : {false, true}) {
    std::shared_ptr<const Generation> gen = make_weak_pairs_generation(strong);
    std::vector<QueryTerm> terms = terms_of(*gen, {"common", "pair"});
    const std::vector<Candidate> all = reference(*gen, terms, 100000);
    for (std::size_t k : {20u, 100u}) {
      std::vector<Candidate> want = all;
      std::sort(want.begin(), want.end(), lifted_before);
      want.resize(k);
      const std::size_t count = reaching(all, want);
      ASSERT_GT(count, 4 * k) << "the fixture must rank single-term documents above the lowest of the best";
      for (std::size_t limit : reach_limits(count, all.size())) {
        LiftedScan scan = first_stage_lifted(*gen, terms, k, favours_both, nullptr, limit, Strategy::maxscore);
        std::sort(scan.best.begin(), scan.best.end(), lifted_before);
        const std::string where = (strong ? "strong, k=" : "k=") + std::to_string(k) + " limit " + std::to_string(limit);
        expect_same(scan.best, want, where);
        EXPECT_GE(scan.bm25_reach, std::min(count, limit == NO_LIMIT ? limit : limit + 1)) << where;
      }
    }
  }
}

// A term-at-a-time pass passes over the documents of its longest list that
// hold no other term and score below a floor, read from the strongest
// postings of another list: postings of removed documents must not raise
// it. Here they are all of "rare"'s strong ones; the best are documents of
// "common" alone, which a floor from them would rule out.
TEST(FirstStage, RemovedDocumentsDoNotRaiseTheFloor) {
  std::mt19937 rng(3);
  CorpusSnapshot corpus;
  for (int i = 0; i < 60; ++i) corpus.push_back({"gone" + std::to_string(i), "", "rare rare rare rare rare rare"});
  for (int i = 0; i < 20; ++i) corpus.push_back({"weak" + std::to_string(i), "", "rare " + random_text(rng, 60)});
  for (int i = 0; i < 40; ++i) corpus.push_back({"short" + std::to_string(i), "", "common common"});
  for (int i = 0; i < 200; ++i) corpus.push_back({"long" + std::to_string(i), "", "common " + random_text(rng, 60)});
  for (int i = 0; i < 2000; ++i) corpus.push_back({"other" + std::to_string(i), "", random_text(rng, 30)});
  IndexChanges changes;
  for (int i = 0; i < 60; ++i) changes.removed.push_back("gone" + std::to_string(i));
  StageRegistry none;
  std::shared_ptr<const Generation> gen = with_changes(*build_generation(std::move(corpus)), changes, none);
  const std::vector<QueryTerm> terms = terms_of(*gen, {"rare", "common"});
  const LiftedScore bm25 = uniform_lift(1.0, [](const Candidate& c) { return static_cast<double>(c.bm25); }, 1.0);
  const std::vector<Candidate> want = reference(*gen, terms, 10);
  ASSERT_EQ(gen->doc_ids[want.back().doc].rfind("short", 0), 0u) << "the best must be documents of \"common\" alone";
  LiftedScan scan = first_stage_lifted(*gen, terms, 10, bm25, nullptr, NO_LIMIT, Strategy::exhaustive);
  std::sort(scan.best.begin(), scan.best.end(),
            [](const Candidate& a, const Candidate& b) { return ranks_before(a.bm25, a.doc, b.bm25, b.doc); });
  expect_same(scan.best, want, "by terms");
}

// A term-at-a-time pass cut short by a throwing filter leaves no sums
// behind for the next pass on the thread.
TEST(FirstStage, APassCutShortLeavesNothingBehind) {
  std::shared_ptr<const Generation> gen = make_generation(5, 600);
  const std::vector<QueryTerm> terms = terms_of(*gen, {"alpha", "bravo", "charlie"});
  const LiftedScore bm25 = uniform_lift(1.0, [](const Candidate& c) { return static_cast<double>(c.bm25); }, 1.0);
  const DocFilter throws = [](DocIndex) -> bool { throw std::runtime_error("filter failed"); };
  EXPECT_THROW(first_stage_lifted(*gen, terms, 20, bm25, &throws, NO_LIMIT, Strategy::exhaustive), std::runtime_error);
  LiftedScan scan = first_stage_lifted(*gen, terms, 20, bm25, nullptr, NO_LIMIT, Strategy::exhaustive);
  std::sort(scan.best.begin(), scan.best.end(),
            [](const Candidate& a, const Candidate& b) { return ranks_before(a.bm25, a.doc, b.bm25, b.doc); });
  expect_same(scan.best, reference(*gen, terms, 20), "after a failed pass");
}

TEST(FirstStage, EmptyInputs) {
  std::shared_ptr<const Generation> gen = make_generation(1, 50);
  std::vector<QueryTerm> terms = terms_of(*gen, {"alpha"});
  EXPECT_TRUE(first_stage(*gen, terms, 0).empty());
  EXPECT_TRUE(first_stage(*gen, {}, 10).empty());
}

}  // namespace
}  // namespace zirn::engine
