// The second tier's signals that read the document (compound, phrase,
// title) on small texts.

#include "engine/fine_score.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/first_stage.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {
namespace {

struct Case {
  std::string title, text, query;
  double compound_share;  // share of neighbouring query-term pairs within the window
  bool phrase;
};

const std::vector<Case> CASES = {
    {"", "kip mox lun", "kip mox lun", 1.0, true},
    {"", "lun pad pad pad kip mox", "kip mox lun", 0.5, false},
    {"", "kip mox mox lun", "kip mox lun", 1.0, false},
    {"", "kip kip mox lun", "kip mox lun", 1.0, true},  // the phrase after a false start
    {"", "pad pad pad pad kip pad pad pad mox", "kip mox lun", 0.0, false},
    {"", "kip pad pad mox pad pad pad lun pad kip mox lun", "kip mox lun", 1.0, true},  // pairs done before the phrase
    {"", "kip pad pad pad lun", "kip mox lun", 0.0, false},  // pairs are neighbours in the query only
    {"kip mox lun", "lun pad pad pad pad mox pad pad pad pad kip", "kip mox lun", 0.0, false},  // the title does not count
    {"", "kip the mox", "kip the mox", 1.0, true},  // stop words belong to the phrase
    {"", "kip mox the", "kip the mox", 1.0, false},
    {"", "mox kip", "kip mox", 1.0, false},
    // A phrase that repeats its own start: a partial match must restart
    // from the longest part that can still grow.
    {"", "kip kip kip mox", "kip kip mox", 1.0, true},
    {"", "kip mox kip mox kip lun", "kip mox kip lun", 1.0, true},
    {"", "kip mox kip pad kip lun", "kip mox kip lun", 0.5, false},
    {"", "kip mox kip kip mox kip lun", "kip mox kip lun", 1.0, true},
    // Rare words take ids of two bytes (see FILLER).
    {"", "pad zeb pad yak", "zeb yak", 1.0, false},
    {"", "pad zeb yak", "zeb yak", 1.0, true},
    {"", "kip zeb the yak", "zeb the yak", 1.0, true},
};

// Words that every filler document holds, so that they take the first ids
// and the cases' rare words need more than one byte.
std::string filler_text() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "w" + std::to_string(i) + " ";
  return text;
}

TEST(FineScore, CompoundAndPhraseFollowTheText) {
  clear_stages();
  CorpusSnapshot corpus;
  for (std::size_t i = 0; i < CASES.size(); ++i)
    corpus.push_back({"c" + std::to_string(i), CASES[i].title, CASES[i].text});
  for (int copy = 0; copy < 3; ++copy) corpus.push_back({"filler" + std::to_string(copy), "", filler_text()});
  index_corpus(corpus);
  std::shared_ptr<const Generation> gen = current_generation();
  ASSERT_GE(gen->term_id(_tokenize("zeb").at(0)).value_or(0), 0x80u);
  FineScoreWeights weights;
  weights.compound = 1;
  weights.phrase = 1;
  for (std::size_t i = 0; i < CASES.size(); ++i) {
    const Case& c = CASES[i];
    QueryPlan plan = plan_query(*gen, _tokenize(c.query), c.query);
    std::optional<DocIndex> doc = gen->doc_index("c" + std::to_string(i));
    ASSERT_TRUE(doc.has_value());
    std::vector<DocIndex> docs = {*doc};
    std::vector<Candidate> found = score_documents(*gen, plan.terms, docs);
    ASSERT_EQ(found.size(), 1u);
    FineScored hit = score_candidate(*gen, plan, weights, found[0]);
    add_document_signals(*gen, plan, weights, hit);
    const ScoreSignals& s = hit.signals;
    EXPECT_EQ(s.compound, s.base_score * c.compound_share) << c.text;
    EXPECT_EQ(s.phrase, c.phrase ? s.base_score : 0.0) << c.text;
  }
  reset_index();
}

