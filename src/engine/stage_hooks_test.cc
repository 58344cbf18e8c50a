// The stage hooks: call order, what each hook sees, and what the engine does
// with what they return.

#include "engine/stage_hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/retrieval.h"

namespace zirn::engine {
namespace {

// Stage state that holds the document count of the generation it was made for; the tests read it
// back through gen.stage<RowsState>("wave") to check that a hook's result was attached to the
// generation.
struct RowsState : StageState {
  std::size_t rows = 0;
};

// Logs hook calls in the order they happen; the mutex lets hooks append from whatever thread the
// engine runs them on.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  // Hands back everything logged so far and empties the log, so each check sees only the calls
  // made since the previous take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
};

class StageHooksTest : public ::testing::Test {
 protected:
  // Registered stages capture this fixture's recorder by reference, so stages and index are
  // cleared both before and after each test, leaving no hook that could run once the recorder is
  // gone.
  void SetUp() override {
    clear_stages();
    reset_index();
  }
  void TearDown() override {
    clear_stages();
    reset_index();
  }
  Recorder recorder;
};

// "a" holds apples and pears, "b" pears without apples, "c" apples only and "d" neither, so
// "apples" matches "a" and "c" alone.
CorpusSnapshot corpus() {
  return {{"a", "", "green apples and red pears"},
          {"b", "", "green pears only"},
          {"c", "", "apples apples apples"},
          {"d", "", "bananas"}};
}

// Registers one stage of each kind whose hooks log their calls; the logged names are what the
// tests compare against.
void register_recording_stages(Recorder& rec) {
  register_stage(NegationStage{
      [&rec](QueryContext& ctx) {
        // Negation parse logs the raw query, marks "pears" as negated and cuts the search text
        // down to "apples"; that is why every later parse logs "apples" and why wave.prepare later
        // sees one token.
        rec.add("negation.parse:" + ctx.search_text);
        ctx.negated_terms = {"pears"};
        ctx.search_text = "apples";
      },
      [&rec](const QueryContext& ctx, std::vector<ScoredDoc>& hits) {
        // Logs how many hits reach the penalty, then cuts the score of each hit whose text holds
        // "pears" to a tenth.
        rec.add("negation.penalize:" + std::to_string(hits.size()));
        for (ScoredDoc& hit : hits)
          if (ctx.gen.doc_texts[hit.doc].find("pears") != std::string::npos) hit.score *= 0.1;
      },
      nullptr});
  register_stage(GrammarStage{
      [&rec](QueryContext& ctx) { rec.add("grammar.parse:" + ctx.search_text); },
      [&rec](const QueryContext&, std::vector<ScoredDoc>&) { rec.add("grammar.apply"); },
      [&rec](const QueryContext&) -> DocFilter {
        rec.add("grammar.filter");
        return {};
      },
      nullptr});
  register_stage(WaveStage{
      [&rec](const Generation& gen) {
        rec.add("wave.build");
        // Build stores the generation's document count: 4 for the four-document corpus.
        auto state = std::make_shared<RowsState>();
        state->rows = gen.doc_count();
        return state;
      },
      [&rec](const Generation& gen, const StageState* previous, DocIndex doc) -> std::shared_ptr<const StageState> {
        rec.add("wave.add:" + std::to_string(doc));
        // Add returns nothing when there is no earlier state; otherwise it makes a fresh state
        // counting the grown generation.
        if (previous == nullptr) return nullptr;
        auto state = std::make_shared<RowsState>();
        state->rows = gen.doc_count();
        return state;
      },
      [&rec](QueryContext& ctx) { rec.add("wave.prepare:" + std::to_string(ctx.tokens.size())); },
      [&rec](const QueryContext&, std::vector<ScoredDoc>&) { rec.add("wave.rescore"); },
      nullptr, nullptr, nullptr});
  register_stage(SpatialStage{
      [&rec](const Generation& gen) -> std::shared_ptr<const StageState> {
        // Logs whether the wave state is already visible on the generation being built, which
        // shows wave's build ran first.
        rec.add(std::string("spatial.build:") + (gen.stage<RowsState>("wave") ? "sees-wave" : "no-wave"));
        return nullptr;
      },
      [&rec](const QueryContext&, std::span<const ScoredDoc> top) {
        rec.add("spatial.widen:" + std::to_string(top.size()));
        // Doc index 3 is "d" in corpus order.
        return std::vector<DocIndex>{3};  // "bananas": holds no query term
      }});
  register_stage(RoutingStage{
      [&rec](const Generation&) -> std::shared_ptr<const StageState> {
        rec.add("routing.build");
        return nullptr;
      }});
}

TEST_F(StageHooksTest, BuildHooksRunInOrderOnTheNewGeneration) {
  register_recording_stages(recorder);
  index_corpus(corpus());
  // Build hooks run in registration order, and only once per indexing.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"wave.build", "spatial.build:sees-wave", "routing.build"}));
  ASSERT_NE(current_generation()->stage<RowsState>("wave"), nullptr);
  EXPECT_EQ(current_generation()->stage<RowsState>("wave")->rows, 4u);

  // Adding "e" to four documents gives it index 4, and only the wave stage's add hook is logged;
  // its new state counts five rows.
  add_to_index("e", "more apples");
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"wave.add:4"}));
  EXPECT_EQ(current_generation()->stage<RowsState>("wave")->rows, 5u);
}

