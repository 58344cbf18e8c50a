// Feedback terms from the best hits, and retrieve's two shapes of using them.

#include "engine/feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bm25.h"
#include "engine/engine.h"
#include "engine/generation.h"

namespace zirn::engine {
namespace {

// The best hits for "kip" share "lorn" and "vesh"; "zed" is in one of them
// only; "kipless" holds the shared words and no query word; e1 and e2 tie
// on "kip" and differ only in "lorn".
CorpusSnapshot fixture() {
  CorpusSnapshot corpus = {
      {"a1", "", "kip kip lorn vesh the zed"},
      {"a2", "", "kip kip lorn vesh the"},
      {"a3", "", "kip kip lorn vesh the"},
      {"e2", "", "kip pad pad pad pad pad"},
      {"e1", "", "kip lorn pad pad pad pad"},
      {"kipless", "", "lorn vesh lorn vesh pad pad"},
  };
  for (int i = 0; i < 40; ++i)
    corpus.push_back({"filler" + std::to_string(i), "", "pad the w" + std::to_string(i) + " zed"});
  return corpus;
}

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_stages();
    index_corpus(fixture());
  }
  void TearDown() override {
    set_feedback(DEFAULT_FEEDBACK);
    reset_index();
  }
};

std::vector<ScoredDoc> hits_of(const Generation& gen, const std::vector<std::string>& ids) {
  std::vector<ScoredDoc> best;
  for (const std::string& id : ids) best.push_back({*gen.doc_index(id), 1.0});
  return best;
}

TEST_F(FeedbackTest, TermsAreSharedByTheBestHitsAndWeighAShareOfTheQuery) {
  std::shared_ptr<const Generation> gen = current_generation();
  const QueryPlan plan = plan_query(*gen, _tokenize("kip"), "kip");
  ASSERT_EQ(plan.terms.size(), 1u);
  const FeedbackSettings settings{3, 10, 0.5, FeedbackSettings::Shape::rescore, 300};
  const std::vector<QueryTerm> terms = feedback_terms(*gen, plan, hits_of(*gen, {"a1", "a2", "a3"}), settings);

  std::vector<std::string> words;
  for (const QueryTerm& term : terms) words.push_back(gen->term_text(term.term));
  std::sort(words.begin(), words.end());
  // Not "kip" (a query word), "the" (a stop word) nor "zed" (one hit).
  EXPECT_EQ(words, (std::vector<std::string>{_tokenize("lorn")[0], _tokenize("vesh")[0]}));
  // Both are in all three hits once: each takes half of half the query's weight.
  for (const QueryTerm& term : terms)
    EXPECT_FLOAT_EQ(term.weight, plan.terms[0].weight * 0.5F * 0.5F) << gen->term_text(term.term);

  // Heavier own words: the added terms' share is capped at a query word of their idf.
  QueryPlan heavy = plan;
  for (int i = 0; i < 3; ++i) heavy.terms.push_back(plan.terms[0]);
  heavy.own_terms = heavy.terms.size();
  FeedbackSettings whole = settings;
  whole.weight = 1;
  for (const QueryTerm& term : feedback_terms(*gen, heavy, hits_of(*gen, {"a1", "a2", "a3"}), whole))
    EXPECT_FLOAT_EQ(term.weight, bm25_weight(gen->idf(term.term))) << gen->term_text(term.term);

  // Fewer documents than two, no terms; `terms` and the free slots cap them.
  EXPECT_TRUE(feedback_terms(*gen, plan, hits_of(*gen, {"a1"}), settings).empty());
  FeedbackSettings one = settings;
  one.terms = 1;
  EXPECT_EQ(feedback_terms(*gen, plan, hits_of(*gen, {"a1", "a2", "a3"}), one).size(), 1u);
  QueryPlan full = plan;
  while (full.terms.size() < MAX_QUERY_TERMS - 1) full.terms.push_back(full.terms[0]);
  EXPECT_EQ(feedback_terms(*gen, full, hits_of(*gen, {"a1", "a2", "a3"}), settings).size(), 1u);
}