// The title signal counts the title and, when more text follows it, a short
// first line (a heading); never words further down. A chunk's context line
// is no heading: the chunk's own first line after it may be.
TEST(FineScore, TitleShareCountsTheHeading) {
  struct TitleCase {
    std::string title, text;
    double share;  // of the query "kip mox"
  };
  const std::string long_line = "kip " + std::string(40 * 4, 'a') + " " + std::string(40 * 4, 'b') + " " +
                                std::string(100, 'c') + "\nmox pad";
  std::string many_words = "kip";
  for (int i = 0; i < 30; ++i) many_words += " pad";
  const std::vector<TitleCase> cases = {
      {"kip notes.txt", "pad pad\nmox mox", 0.5},       // title only
      {"notes.txt", "Kip and Mox\npad pad pad", 1.0},   // heading holds both
      {"kip.txt", "mox pad\npad", 1.0},                 // one from each
      {"notes.txt", "pad pad\nkip mox pad", 0.0},       // below the heading
      {"notes.txt", "kip mox pad pad", 0.0},             // one line: no heading
      {"notes.txt", many_words + "\nmox", 0.0},          // too many words
      {"notes.txt", long_line, 0.0},                     // too long
      {"notes.txt", "\nkip mox", 0.0},                   // empty first line
      {"notes.txt", "[Context: Kip, Mox]\npad pad\npad", 0.0},
      {"notes.txt", "[Context: Kip, Mox]\n\npad pad pad pad", 0.0},
      {"notes.txt", "[Context: Lun]\n\nKip and Mox\npad pad", 1.0},
      {"notes.txt", "[Context: Kip]\nMox pad\npad", 0.5},
      {"notes.txt", "[Context: Pad\n\nLun, Kip]\nMox pad\npad", 0.5},  // a name across lines
      {"kip.txt", "[Context: Mox]\npad\npad", 0.5},
      {"notes.txt", "[Context: Kip] and Mox\npad pad", 1.0},  // a file's own first line
  };
  clear_stages();
  CorpusSnapshot corpus;
  for (std::size_t i = 0; i < cases.size(); ++i) corpus.push_back({"t" + std::to_string(i), cases[i].title, cases[i].text});
  // Built whole, and added one by one to a built index.
  CorpusSnapshot filler;
  for (int i = 0; i < 40; ++i) filler.push_back({"f" + std::to_string(i), "", "pad filler\ntext " + std::to_string(i)});
  for (bool added : {false, true}) {
    index_corpus(added ? filler : corpus);
    if (added)
      for (const SnapshotDoc& doc : corpus) add_to_index(doc.doc_id, doc.text, doc.title);
    std::shared_ptr<const Generation> gen = current_generation();
    FineScoreWeights weights;
    weights.title = 1;
    QueryPlan plan = plan_query(*gen, _tokenize("kip mox"), "kip mox");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<DocIndex> docs = {*gen->doc_index("t" + std::to_string(i))};
      ASSERT_EQ(docs[0] >= gen->built_doc_count, added);
      std::vector<Candidate> found = score_documents(*gen, plan.terms, docs);
      ASSERT_EQ(found.size(), 1u);
      FineScored hit = score_candidate(*gen, plan, weights, found[0]);
      add_document_signals(*gen, plan, weights, hit);
      EXPECT_DOUBLE_EQ(hit.signals.title, hit.signals.base_score * cases[i].share) << cases[i].text << " added " << added;
    }
  }
  reset_index();
}

