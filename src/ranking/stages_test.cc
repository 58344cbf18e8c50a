// Every ranking stage together inside the core index's retrieve, on a
// corpus large enough for all of them (wave, spatial, block routing): one
// row per kind of query. Each row checks that every hit holds a query term
// and what its own kind must do.

#include "ranking/stages.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "engine/retrieval.h"
#include "engine/stage_hooks.h"
#include "ranking/query_grammar_stage.h"
#include "ranking/spatial_stage.h"
#include "ranking/wormhole_stage.h"

namespace zirn {
namespace {

using engine::RetrievalHit;

constexpr int DOCS = 2600;  // 11 blocks of routing, far above the spatial minimum
constexpr int TOP_K = 20;

// Filler words with a skewed distribution, so posting lists of every length.
std::string filler(std::mt19937& rng, int words) {
  static const std::vector<std::string> VOCAB = [] {
    std::vector<std::string> vocab;
    for (const char* word : {"data", "file", "value", "system", "error", "code", "list", "table", "server",
                             "client", "index", "query", "buffer", "thread", "signal", "module", "branch",
                             "config", "stream", "socket", "parser", "kernel", "memory", "cache", "python"})
      vocab.emplace_back(word);
    for (int i = 0; i < 200; ++i) vocab.push_back("word" + std::to_string(i));
    return vocab;
  }();
  std::geometric_distribution<std::size_t> pick(0.04);
  std::string text;
  for (int i = 0; i < words; ++i) text += VOCAB[std::min(pick(rng), VOCAB.size() - 1)] + " ";
  return text;
}

engine::CorpusSnapshot corpus() {
  std::mt19937 rng(23);
  engine::CorpusSnapshot docs;
  for (int i = 0; i < DOCS; ++i) {
    std::string text = filler(rng, 40 + i % 60);
    if (i == 1234) text += " the zyxquux appears once";
    if (i % 311 == 5) text += " xarray datasets";                                // rare: 9 documents
    if (i % 622 == 5) text += " netcdf";                                         // 5 of them
    if (i % 40 == 3) text += " git stores each commit; amend it later";          // the words, apart
    if (i == 2001) text += " run git commit --amend to fix the last message";  // the exact phrase
    if (i % 9 == 0) text += " python python snake";
    std::string title = i % 500 == 7 ? "annual report " + std::to_string(i) : "notes-" + std::to_string(i) + ".md";
    if (i % 500 == 7) text += " python";
    docs.push_back({"d" + std::to_string(i), title, text});
  }
  return docs;
}

class StagesTogetherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine::clear_stages();
    register_ranking_stages();
    engine::index_corpus(corpus());
  }
  static void TearDownTestSuite() {
    engine::clear_stages();
    engine::reset_index();
  }

  static const engine::Generation& gen() {
    static std::shared_ptr<const engine::Generation> held = engine::current_generation();
    return *held;
  }
  static std::string text_of(const std::string& doc_id) {
    return to_lower(gen().doc_texts[*gen().doc_index(doc_id)]);
  }
  static std::set<std::string> tokens_of(const std::string& doc_id) {
    const engine::DocIndex doc = *gen().doc_index(doc_id);
    std::vector<std::string> tokens = gen().doc_tokens(doc, true);
    return {tokens.begin(), tokens.end()};
  }
  static double score_of(const std::vector<RetrievalHit>& hits, const std::string& doc_id) {
    for (const RetrievalHit& hit : hits)
      if (hit.doc_id == doc_id) return hit.score;
    return -1;
  }
};

struct Row {
  const char* kind;
  const char* query;
  std::vector<std::string> terms;  // the query's positive words; every hit holds one
  std::size_t expected_hits;       // 0: at least one, no exact count
  std::function<void(const std::vector<RetrievalHit>&)> check;
  int depth = 0;  // search depth for the row; 0: the configured one
};