TEST_F(StageHooksTest, RetrievalHooksRunInOrder) {
  register_recording_stages(recorder);
  index_corpus(corpus());
  recorder.take();
  // The penalty comes last, so no bonus lifts a penalised hit back. The
  // pruned path ranks every document itself, so it asks no spatial extras.
  for (bool prune : {false, true}) {
    set_retrieve_pruning(prune);
    std::vector<RetrievalHit> hits = retrieve("apples NOT pears", 10);
    // The two hits are "a" and "c", the only documents holding "apples", so widen and penalize
    // both log 2.
    std::vector<std::string> order = {"negation.parse:apples NOT pears", "grammar.parse:apples", "wave.prepare:1",
                                      "grammar.filter", "spatial.widen:2", "wave.rescore",
                                      "grammar.apply", "negation.penalize:2"};
    if (prune) std::erase(order, "spatial.widen:2");
    EXPECT_EQ(recorder.take(), order);
    // "c" has no pears; "a" holds pears and was penalised below it. "d", the
    // spatial extra, holds no query term and stays out.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].doc_id, "c");
    EXPECT_EQ(hits[1].doc_id, "a");
  }
}

// Bonus 2.0 on every hit versus a tenth for hits holding pears: penalised after the bonus, a hit
// of BM25 s scores (s + 2) * 0.1, below 1 while s is under 8.
TEST_F(StageHooksTest, PenaltyAppliesToTheWaveBonusToo) {
  register_stage(NegationStage{[](QueryContext& ctx) { ctx.negated_terms = {"pears"}; },
                               [](const QueryContext& ctx, std::vector<ScoredDoc>& hits) {
                                 for (ScoredDoc& hit : hits)
                                   if (ctx.gen.doc_texts[hit.doc].find("pears") != std::string::npos) hit.score *= 0.1;
                               },
                               nullptr});
  // Only rescore is set on this wave stage.
  WaveStage wave;
  wave.rescore = [](const QueryContext&, std::vector<ScoredDoc>& hits) {
    for (ScoredDoc& hit : hits) hit.score += 2.0;
  };
  register_stage(std::move(wave));
  index_corpus(corpus());
  // Penalised before the bonus, "a" and "b" would score above 2 and pass
  // "c"'s neighbours; penalised after it, their whole score is a tenth.
  std::vector<RetrievalHit> hits = retrieve("green apples", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc_id, "c");
  // "c" holds no pears, so it keeps its BM25 plus the full 2.0 bonus.
  EXPECT_GT(hits[0].score, 2.0);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LT(hits[i].score, 1.0) << hits[i].doc_id;
}

TEST_F(StageHooksTest, FieldFilterRunsBeforeTheDepthCut) {
  // 40 documents rank above the one that passes the filter; the depth is 5.
  CorpusSnapshot docs;
  for (int i = 0; i < 40; ++i) docs.push_back({"d" + std::to_string(i), "", "common common common word"});
  docs.push_back({"wanted", "", "a long text that holds the common word once among many other words"});
  index_corpus(std::move(docs));
  // Depth is restored before any assertion, so a failing ASSERT, which returns early, cannot leave
  // it at 5.
  const int configured = get_search_depth();
  set_search_depth(5);
  int asked = 0;
  // Counts each call and passes only "wanted"; gen is captured by reference from the query
  // context.
  register_stage(GrammarStage{nullptr, nullptr, [&asked](const QueryContext& ctx) -> DocFilter {
                                return [&asked, &gen = ctx.gen](DocIndex doc) {
                                  ++asked;
                                  return gen.doc_ids[doc] == "wanted";
                                };
                              },
                              nullptr});
  register_stage(SpatialStage{nullptr, [](const QueryContext&, std::span<const ScoredDoc>) {
                                // Spatial extras 0 to 2 are "d0" to "d2", which fail the filter,
                                // so they must not enter the result either.
                                return std::vector<DocIndex>{0, 1, 2};  // fail the filter
                              }});
  std::vector<RetrievalHit> hits = retrieve("common", 10);
  set_search_depth(configured);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc_id, "wanted");
  // A nonzero count shows the filter was really consulted, not bypassed.
  EXPECT_GT(asked, 0);
}

TEST_F(StageHooksTest, KeywordSearchRunsNoStage) {
  register_recording_stages(recorder);
  index_corpus(corpus());
  recorder.take();
  // Keyword search takes a path that calls no stage hook at all.
  keyword_search("apples NOT pears");
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(StageHooksTest, WithoutStagesEverythingStillWorks) {
  index_corpus(corpus());
  // With no stage registered, "apples" still finds "a" and "c", and the generation holds no stage
  // state.
  EXPECT_EQ(retrieve("apples", 10).size(), 2u);
  EXPECT_TRUE(current_generation()->stages.empty());
}

}  // namespace
}  // namespace zirn::engine