// A word a chunk's context line carries (a name an earlier chunk of its file
// mentioned) finds the chunk, at CONTEXT_TERM_WEIGHT of the word's BM25,
// and counts in no other signal: a chunk whose text holds the word ranks
// above every chunk that only carries it, a short one too.
TEST(FineScore, ContextLineWordsFindTheChunkBelowItsHolders) {
  clear_stages();
  CorpusSnapshot corpus = {{"holder", "a.txt", "pad lun kip pad pad pad pad pad pad pad pad pad"},
                           {"carrier", "a.txt", "[Context: Kip]\npad lun pad pad pad pad pad pad pad pad pad"},
                           {"short", "a.txt", "[Context: Kip, Zeb]\npad"},
                           {"both", "a.txt", "[Context: Kip]\n\npad kip pad"},
                           {"phrase", "a.txt", "[Context: Kip Lun]\nmox pad"},
                           {"own line", "b.txt", "[Context: Kip] pad\npad"}};
  for (int i = 0; i < 20; ++i) corpus.push_back({"f" + std::to_string(i), "c.txt", "pad filler text"});
  auto signals_of = [](const std::vector<RetrievalHit>& hits, const std::string& id) -> ScoreSignals {
    for (const RetrievalHit& hit : hits)
      if (hit.doc_id == id) return hit.signals.value();
    ADD_FAILURE() << id << " not found";
    return {};
  };
  auto ids_of = [](const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> ids;
    for (const RetrievalHit& hit : hits) ids.push_back(hit.doc_id);
    return ids;
  };
  // Built whole, and added to a built index.
  for (bool added : {false, true}) {
    SCOPED_TRACE(added ? "added" : "built");
    index_corpus(added ? CorpusSnapshot(corpus.begin() + 6, corpus.end()) : corpus);
    if (added)
      for (std::size_t i = 0; i < 6; ++i) add_to_index(corpus[i].doc_id, corpus[i].text, corpus[i].title);

    const std::vector<RetrievalHit> hits = retrieve("Kip", 10, true);
    const std::vector<std::string> order = ids_of(hits);
    ASSERT_EQ(order.size(), 6u);
    // The holders first (the one holding it twice, shorter, before the other).
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"own line", "both", "holder"}));
    const ScoreSignals holder = signals_of(hits, "holder");
    const ScoreSignals carrier = signals_of(hits, "carrier");
    // Same tf and length: the carrier's BM25 is the word's, weighed down.
    EXPECT_NEAR(carrier.base_score, holder.base_score * CONTEXT_TERM_WEIGHT, 1e-6);
    EXPECT_EQ(holder.absence_penalty, 0);
    EXPECT_GT(carrier.absence_penalty, 0) << "the carrier does not hold the word";
    EXPECT_EQ(carrier.title, 0);

    // A phrase that stands only in a context line is none of the chunk's.
    const ScoreSignals phrase = signals_of(retrieve("kip lun", 10, true), "phrase");
    EXPECT_EQ(phrase.phrase, 0);
    EXPECT_EQ(phrase.compound, 0);
    // A word only context lines carry still finds them.
    EXPECT_EQ(ids_of(retrieve("zeb", 10)), std::vector<std::string>{"short"});
    // The line's own mark is no word of the chunk (a file's own text
    // that merely starts so holds it).
    EXPECT_EQ(ids_of(retrieve("context", 10)), std::vector<std::string>{"own line"});
    // Keyword hits name the word as the user wrote it, once.
    for (const KeywordHit& hit : keyword_search("KIP", 10))
      EXPECT_EQ(hit.matched_terms, std::vector<std::string>{"kip"}) << hit.doc_id;
  }
  reset_index();
}

// Widening terms reach documents through BM25 at a lower weight than the
// query's own words; the signals (absence, all present, title, phrase)
// count the user's words only.
TEST(FineScore, WideningTermsWeighLessAndCountInNoSignal) {
  clear_stages();
  index_corpus(CorpusSnapshot{{"own", "", "kip lun pad"},
                              {"near", "", "mox lun pad"},
                              {"title", "mox notes", "pad lun pad"},
                              {"own2", "", "kip pad pad"},  // kip as common as mox
                              {"filler1", "", "pad pad pad"},
                              {"filler2", "", "pad pad pad"}});
  auto signals_of = [](const std::vector<RetrievalHit>& hits, const std::string& id) -> ScoreSignals {
    for (const RetrievalHit& hit : hits)
      if (hit.doc_id == id) return hit.signals.value();
    ADD_FAILURE() << id << " not found";
    return {};
  };

  const std::vector<RetrievalHit> widened = retrieve("kip", 10, true, nullptr, "mox kip");
  ASSERT_EQ(widened.size(), 4u);
  EXPECT_EQ(widened[0].doc_id, "own");
  EXPECT_EQ(widened[2].doc_id, "near");
  const ScoreSignals own = signals_of(widened, "own");
  const ScoreSignals near = signals_of(widened, "near");
  // Same tf, length and df: the neighbour's BM25 is the word's, weighed down.
  EXPECT_NEAR(near.base_score, own.base_score * WIDENED_TERM_WEIGHT, 1e-6);
  EXPECT_EQ(own.absence_penalty, 0) << "a missing neighbour is no missing query word";
  EXPECT_GT(near.absence_penalty, 0) << "the query's word is missing";
  EXPECT_EQ(signals_of(widened, "title").title, 0) << "a neighbour in the title is no query word in it";

  // Two words of the user's own: all present and the phrase hold without the
  // neighbour.
  const std::vector<RetrievalHit> two = retrieve("kip lun", 10, true, nullptr, "mox");
  const ScoreSignals both = signals_of(two, "own");
  EXPECT_GT(both.all_present, 0);
  EXPECT_GT(both.phrase, 0);
  EXPECT_EQ(both.absence_penalty, 0);
  EXPECT_GT(signals_of(two, "near").absence_penalty, 0);

  // Query words no document holds: their neighbours find nothing either.
  EXPECT_TRUE(retrieve("zzqx", 10, false, nullptr, "mox").empty());
  reset_index();
}

