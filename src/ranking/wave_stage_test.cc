#include "ranking/wave_stage.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/wave_index.h"
#include "ranking/wave_query.h"

namespace zirn {
namespace {

class WaveStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::clear_stages();
    engine::reset_index();
    register_wave_stage();
  }
  void TearDown() override {
    engine::clear_stages();
    engine::reset_index();
  }

  static engine::CorpusSnapshot corpus() {
    engine::CorpusSnapshot docs;
    const char* texts[] = {"spectral fingerprints of term positions", "keyword index with postings",
                           "wave rescoring lifts spectral neighbours", "fourier transform of a composite signal",
                           "postings and spectral fingerprints together"};
    for (std::size_t i = 0; i < std::size(texts); ++i)
      docs.push_back({"doc" + std::to_string(i), "title " + std::to_string(i), texts[i]});
    return docs;
  }
};

TEST_F(WaveStageTest, BuildAppendAndResetFollowTheIndex) {
  EXPECT_FALSE(wave_indexed());
  EXPECT_EQ(dumps(wave_stats()), R"({"indexed": false})");
  engine::index_corpus(corpus());
  ASSERT_TRUE(wave_indexed());
  EXPECT_EQ(wave_stats()["n_docs"], 5);
  engine::add_to_index("doc9", "a new spectral document");
  EXPECT_EQ(wave_stats()["n_docs"], 6);
  // Replacing a document appends a row too: rows stay aligned with indices.
  engine::add_to_index("doc9", "the same id again");
  auto gen = engine::current_generation();
  ASSERT_NE(wave_state(*gen), nullptr);
  EXPECT_EQ(wave_state(*gen)->rows(), gen->doc_count());
  // A reset drops the wave state with the rest of the index.
  engine::reset_index();
  EXPECT_FALSE(wave_indexed());
  engine::add_to_index("solo", "one document after a reset");
  EXPECT_EQ(wave_stats()["n_docs"], 1);
}

// Rows appended through the index's changes are made from token ids; they
// equal the rows made from the tokens' texts, over batches that bring new
// terms, an empty document, repeats and a replaced id.
TEST_F(WaveStageTest, AppendedRowsFromTokenIdsEqualRowsFromTexts) {
  engine::index_corpus(corpus());
  const std::vector<engine::CorpusSnapshot> batches = {
      {{"new0", "t", "spectral spectral postings of an unseen zyzzyva"}, {"new1", "", ""},
       {"new2", "x", "fourier fourier fourier keyword"}, {"doc1", "t", "keyword index replaced"}},
      {{"new3", "", "zyzzyva again with spectral neighbours"}, {"new0", "", "wave wave composite"}}};
  for (const engine::CorpusSnapshot& batch : batches) {
    const auto before = engine::current_generation();
    ASSERT_NE(wave_state(*before), nullptr);
    engine::IndexChanges changes;
    changes.added = batch;
    engine::update_index(changes);
    const auto after = engine::current_generation();
    const WaveIndex* rows = wave_state(*after);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->rows(), after->doc_count());
    std::vector<std::vector<std::string>> texts;
    for (auto doc = static_cast<engine::DocIndex>(before->doc_count()); doc < after->doc_count(); ++doc)
      texts.push_back(after->doc_tokens(doc));
    const auto expected = add_docs_to_wave_index(*wave_state(*before), texts);
    for (std::size_t row = 0; row < after->doc_count(); ++row) {
      EXPECT_EQ(rows->fingerprint_of(row).power, expected->fingerprint_of(row).power) << row;
      EXPECT_EQ(rows->fingerprint_of(row).phases, expected->fingerprint_of(row).phases) << row;
    }
  }
}

TEST_F(WaveStageTest, RescoringIsDeterministicAcrossBuilds) {
  engine::index_corpus(corpus());
  const auto first = engine::retrieve("spectral fingerprints", 5);
  const WaveIndex* first_state = wave_state(*engine::current_generation());
  ASSERT_NE(first_state, nullptr);
  const auto first_powers = first_state->built->powers;
  engine::index_corpus(corpus());
  const auto second = engine::retrieve("spectral fingerprints", 5);
  EXPECT_EQ(wave_state(*engine::current_generation())->built->powers, first_powers);
  ASSERT_EQ(first.size(), second.size());
  ASSERT_FALSE(first.empty());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].doc_id, second[i].doc_id);
    EXPECT_EQ(first[i].score, second[i].score);
  }
  // The wave bonus is on top of the unstaged score.
  engine::clear_stages();
  const auto plain = engine::retrieve("spectral fingerprints", 5);
  ASSERT_FALSE(plain.empty());
  double staged_best = 0;
  for (const auto& hit : first)
    if (hit.doc_id == plain[0].doc_id) staged_best = hit.score;
  EXPECT_GT(staged_best, plain[0].score);
  EXPECT_LE(staged_best, plain[0].score + WAVE_WEIGHT + 1e-9);
}