TEST_F(FeedbackTest, NegatedWordsAreNeverAdded) {
  std::shared_ptr<const Generation> gen = current_generation();
  const QueryPlan plan = plan_query(*gen, _tokenize("kip"), "kip");
  const FeedbackSettings settings{3, 10, 0.5, FeedbackSettings::Shape::rescore, 300};
  struct Case {
    std::vector<std::string> negated;
    std::vector<std::string> want;
    std::size_t terms = 10;
  };
  const std::vector<Case> cases = {
      {{}, {"lorn", "vesh"}},
      {{"lorn"}, {"vesh"}},
      {{"LORN"}, {"vesh"}},
      {{"lorn vesh"}, {}},  // a negated phrase: none of its words
      {{"zed", "pad"}, {"lorn", "vesh"}},
      // One term asked: the next best stands in for a negated one.
      {{"lorn"}, {"vesh"}, 1},
      {{"vesh"}, {"lorn"}, 1},
  };
  for (const Case& c : cases) {
    FeedbackSettings asked = settings;
    asked.terms = c.terms;
    std::vector<std::string> words;
    for (const QueryTerm& term : feedback_terms(*gen, plan, hits_of(*gen, {"a1", "a2", "a3"}), asked, c.negated))
      words.push_back(gen->term_text(term.term));
    std::sort(words.begin(), words.end());
    std::vector<std::string> want;
    for (const std::string& word : c.want) want.push_back(_tokenize(word)[0]);
    EXPECT_EQ(words, want) << ::testing::PrintToString(c.negated);
  }
}

TEST_F(FeedbackTest, RescoringReordersThePoolAndASecondRetrieveAlsoFindsNewDocuments) {
  auto ids = [](const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> out;
    for (const RetrievalHit& hit : hits) out.push_back(hit.doc_id);
    return out;
  };
  struct Case {
    std::string setting;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"off", {"a2", "a3", "a1", "e2", "e1"}},
      {"rescore:3:5:0.5", {"a2", "a3", "a1", "e1", "e2"}},
      {"retrieve:3:5:0.5", {"a2", "a3", "a1", "e1", "e2", "kipless"}},
  };
  for (const Case& c : cases) {
    set_feedback(*parse_feedback(c.setting));
    EXPECT_EQ(ids(retrieve("kip", 10)), c.want) << c.setting;
  }
}

// The first ranking is finished only for the documents feedback reads; when
// they share no word to add, the whole page is still ranked as without it.
TEST_F(FeedbackTest, WithNothingToAddThePageIsRankedAsWithoutFeedback) {
  for (int i = 0; i < 12; ++i) {
    std::string text = "qo";
    for (int rep = 0; rep < i % 4; ++rep) text += " qo";
    add_to_index("q" + std::to_string(i), text + " only" + std::to_string(i));
  }
  set_feedback(FeedbackSettings{});
  const std::vector<RetrievalHit> want = retrieve("qo", 10);
  ASSERT_EQ(want.size(), 10u);
  for (const char* setting : {"rescore:3:5:0.5", "retrieve:3:5:0.5"}) {
    set_feedback(*parse_feedback(setting));
    const std::vector<RetrievalHit> got = retrieve("qo", 10);
    ASSERT_EQ(got.size(), want.size()) << setting;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].doc_id, want[i].doc_id) << setting << " #" << i;
      EXPECT_EQ(got[i].score, want[i].score) << setting << " #" << i;
    }
  }
}

// Rescoring reads each list once; its candidates are the first stage's,
// whether it scores every term or goes on from a sum over the first few
// (documents holding only earlier terms, only later ones, or both; lists
// shorter than the documents asked, a little longer, and far longer).
TEST_F(FeedbackTest, SortedScoringEqualsTheFirstStages) {
  for (int i = 0; i < 6; ++i)
    add_to_index("n" + std::to_string(i), "kip lorn w" + std::to_string(i) + " added" + std::to_string(i));
  for (int i = 0; i < 80; ++i) add_to_index("p" + std::to_string(i), "pad pad w" + std::to_string(i % 5));
  remove_from_index("a3");
  remove_from_index("filler7");
  std::shared_ptr<const Generation> gen = current_generation();
  const QueryPlan plan = plan_query(*gen, _tokenize("kip lorn pad w3 zed added2"), "");
  std::vector<DocIndex> spread;
  for (DocIndex doc = 0; doc < gen->doc_count(); doc += 1 + doc % 3) spread.push_back(doc);
  const std::vector<DocIndex> one = {*gen->doc_index("p40")};
  const std::vector<DocIndex> few = {*gen->doc_index("p8"), *gen->doc_index("p48"), *gen->doc_index("p78")};
  for (const std::vector<DocIndex>& docs : {spread, one, few}) {
    const std::vector<Candidate> want = score_documents(*gen, plan.terms, docs);
    auto expect_same = [&](const std::vector<Candidate>& got, const std::string& how) {
      ASSERT_EQ(got.size(), want.size()) << how;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].doc, want[i].doc) << how;
        EXPECT_EQ(got[i].bm25, want[i].bm25) << how << " doc " << got[i].doc;
        EXPECT_EQ(got[i].term_mask, want[i].term_mask) << how << " doc " << got[i].doc;
        EXPECT_EQ(got[i].tf_sum, want[i].tf_sum) << how << " doc " << got[i].doc;
      }
    };
    const std::string asked = std::to_string(docs.size()) + " documents, ";
    expect_same(score_sorted_documents(*gen, plan.terms, docs), asked + "all at once");
    for (std::size_t first = 0; first <= plan.terms.size(); ++first) {
      const std::span<const QueryTerm> earlier(plan.terms.data(), first);
      std::vector<Candidate> got = score_documents(*gen, earlier, docs);
      add_sorted_terms(*gen, plan.terms, first, got);
      expect_same(got, asked + "going on after " + std::to_string(first) + " terms");
    }
  }
}