// The bounds retrieve prunes by: no candidate's first tier exceeds its BM25
// score times first_tier_factor for the query terms it holds (a factor
// that grows with them) nor falls below it times first_tier_least for any
// term it holds, and the second tier adds no more than
// second_tier_ceiling, for every query against every document (titles,
// headings, file names, phrases, missing terms) and several weightings.
TEST(FineScore, BoundsHoldForEveryDocument) {
  clear_stages();
  CorpusSnapshot corpus;
  for (std::size_t i = 0; i < CASES.size(); ++i) corpus.push_back({"c" + std::to_string(i), CASES[i].title, CASES[i].text});
  corpus.push_back({"h1", "kip.txt", "Kip and Mox\npad lun pad"});
  corpus.push_back({"h2", "mox lun kip", "pad pad"});
  corpus.push_back({"f1", "notes/report.md", "report kip mox lun"});
  corpus.push_back({"f2", "report.md", "kip"});
  corpus.push_back({"x1", "notes.md", "[Context: Kip, Mox Lun]\nMox pad\nlun kip"});
  corpus.push_back({"x2", "notes.md", "[Context: Kip]\npad lun"});
  index_corpus(corpus);
  std::shared_ptr<const Generation> gen = current_generation();
  std::vector<std::string> queries = {"report.md kip", "kip", "the of"};
  for (const Case& c : CASES) queries.push_back(c.query);
  // A query, then its widening terms after a "|".
  for (const char* widened : {"kip|mox lun", "kip mox|lun report", "zzqx|kip pad", "report.md|kip mox"})
    queries.push_back(widened);
  FineScoreWeights ones;
  for (std::string_view name : FineScoreWeights::NAMES) *ones.find(name) = 1;
  FineScoreWeights large = get_default_weights();
  for (std::string_view name : FineScoreWeights::NAMES) *large.find(name) *= 25;
  std::vector<DocIndex> all;
  for (DocIndex doc = 0; doc < gen->doc_count(); ++doc) all.push_back(doc);
  for (const FineScoreWeights& weights : {get_default_weights(), ones, large}) {
    for (const std::string& query : queries) {
      const std::size_t bar = query.find('|');
      const std::string own = query.substr(0, bar);
      const std::string widening = bar == std::string::npos ? "" : query.substr(bar + 1);
      QueryPlan plan = plan_query(*gen, _tokenize(own), own, _tokenize(widening));
      for (const Candidate& candidate : score_documents(*gen, plan.terms, all)) {
        if (candidate.term_mask == 0) continue;
        const std::string label = query + " in " + gen->doc_ids[candidate.doc];
        FineScored hit = score_candidate(*gen, plan, weights, candidate);
        EXPECT_EQ(first_tier_score(*gen, plan, weights, candidate), hit.score) << label;
        const auto held = static_cast<std::size_t>(std::popcount(candidate.term_mask));
        EXPECT_LE(hit.score, candidate.bm25 * first_tier_factor(plan, weights, held) * (1 + 1e-12)) << label;
        EXPECT_LE(first_tier_factor(plan, weights, held - 1), first_tier_factor(plan, weights, held)) << label;
        for (std::size_t slot = 0; slot < plan.terms.size(); ++slot) {
          if ((candidate.term_mask >> slot & 1u) == 0) continue;
          EXPECT_GE(hit.score, candidate.bm25 * first_tier_least(plan, weights, slot) * (1 - 1e-12))
              << label << " slot " << slot;
        }
        const double first = hit.score;
        const double ceiling = second_tier_ceiling(plan, weights, hit);
        const double proximity = proximity_ceiling(plan, weights, hit);
        add_title_signals(*gen, plan, weights, hit);
        const double titled = hit.score;
        add_proximity_signals(*gen, plan, weights, hit);
        EXPECT_LE(hit.score - first, ceiling * (1 + 1e-9) + 1e-12) << label;
        EXPECT_LE(hit.score - titled, proximity * (1 + 1e-9) + 1e-12) << label;
      }
    }
  }
  reset_index();
}

}  // namespace
}  // namespace zirn::engine
