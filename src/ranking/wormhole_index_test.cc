/*
 * Checks the routing index through in-memory posting walks and forward token callbacks. It covers
 * the block-count threshold, block ranges, the stats JSON, the 200-stem cut, routing counts, and
 * that appending documents matches one build over all of them. Fixture tests then run the
 * registered stages on the engine: a rare term and a newly added document are found through
 * routing, and the forward build matches the postings walk over the same generation.
 */
#include "ranking/wormhole_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_stage.h"

namespace zirn {
namespace {

// One stem's posting list as a walk hands it to the visitor.
struct Posting {
  std::string stem;
  double idf;
  std::vector<engine::DocIndex> docs;
  std::vector<engine::TermFreq> tfs;
};

// Captures the postings by value, so the returned walk outlives its argument; stems are visited in
// vector order.
TfPostingWalk walk(std::vector<Posting> postings) {
  return [postings = std::move(postings)](const TfPostingVisitor& visit) {
    for (const Posting& p : postings) visit(p.stem, p.idf, p.docs, p.tfs);
  };
}

// Every stem is unknown, so term overlap adds nothing to any block.
const auto no_idf = [](const std::string&) { return std::optional<double>(); };

TEST(WormholeBuild, BlockThresholdsRangesAndStatistics) {
  EXPECT_EQ(build_wormhole_index(walk({}), 0, {}, 0), nullptr);
  // 1792 documents make 7 blocks, one below MIN_BLOCKS; one more document gives 8, with a last
  // block of one document.
  EXPECT_EQ(build_wormhole_index(walk({}), 1792, {}, 0), nullptr);
  auto edge = build_wormhole_index(walk({}), 1793, {}, 0);
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->n_blocks(), 8u);
  EXPECT_EQ(edge->block_ranges.back(), (std::pair<std::size_t, std::size_t>{1792, 1793}));