// Rescored hits carry what the expanded query gives each document scored
// from scratch: its BM25, the density of all its query terms, and the
// second tier of the user's own words (read once per query, whatever the
// rankings before).
TEST_F(FeedbackTest, RescoredHitsScoreAsTheExpandedQueryFromScratch) {
  add_to_index("t1", "kip lorn wend", "kip lorn");
  add_to_index("t2", "lorn kip kip kip vesh wend", "notes");
  const FeedbackSettings settings{3, 10, 0.5, FeedbackSettings::Shape::rescore, 300};
  std::shared_ptr<const Generation> gen = current_generation();
  for (const std::string query : {"kip", "kip lorn"}) {
    set_feedback(FeedbackSettings{});
    std::vector<ScoredDoc> first;
    for (const RetrievalHit& hit : retrieve(query, static_cast<int>(settings.docs)))
      first.push_back({*gen->doc_index(hit.doc_id), hit.score});
    QueryPlan plan = plan_query(*gen, _tokenize(query), query);
    const std::vector<QueryTerm> added = feedback_terms(*gen, plan, first, settings);
    ASSERT_FALSE(added.empty()) << query;
    plan.terms.insert(plan.terms.end(), added.begin(), added.end());

    set_feedback(settings);
    const FineScoreWeights weights = sanitize(get_default_weights());
    ASSERT_GT(weights.density, 0);
    const std::vector<RetrievalHit> hits = retrieve(query, 10, true);
    ASSERT_FALSE(hits.empty()) << query;
    for (const RetrievalHit& hit : hits) {
      const std::vector<DocIndex> doc = {*gen->doc_index(hit.doc_id)};
      FineScored want = score_candidate(*gen, plan, weights, score_documents(*gen, plan.terms, doc).at(0));
      add_document_signals(*gen, plan, weights, want);
      ASSERT_TRUE(hit.signals);
      const std::string where = query + " " + hit.doc_id;
      EXPECT_EQ(hit.signals->base_score, want.signals.base_score) << where;
      EXPECT_EQ(hit.signals->density, want.signals.density) << where;
      EXPECT_EQ(hit.signals->title, want.signals.title) << where;
      EXPECT_EQ(hit.signals->compound, want.signals.compound) << where;
      EXPECT_EQ(hit.signals->phrase, want.signals.phrase) << where;
      EXPECT_EQ(hit.score, want.score) << where;
    }
  }
}

TEST(FeedbackSettingsTest, ParsesTheSettingAndRefusesTheRest) {
  const std::optional<FeedbackSettings> off = parse_feedback("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on());
  const std::optional<FeedbackSettings> rescore = parse_feedback("rescore:5:15:0.4");
  ASSERT_TRUE(rescore);
  EXPECT_EQ(rescore->shape, FeedbackSettings::Shape::rescore);
  EXPECT_EQ(rescore->docs, 5u);
  EXPECT_EQ(rescore->terms, 15u);
  EXPECT_DOUBLE_EQ(rescore->weight, 0.4);
  EXPECT_EQ(parse_feedback("retrieve:10:10:1")->shape, FeedbackSettings::Shape::retrieve);
  for (const char* bad : {"", "on", "rescore:5:15", "rescore:5:15:0.4:1", "again:5:15:0.4", "rescore:-1:15:0.4",
                          "rescore:5:33:0.4", "rescore:5:15:1.5", "rescore:5:15:nan", "rescore:5x:15:0.4",
                          "rescore:5:15:"})
    EXPECT_FALSE(parse_feedback(bad)) << bad;
}

}  // namespace
}  // namespace zirn::engine