TEST_F(StagesTogetherTest, EveryQueryKindWithEveryStage) {
  ASSERT_TRUE(wormhole_indexed());
  ASSERT_TRUE(spatial_indexed());
  const std::vector<Row> rows = {
      {"unique term", "zyxquux", {"zyxquux"}, 1, [](const auto& hits) { EXPECT_EQ(hits[0].doc_id, "d1234"); }},
      {"rare term", "xarray", {"xarray"}, 9, nullptr},
      {"common term", "python", {"python"}, TOP_K, nullptr},
      {"two common terms", "data error", {"data", "error"}, TOP_K, nullptr},
      {"quoted phrase with flags", "\"git commit --amend\"", {"git", "commit", "amend"}, TOP_K,
       [](const auto& hits) {
         // The chunk holding the exact phrase leads, with the phrase boost on
         // what the same words score unquoted.
         EXPECT_EQ(hits[0].doc_id, "d2001");
         EXPECT_DOUBLE_EQ(hits[0].score, 2.0 * score_of(engine::retrieve("git commit amend", TOP_K), "d2001"));
       }},
      {"field filter plus common word", "title:annual python", {"python"}, 6,
       [](const auto& hits) {
         for (const RetrievalHit& hit : hits) EXPECT_NE(engine::get_doc_title(hit.doc_id).find("annual"), std::string::npos);
       },
       // Far more python documents outrank the annual reports than this
       // depth holds: the filter must run before the cut.
       20},
      {"negated term", "xarray -netcdf", {"xarray"}, 9,
       [](const auto& hits) {
         // The penalty comes last: a hit holding netcdf keeps a tenth of its
         // whole score (wave bonus included), and no hit without it is
         // ranked below one with it.
         const std::vector<RetrievalHit> plain = engine::retrieve("xarray", TOP_K);
         bool penalised_seen = false;
         for (const RetrievalHit& hit : hits) {
           const bool holds = text_of(hit.doc_id).find("netcdf") != std::string::npos;
           if (holds) {
             EXPECT_DOUBLE_EQ(hit.score, 0.1 * score_of(plain, hit.doc_id)) << hit.doc_id;
           }
           EXPECT_FALSE(penalised_seen && !holds) << hit.doc_id << " ranked below a penalised hit";
           penalised_seen = penalised_seen || holds;
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + ": " + row.query);
    const int configured = engine::get_search_depth();
    if (row.depth > 0) engine::set_search_depth(row.depth);
    const std::vector<RetrievalHit> hits = engine::retrieve(row.query, TOP_K);
    engine::set_search_depth(configured);
    if (row.expected_hits > 0) {
      EXPECT_EQ(hits.size(), row.expected_hits);
    } else {
      EXPECT_FALSE(hits.empty());
    }
    for (const RetrievalHit& hit : hits) {
      const std::set<std::string> tokens = tokens_of(hit.doc_id);
      bool holds = false;
      for (const std::string& term : row.terms)
        for (const std::string& token : engine::_tokenize(term)) holds = holds || tokens.count(token) > 0;
      EXPECT_TRUE(holds) << hit.doc_id << " holds no query term (score " << hit.score << ")";
    }
    if (row.check && !hits.empty()) row.check(hits);
  }
}


// Pruning (bounded fine scoring, post stages only where their ceilings can
// reach the top) against finishing every candidate: the same hits, the same
// scores and the same signals, for every kind of query, weight setting, pool
// size and search depth, with the stages on and off.
void expect_same_hits(const std::vector<RetrievalHit>& got, const std::vector<RetrievalHit>& want,
                      const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc_id, want[i].doc_id) << label << " rank " << i;
    EXPECT_EQ(got[i].score, want[i].score) << label << " rank " << i;
    ASSERT_TRUE(got[i].signals && want[i].signals) << label;
    const engine::ScoreSignals& a = *got[i].signals;
    const engine::ScoreSignals& b = *want[i].signals;
    EXPECT_EQ(std::vector<double>({a.base_score, a.density, a.compound, a.phrase, a.title, a.filename,
                                   a.all_present, a.absence_penalty}),
              std::vector<double>({b.base_score, b.density, b.compound, b.phrase, b.title, b.filename,
                                   b.all_present, b.absence_penalty}))
        << label << " rank " << i;
  }
}

engine::FineScoreWeights scaled(double factor) {
  engine::FineScoreWeights weights = engine::get_default_weights();
  for (std::string_view name : engine::FineScoreWeights::NAMES) *weights.find(name) *= factor;
  return weights;
}

// Kinds of query for the pruning checks; a widened one is the query, then
// its widening terms after a "|".
const std::vector<std::string> PRUNING_QUERIES = {
    "zyxquux", "xarray", "python", "data error", "snake python data", "\"git commit --amend\"",
    "git commit amend", "title:annual python", "xarray -netcdf", "(python OR snake) error", "annual report",
    "notes-7.md python", "the of", "word3 word17 word40 word2 word9",
    "xarray|netcdf python", "data error|snake data word3", "\"git commit --amend\"|python"};