  std::vector<float> powers(2000 * 64, 1.0f);
  // Every bin is 1 except bin 0 of block 7's documents, which holds the document index, so block
  // 7's mean in bin 0 is (1792 + 1999) / 2.
  for (std::size_t doc = 1792; doc < 2000; ++doc) powers[doc * 64] = static_cast<float>(doc);
  // "alpha" sits in block 0 (documents 0 and 1) and block 1 (document 300); "zero" has idf 0 and
  // is not kept.
  auto index = build_wormhole_index(walk({{"alpha", 2.0, {0, 1, 300}, {2, 3, 1}}, {"zero", 0.0, {5}, {1}}}), 2000,
                                    powers, 64);
  ASSERT_NE(index, nullptr);
  EXPECT_DOUBLE_EQ(index->block_terms[0]->at("alpha"), 10.0);  // idf x (2 + 3)
  EXPECT_EQ(index->block_terms[0]->count("zero"), 0u);
  EXPECT_NEAR(index->block_powers[7 * 64], (1792.0 + 1999.0) / 2, 1e-3);
  // Two stored stems give 0.25 per block, shown as 0.2, and 2 x 80 + 8 x 64 x 4 = 2208 estimated
  // bytes.
  EXPECT_EQ(dumps(wormhole_stats_of(index.get())),
            R"({"indexed": true, "n_docs": 2000, "n_blocks": 8, "block_size": 256, "block_ranges": )"
            R"([[0, 256], [256, 512], [512, 768], [768, 1024], [1024, 1280], [1280, 1536], [1536, 1792], )"
            R"([1792, 2000]], "top_blocks": 16, "total_terms_stored": 2, "avg_terms_per_block": 0.2, )"
            R"("has_power_spectra": true, "power_bins": 64, "estimated_bytes": 2208})");
  // 640 floats are not 2000 rows of 64, so the index has no spectra and reports 0 bins.
  auto no_spectra = build_wormhole_index(walk({}), 2000, std::span<const float>(powers.data(), 640), 64);
  EXPECT_EQ(wormhole_stats_of(no_spectra.get())["has_power_spectra"], false);
  EXPECT_EQ(wormhole_stats_of(no_spectra.get())["power_bins"], 0);
  EXPECT_EQ(dumps(wormhole_stats_of(nullptr)), R"({"indexed": false})");
  // Two documents but only one frequency.
  EXPECT_THROW(build_wormhole_index(walk({{"bad", 1.0, {1, 2}, {1}}}), 2000, {}, 0), std::invalid_argument);
}

TEST(WormholeBuild, AverageTermsPerBlockRoundsTheDecimalValue) {
  struct Case {
    std::size_t terms;
    std::size_t blocks;
    double want;
  };
  // Each stem sits only in document 0, so all `terms` stems are in block 0; 7 over 20 blocks must
  // give 0.3, and 3/8 and 5/8 give 0.4 and 0.6.
  for (const Case c : {Case{7, 20, 0.3}, Case{2, 8, 0.2}, Case{3, 8, 0.4}, Case{5, 8, 0.6}, Case{1, 8, 0.1}}) {
    std::vector<Posting> postings;
    for (std::size_t term = 0; term < c.terms; ++term) postings.push_back({"t" + std::to_string(term), 1.0, {0}, {1}});
    // blocks x 256 documents give exactly that many full blocks.
    auto index = build_wormhole_index(walk(postings), c.blocks * 256, {}, 0);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(wormhole_stats_of(index.get())["avg_terms_per_block"].get<double>(), c.want)
        << c.terms << "/" << c.blocks;
  }
}

TEST(WormholeBuild, BlockKeepsTwoHundredStemsFirstVisitedOnTies) {
  std::vector<Posting> postings;
  // 201 stems of equal weight, all in block 0; the tie keeps the first 200 visited, s0 to s199.
  for (int i = 0; i < 201; ++i) postings.push_back({"s" + std::to_string(i), 1.0, {0}, {1}});
  auto index = build_wormhole_index(walk(postings), 2048, {}, 0);
  ASSERT_EQ(index->block_terms[0]->size(), 200u);
  EXPECT_EQ(index->block_terms[0]->count("s199"), 1u);
  EXPECT_EQ(index->block_terms[0]->count("s200"), 0u);
  postings.pop_back();
  // With exactly 200 stems no cut happens and all are kept.
  EXPECT_EQ(build_wormhole_index(walk(postings), 2048, {}, 0)->block_terms[0]->size(), 200u);
}

TEST(WormholeRoute, PicksMatchingBlocksWholeAndHonoursCounts) {
  // 17 blocks; "needle" only in block 9.
  auto index = build_wormhole_index(walk({{"needle", 3.0, {9 * 256 + 4}, {1}}}), 4100, {}, 0);
  ASSERT_EQ(index->n_blocks(), 17u);
  const auto idf = [](const std::string& stem) { return stem == "needle" ? std::optional<double>(3.0) : std::nullopt; };
  // The repeated token is counted once when scored.
  const std::vector<std::string> query = {"needle", "needle"};
  const std::vector<std::int32_t> one = wormhole_route(*index, query, idf, std::nullopt, 1);
  // One block gives 256 documents, the whole of block 9 from 2304, in ascending order.
  ASSERT_EQ(one.size(), 256u);
  EXPECT_EQ(one.front(), 9 * 256);
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  const std::vector<std::int32_t> most = wormhole_route(*index, query, idf, std::nullopt);
  // Default 16 of 17 blocks drop one zero-score block: the short last block (4096 left) or a full
  // one (3844 left).
  EXPECT_TRUE(most.size() == 3844u || most.size() == 4096u);
  EXPECT_NE(std::find(most.begin(), most.end(), 9 * 256 + 4), most.end());
  EXPECT_EQ(wormhole_route(*index, query, idf, std::nullopt, 17).size(), 4100u);
  EXPECT_TRUE(wormhole_route(*index, query, idf, std::nullopt, 0).empty());
  const std::vector<float> zeros(64, 0.0f);
  // A zero spectrum and no idf leave every score at zero, but asking for all 17 blocks still
  // returns every document.
  EXPECT_EQ(wormhole_route(*index, query, no_idf, zeros, 17).size(), 4100u);
}

// Documents appended to a built index are in its blocks as a build over
// all of them puts them: the last block made again with them, then new
// blocks, with their terms and mean spectra; routing finds them.
TEST(WormholeAppend, EqualsABuildOverEveryDocument) {
  // Document d holds stems "t<d % 300>" (d % 3 + 1 times) and "w<d / 256>";
  // 2100 built (the last block of 52), then 300 added in two changes.
  std::vector<std::string> names;
  // Term numbers 0 to 299 name "t" stems and 300 to 311 name "w" stems, matching tokens_of's
  // numbering.
  for (int t = 0; t < 300; ++t) names.push_back("t" + std::to_string(t));
  for (int w = 0; w < 12; ++w) names.push_back("w" + std::to_string(w));
  ForwardTerms terms;
  terms.tokens_of = [](std::size_t doc, std::vector<std::uint32_t>& out) {
    // Document d holds t<d % 300> d % 3 + 1 times, so tf runs from 1 to 3.
    for (std::size_t repeat = 0; repeat <= doc % 3; ++repeat) out.push_back(static_cast<std::uint32_t>(doc % 300));
    out.push_back(static_cast<std::uint32_t>(300 + doc / 256));
  };
  // idf runs from 1 to 7, so block weights differ and the 200-stem cut is exercised.
  terms.idf_of = [](std::uint32_t term) { return 1.0 + term % 7; };
  terms.name_of = [&names](std::uint32_t term) -> const std::string& { return names[term]; };
  std::vector<float> powers(2400 * 64);
  for (std::size_t at = 0; at < powers.size(); ++at) powers[at] = static_cast<float>((at * 31) % 17);
  auto power_of = [&powers](std::size_t doc) { return std::span<const float>(powers.data() + doc * 64, 64); };

  // 2100 documents give 9 blocks, the last holding 52 (2048 to 2100).
  const auto base = build_wormhole_index(terms, 2100, std::span<const float>(powers.data(), 2100 * 64), 64, 1);
  const auto whole = build_wormhole_index(terms, 2400, powers, 64, 1);
  ASSERT_TRUE(base && whole);
  // One document added remakes block 8 as 2048 to 2101.
  const auto once = append_wormhole_documents(*base, terms, 2101, power_of);
  // Remakes block 8 again, full this time, then adds block 9 (2304 to 2400) for 10 blocks in all.
  const auto twice = append_wormhole_documents(*once, terms, 2400, power_of);
  ASSERT_EQ(twice->block_ranges, whole->block_ranges);
  for (std::size_t block = 0; block < whole->n_blocks(); ++block)
    EXPECT_EQ(*twice->block_terms[block], *whole->block_terms[block]) << block;
  ASSERT_EQ(twice->block_powers.size(), whole->block_powers.size());
  for (std::size_t at = 0; at < whole->block_powers.size(); ++at)
    EXPECT_FLOAT_EQ(twice->block_powers[at], whole->block_powers[at]) << at;
  // The stats, including block ranges and estimated bytes, match the single build exactly.
  EXPECT_EQ(wormhole_stats_of(twice.get()), wormhole_stats_of(whole.get()));
  // The built blocks are shared, not copied.
  EXPECT_EQ(twice->block_terms[0], base->block_terms[0]);

  const auto idf = [](const std::string& stem) { return std::optional<double>(stem[0] == 'w' ? 5.0 : 1.0); };
  for (const std::vector<std::string>& query : {std::vector<std::string>{"w9"}, std::vector<std::string>{"w8", "t5"}}) {
    // Each query uses document 2300's spectrum, so spectral scores take part in the comparison.
    std::vector<std::int32_t> got = wormhole_route(*twice, query, idf, power_of(2300), 1);
    std::vector<std::int32_t> want = wormhole_route(*whole, query, idf, power_of(2300), 1);
    EXPECT_EQ(got, want) << query.front();
  }
  // Block 9 holds only appended documents and is routed to by their word.
  const std::vector<std::int32_t> ninth = wormhole_route(*twice, std::vector<std::string>{"w9"}, idf, std::nullopt, 1);
  // w9 has idf 5 and appears only in documents 2304 to 2399, so block 9 wins with its 96
  // documents.
  ASSERT_EQ(ninth.size(), 2400u - 9 * 256);
  EXPECT_EQ(ninth.front(), 9 * 256);
}

// Clears stages and the index around each test, so registered stages and indexed documents do not
// carry over into the next test.
class RoutedRetrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration follows the clear, so each test starts with exactly the wave and wormhole
    // stages.
    engine::clear_stages();
    engine::reset_index();
    register_wave_stage();
    register_wormhole_stage();
  }
  void TearDown() override {
    engine::clear_stages();
    engine::reset_index();
  }
};