// Retrieve finishes only hits whose ceiling can reach the top: the rescored
// score of every document stays within its own ceiling and the general one,
// and the own ceiling is near the bonus (it is exact up to rounding).
TEST_F(WaveStageTest, CeilingsBoundTheBonus) {
  engine::index_corpus(corpus());
  engine::add_to_index("late", "spectral postings added later");
  const std::shared_ptr<const engine::StageRegistry> stages = engine::stage_registry();
  ASSERT_TRUE(stages->wave.ceiling && stages->wave.hit_ceilings);
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  for (const char* query : {"spectral fingerprints", "postings", "nothing matches this"}) {
    engine::QueryContext ctx{*gen, query, query, {}, engine::_tokenize(query), {}};
    stages->wave.prepare_query(ctx);
    for (double score : {0.0, 0.5, 7.25}) {
      std::vector<engine::ScoredDoc> hits;
      for (engine::DocIndex doc = 0; doc < gen->doc_count(); ++doc) hits.push_back({doc, score});
      std::vector<engine::ScoredDoc> own = hits;
      stages->wave.rescore(ctx, hits);
      stages->wave.hit_ceilings(ctx, own);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        const engine::ScoredDoc& hit = hits[i];
        ASSERT_EQ(own[i].doc, hit.doc);
        EXPECT_LE(hit.score, own[i].score) << query << " doc " << hit.doc;
        EXPECT_NEAR(hit.score, own[i].score, 1e-6) << query << " doc " << hit.doc;
        EXPECT_LE(own[i].score, stages->wave.ceiling(ctx, score)) << query << " doc " << hit.doc;
      }
    }
  }
}

// The per-hit ceiling keeps each similarity it works out for the rescoring:
// hits rescored after some of their ceilings (and after none) get the same
// bits as a rescoring on its own.
TEST_F(WaveStageTest, RescoringAfterTheCeilingsGivesTheSameBits) {
  engine::CorpusSnapshot docs = corpus();
  for (int i = 0; i < 40; ++i)
    docs.push_back({"more" + std::to_string(i), "t", "spectral signal " + std::to_string(i) + " of postings and waves " +
                                                         std::string(static_cast<std::size_t>(i % 7), 'x')});
  engine::index_corpus(docs);
  engine::add_to_index("late", "spectral postings added later");
  const std::shared_ptr<const engine::StageRegistry> stages = engine::stage_registry();
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  for (const char* query : {"spectral fingerprints", "postings of waves"}) {
    std::vector<engine::ScoredDoc> hits;
    for (engine::DocIndex doc = 0; doc < gen->doc_count(); ++doc) hits.push_back({doc, 1.0 + 0.01 * doc});
    engine::QueryContext plain_ctx{*gen, query, query, {}, engine::_tokenize(query), {}};
    stages->wave.prepare_query(plain_ctx);
    std::vector<engine::ScoredDoc> plain = hits;
    stages->wave.rescore(plain_ctx, plain);
    for (std::size_t every : {1, 2, 3}) {
      engine::QueryContext ctx{*gen, query, query, {}, engine::_tokenize(query), {}};
      stages->wave.prepare_query(ctx);
      // Ceilings asked in two calls, some hits twice.
      std::vector<engine::ScoredDoc> first, second;
      for (std::size_t i = 0; i < hits.size(); i += every) (i % 2 ? first : second).push_back(hits[i]);
      second.push_back(hits[0]);
      stages->wave.hit_ceilings(ctx, first);
      stages->wave.hit_ceilings(ctx, second);
      std::vector<engine::ScoredDoc> rescored = hits;
      stages->wave.rescore(ctx, rescored);
      std::vector<engine::ScoredDoc> own = hits;
      stages->wave.hit_ceilings(ctx, own);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(rescored[i].score, plain[i].score) << query << " every " << every << " doc " << hits[i].doc;
        EXPECT_LE(rescored[i].score, own[i].score);
      }
    }
  }
}

}  // namespace
}  // namespace zirn