// Retrieve pruned equals retrieve finishing every candidate for `query` at
// `top_k` and search depth `depth` (0: automatic).
void expect_pruning_exact(const std::string& query, const engine::FineScoreWeights& weights, int top_k, int depth,
                          const std::string& label) {
  const int configured = engine::get_search_depth();
  if (depth > 0) engine::set_search_depth(depth);
  const std::size_t bar = query.find('|');
  const std::string own = query.substr(0, bar);
  const std::string widening = bar == std::string::npos ? "" : query.substr(bar + 1);
  engine::set_retrieve_pruning(false);
  const std::vector<RetrievalHit> want = engine::retrieve(own, top_k, true, &weights, widening);
  engine::set_retrieve_pruning(true);
  const std::vector<RetrievalHit> got = engine::retrieve(own, top_k, true, &weights, widening);
  engine::set_search_depth(configured);
  expect_same_hits(got, want, label);
}

TEST_F(StagesTogetherTest, PruningGivesTheExhaustiveTopK) {
  engine::FineScoreWeights titles = engine::get_default_weights();
  titles.title = 4;
  titles.absence_penalty = 1;
  const std::vector<std::pair<std::string, engine::FineScoreWeights>> weightings = {
      {"default", engine::get_default_weights()}, {"zero", scaled(0)}, {"x25", scaled(25)}, {"titles", titles}};
  for (bool stages_on : {true, false}) {
    if (!stages_on) engine::clear_stages();
    for (const auto& [weighting, weights] : weightings)
      for (const std::string& query : PRUNING_QUERIES)
        for (int top_k : {1, 10, 60, 500})
          for (int depth : {0, 40, 2500})
            expect_pruning_exact(query, weights, top_k, depth,
                                 query + " | " + weighting + " k=" + std::to_string(top_k) + " depth=" +
                                     std::to_string(depth) + (stages_on ? " stages" : " core"));
  }
  register_ranking_stages();
}

// One ranking per query, whatever top_k asks: a smaller top_k gives the
// first hits of a larger one, score for score, past the second tier (300),
// the pool (500) and the tiers after it, with the search depth cut short
// (40: matches past it follow by BM25) or not, pruned or not; and a hit
// comes once.
TEST_F(StagesTogetherTest, SmallerAsksAreThePrefixOfTheDeepest) {
  const std::string queries[] = {"python", "data error", "(python OR snake) error", "xarray -netcdf",
                                 "title:annual python", "git commit amend", "word3 word17 word40"};
  const int ASKS[] = {1, 20, 300, 301, 499, 500, 501, 999, 1000, 1001, 1499, 1500, 1501};
  for (int depth : {0, 40, 700}) {
    engine::set_search_depth(depth);
    for (const std::string& query : queries) {
      const std::string label = query + " depth=" + std::to_string(depth);
      const std::vector<RetrievalHit> deepest = engine::retrieve(query, DOCS, true);
      std::set<std::string> seen;
      for (const RetrievalHit& hit : deepest) EXPECT_TRUE(seen.insert(hit.doc_id).second) << label << " " << hit.doc_id;
      engine::set_retrieve_pruning(false);
      const std::vector<RetrievalHit> unpruned = engine::retrieve(query, DOCS, true);
      engine::set_retrieve_pruning(true);
      expect_same_hits(unpruned, deepest, label + " unpruned");
      for (int top_k : ASKS) {
        const std::vector<RetrievalHit> hits = engine::retrieve(query, top_k, true);
        ASSERT_EQ(hits.size(), std::min<std::size_t>(static_cast<std::size_t>(top_k), deepest.size()))
            << label << " k=" << top_k;
        const std::vector<RetrievalHit> prefix(deepest.begin(), deepest.begin() + static_cast<std::ptrdiff_t>(hits.size()));
        expect_same_hits(hits, prefix, label + " k=" + std::to_string(top_k));
      }
    }
    // Every match is ranked, within the depth or past it.
    EXPECT_EQ(engine::retrieve("python", DOCS).size(), gen().doc_freq(engine::_tokenize("python")[0])) << depth;
  }
  engine::set_search_depth(0);
}

}  // namespace
}  // namespace zirn