TEST_F(RoutedRetrieval, RareTermsAndNewDocumentsAreFoundThroughRouting) {
  engine::CorpusSnapshot docs;
  // 5000 documents give 20 blocks; only document 4321 holds "zymurgy".
  for (int i = 0; i < 5000; ++i)
    docs.push_back({"d" + std::to_string(i), "", "common filler words about topic " + std::to_string(i % 40) +
                                                    " and shared routing vocabulary"});
  docs[4321].text += " zymurgy";
  engine::index_corpus(docs);
  ASSERT_TRUE(wormhole_indexed());
  const auto hits = engine::retrieve("topic 7 zymurgy", 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].doc_id, "d4321");
  // The new document is added after the build, so it is found only if routing reaches the block it
  // lands in.
  engine::add_to_index("fresh", "a quixotic new document about topic");
  const auto fresh = engine::retrieve("quixotic", 5);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].doc_id, "fresh");
  engine::reset_index();
  // Resetting the index leaves no routing state.
  EXPECT_FALSE(wormhole_indexed());
}

TEST_F(RoutedRetrieval, ForwardBuildEqualsThePostingsWalk) {
  // Blocks of 256 with more than 200 stems (equal weights: ties by first
  // visit), repeated words (tf > 1), title words, a replaced id (tombstone).
  engine::CorpusSnapshot docs;
  // Ids repeat from d0 once i reaches 2500, so 100 documents replace earlier ones; "unique<i>"
  // gives each block more than 200 stems.
  for (int i = 0; i < 2600; ++i) {
    std::string text = "shared words about topic " + std::to_string(i % 37) + " unique" + std::to_string(i) +
                       " rare" + std::to_string(i / 3);
    for (int repeat = 0; repeat < i % 5; ++repeat) text += " echo" + std::to_string(i % 11);
    docs.push_back({"d" + std::to_string(i % 2500), i % 7 == 0 ? "title words " + std::to_string(i) : "", text});
  }
  engine::index_corpus(docs);
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  // Walks the generation's base postings term by term, the order the forward builder must
  // reproduce.
  const TfPostingWalk postings = [&gen](const TfPostingVisitor& visit) {
    gen->for_each_term([&](engine::TermId term, const std::string& stem, double idf) {
      const engine::PostingSpan list = gen->base_postings(term);
      visit(stem, idf, list.docs, list.tfs);
    });
  };
  // Only built_doc_count documents are covered, the same count given to the forward build below.
  const auto by_walk = build_wormhole_index(postings, gen->built_doc_count, {}, 0);
  ForwardTerms terms;
  terms.tokens_of = [&gen](std::size_t doc, std::vector<std::uint32_t>& out) {
    for (engine::TermId term : gen->doc_token_ids(static_cast<engine::DocIndex>(doc), true)) out.push_back(term);
  };
  terms.idf_of = [&gen](std::uint32_t term) { return gen->idf(term); };
  terms.name_of = [&gen](std::uint32_t term) -> const std::string& { return gen->term_text(term); };
  // One and three threads must give the same block maps and the same term_blocks.
  for (std::size_t threads : {1u, 3u}) {
    const auto by_forward = build_wormhole_index(terms, gen->built_doc_count, {}, 0, threads);
    ASSERT_NE(by_walk, nullptr);
    ASSERT_NE(by_forward, nullptr);
    ASSERT_EQ(by_forward->block_ranges, by_walk->block_ranges);
    EXPECT_EQ(by_walk->block_terms[0]->size(), 200u);
    for (std::size_t block = 0; block < by_walk->n_blocks(); ++block)
      EXPECT_EQ(*by_forward->block_terms[block], *by_walk->block_terms[block]) << block;
    EXPECT_EQ(*by_forward->term_blocks, *by_walk->term_blocks) << threads;
  }
  // The stage (forward, on the build's threads) holds the same blocks.
  const WormholeIndex* staged = wormhole_state(*gen);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(*staged->term_blocks, *by_walk->term_blocks);
}

}  // namespace
}  // namespace zirn
