// The process-wide index through its public calls: ranking, explain,
// changes, reset, empty states, depth, determinism.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/block_maxima.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {
namespace {

// The index is process-wide, so each test starts from an empty, unbuilt generation with automatic
// search depth, and leaves the same state behind for the next test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_stages();
    reset_index();
    set_search_depth(0);
  }
  void TearDown() override {
    reset_index();
    set_search_depth(0);
  }
};

// Ids in ranking order, so whole rankings can be compared.
std::vector<std::string> ids_of(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> ids;
  for (const RetrievalHit& hit : hits) ids.push_back(hit.doc_id);
  return ids;
}

// Fields are id, title, text. Only "guide" holds both query words in its title and its text.
// "noisy" holds both, buried in filler. "single" repeats one of them, "cook" holds neither, and
// "file" has a file name as its title.
CorpusSnapshot small_corpus() {
  return {
      {"cook", "Cooking pasta", "Boil water, add salt and pasta, then stir the sauce slowly."},
      {"noisy", "notes", "Many words about many things: servers, deployment of code, some kubernetes remarks, "
                         "meetings, lunch plans, holidays, budgets, travel, weather and more filler text."},
      {"guide", "Kubernetes deployment guide",
       "This guide explains kubernetes deployment with helm charts and rolling updates."},
      {"single", "cluster", "kubernetes kubernetes kubernetes cluster cluster nodes"},
      {"file", "report.pdf", "Quarterly numbers and a summary of revenue."},
  };
}

// Explain's signals add up to the score, with the absence penalty kept as a positive amount and
// subtracted.
double signal_sum(const ScoreSignals& s) {
  return s.base_score + s.density + s.compound + s.phrase + s.title + s.filename + s.all_present - s.absence_penalty;
}

// Before any build, the published generation is the empty one that reset_index makes.
TEST_F(EngineTest, EmptyIndexAnswersEmpty) {
  EXPECT_FALSE(_indexed());
  EXPECT_EQ(N(), 0u);
  EXPECT_TRUE(retrieve("anything", 10).empty());
  EXPECT_TRUE(keyword_search("anything").empty());
  EXPECT_EQ(get_doc_title("nope"), "");
  EXPECT_EQ(current_generation()->term_count(), 0u);

  // Building an empty corpus still marks the index as built, which is what tells it apart from a
  // reset.
  index_corpus(CorpusSnapshot{});
  EXPECT_TRUE(_indexed());  // an empty corpus is built, with nothing in it
  EXPECT_EQ(N(), 0u);
  EXPECT_TRUE(retrieve("anything", 10).empty());
}

TEST_F(EngineTest, DocumentWithAllTermsAndTitleRanksFirst) {
  index_corpus(small_corpus());
  std::vector<RetrievalHit> hits = retrieve("kubernetes deployment", 10);
  // At least three hits, because guide, noisy and single each hold a query word.
  ASSERT_GE(hits.size(), 3u);
  EXPECT_EQ(hits[0].doc_id, "guide");
  std::vector<std::string> ids = ids_of(hits);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "cook"), 0);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  // The document with both terms beats the one that repeats one term.
  auto rank = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  // A document absent from the hits would get ids.size() as its rank.
  EXPECT_LT(rank("noisy"), rank("single"));
}

TEST_F(EngineTest, ExplainDecomposesTheScore) {
  index_corpus(small_corpus());
  std::vector<RetrievalHit> hits = retrieve("kubernetes deployment", 10, true);
  ASSERT_FALSE(hits.empty());
  for (const RetrievalHit& hit : hits) {
    ASSERT_TRUE(hit.signals.has_value()) << hit.doc_id;
    EXPECT_NEAR(signal_sum(*hit.signals), hit.score, 1e-9) << hit.doc_id;
    // Every hit holds a query term, so its BM25 part is positive.
    EXPECT_GT(hit.signals->base_score, 0) << hit.doc_id;
  }
  // The first hit is guide, as the ranking test above shows.
  const ScoreSignals& guide = *hits[0].signals;
  EXPECT_GT(guide.title, 0);
  EXPECT_GT(guide.all_present, 0);
  EXPECT_GT(guide.phrase, 0);  // "kubernetes deployment" stands in its text
  EXPECT_GT(guide.compound, 0);
  EXPECT_EQ(guide.absence_penalty, 0);
  // single holds kubernetes but not deployment, so it gets the absence penalty and no all-present
  // share.
  for (const RetrievalHit& hit : hits) {
    if (hit.doc_id != "single") continue;
    EXPECT_EQ(hit.signals->all_present, 0);
    EXPECT_GT(hit.signals->absence_penalty, 0);
  }
  EXPECT_FALSE(retrieve("kubernetes deployment", 10, false)[0].signals.has_value());
}

TEST_F(EngineTest, FileNameInQueryLiftsThatFile) {
  index_corpus(small_corpus());
  std::vector<RetrievalHit> hits = retrieve("summary in report.pdf", 5, true);
  ASSERT_FALSE(hits.empty());
  // The query names report.pdf, the title of "file", and its explained score carries a file-name
  // share.
  EXPECT_EQ(hits[0].doc_id, "file");
  EXPECT_GT(hits[0].signals->filename, 0);
}

TEST_F(EngineTest, WeightsShapeTheScore) {
  index_corpus(small_corpus());
  // Every weight of a default-initialised FineScoreWeights is 0, so only the BM25 base is left.
  FineScoreWeights zero;  // every weight 0: the score is plain BM25
  for (const RetrievalHit& hit : retrieve("kubernetes deployment", 10, true, &zero))
    EXPECT_DOUBLE_EQ(hit.score, hit.signals->base_score) << hit.doc_id;
  // A negative weight and a NaN weight both count as 0. Those shares therefore vanish, and no NaN
  // reaches the score.
  FineScoreWeights bad = get_default_weights();
  bad.title = -5;
  bad.phrase = std::nan("");
  for (const RetrievalHit& hit : retrieve("kubernetes deployment", 10, true, &bad)) {
    EXPECT_EQ(hit.signals->title, 0) << hit.doc_id;
    EXPECT_EQ(hit.signals->phrase, 0) << hit.doc_id;
    EXPECT_TRUE(std::isfinite(hit.score));
  }
}

TEST_F(EngineTest, DefaultWeightsAreFreshAndOrdered) {
  FineScoreWeights weights = get_default_weights();
  std::vector<std::pair<std::string, double>> items = weights.items();
  ASSERT_EQ(items.size(), 8u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // items() follows the NAMES order, one pair per weight.
    EXPECT_EQ(items[i].first, FineScoreWeights::NAMES[i]);
    EXPECT_GE(items[i].second, 0);
  }
  *weights.find("title") = 99;
  EXPECT_NE(get_default_weights().title, 99);
  EXPECT_EQ(weights.find("nope"), nullptr);
}

// A hit's reference reads the title without a lookup only while the
// generation that ranked it is in force; after any change it is the id's.
TEST_F(EngineTest, TitlesThroughAHitsReferenceFollowLaterChanges) {
  index_corpus(small_corpus());
  const std::vector<RetrievalHit> hits = retrieve("kubernetes deployment", 5);
  ASSERT_GE(hits.size(), 2u);
  for (const RetrievalHit& hit : hits) {
    // A fresh hit's reference names the generation in force, so its title comes straight from that
    // generation, which must agree with the lookup by id.
    EXPECT_EQ(hit.ref.generation, current_generation()->number);
    EXPECT_EQ(get_doc_title(hit.doc_id, hit.ref), get_doc_title(hit.doc_id)) << hit.doc_id;
  }
  struct Case {
    const char* what;
    void (*change)();
    std::string_view id;
    std::string_view want;
  };
  // Each change publishes a new generation with a higher number. The old reference then no longer
  // matches, and the title is looked up by id: the new title after a retitle, none after a
  // removal, and the same title after a rebuild.
  const Case cases[] = {
      {"another document added", [] { add_to_index("mem", "unrelated words", "memo"); }, "guide",
       "Kubernetes deployment guide"},
      {"the document retitled", [] { add_to_index("guide", "kubernetes deployment again", "Retitled"); }, "guide",
       "Retitled"},
      {"the document removed", [] { remove_from_index("guide"); }, "guide", ""},
      {"the index rebuilt in another order",
       [] {
         CorpusSnapshot corpus = small_corpus();
         std::reverse(corpus.begin(), corpus.end());
         index_corpus(std::move(corpus));
       },
       "guide", "Kubernetes deployment guide"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh build, so the hit's reference points at a generation that the
    // change then replaces.
    index_corpus(small_corpus());
    const RetrievalHit hit = retrieve("kubernetes deployment guide helm", 1).at(0);
    ASSERT_EQ(hit.doc_id, c.id);
    c.change();
    EXPECT_EQ(get_doc_title(hit.doc_id, hit.ref), c.want) << c.what;
  }
  // A reference of the generation in force, given with another id: the id's.
  const RetrievalHit fresh = retrieve("kubernetes deployment guide helm", 1).at(0);
  // The reference is current, but its index holds "guide", not "single". The id check fails, and
  // the lookup by id answers.
  EXPECT_EQ(get_doc_title("single", fresh.ref), "cluster");
  EXPECT_EQ(get_doc_title("nope", fresh.ref), "");
  // Generation 0 means unknown, so the title always comes from the lookup.
  EXPECT_EQ(get_doc_title("single", DocRef{}), "cluster");
}

TEST_F(EngineTest, AddReplaceRemove) {
  index_corpus(small_corpus());
  std::uint64_t before = current_generation()->number;
  // One add against five live documents is fewer added than live, so apply takes the incremental
  // road.
  add_to_index("mem1", "The zebra migration happens in the Serengeti.", "memory");
  EXPECT_EQ(N(), 6u);
  EXPECT_GT(current_generation()->number, before);
  ASSERT_FALSE(retrieve("zebra", 5).empty());
  EXPECT_EQ(retrieve("zebra", 5)[0].doc_id, "mem1");
  EXPECT_EQ(get_doc_title("mem1"), "memory");

  // N stays 6: the old entry becomes a tombstone and the new text is appended.
  add_to_index("mem1", "Penguins live in Antarctica.", "changed");  // same id: replaced
  EXPECT_EQ(N(), 6u);
  EXPECT_TRUE(retrieve("zebra", 5).empty());
  EXPECT_EQ(ids_of(retrieve("penguins antarctica", 5)), std::vector<std::string>{"mem1"});
  EXPECT_EQ(get_doc_title("mem1"), "changed");
  // The replaced text's terms leave the document frequencies too. _tokenize gives the word in its
  // stored form.
  EXPECT_EQ(current_generation()->doc_freq(_tokenize("zebra")[0]), 0u);

  add_to_index("guide", "Now about gardening only.", "Garden");  // replaces a built document
  // "helm charts" stood only in guide's old text.
  EXPECT_EQ(retrieve("helm charts", 5).size(), 0u);
  EXPECT_EQ(ids_of(retrieve("gardening", 5)), std::vector<std::string>{"guide"});

  remove_from_index("mem1");
  EXPECT_EQ(N(), 5u);
  EXPECT_TRUE(retrieve("penguins", 5).empty());
  EXPECT_EQ(get_doc_title("mem1"), "");
  std::uint64_t number = current_generation()->number;
  // Nothing to remove means apply returns null and publish_locked publishes nothing, so the
  // generation number stays the same.
  remove_from_index("mem1");  // absent: nothing changes
  remove_from_index("never-there");
  EXPECT_EQ(current_generation()->number, number);
  EXPECT_EQ(N(), 5u);
}

// (doc id, score) of the best hits: what two indexes must agree on.
std::vector<std::pair<std::string, double>> ranking(const std::string& query) {
  // Ids together with exact scores, so two indexes must agree on both.
  std::vector<std::pair<std::string, double>> out;
  for (const RetrievalHit& hit : retrieve(query, 10)) out.emplace_back(hit.doc_id, hit.score);
  return out;
}

TEST_F(EngineTest, UpdateIndexAppliesABatchAsOneGeneration) {
  index_corpus(small_corpus());
  const std::uint64_t before = current_generation()->number;
  IndexChanges changes;
  changes.removed = {"noisy", "never-there"};
  // Three added against five live documents is still incremental. N goes 5, minus noisy, minus the
  // old guide, plus 3, which makes 6. "never-there" changes nothing.
  changes.added = {{"mem1", "memory", "The zebra migration happens in the Serengeti."},
                   {"guide", "Garden", "Now about gardening only."},  // replaces a built document
                   {"mem2", "memory", "Zebras and gardening."}};
  update_index(changes);
  // The whole batch is published once, as one generation under one number.
  EXPECT_EQ(current_generation()->number, before + 1);
  EXPECT_EQ(N(), 6u);
  EXPECT_EQ(changes_since_build(), 5u);  // two tombstones, three appended
  EXPECT_TRUE(retrieve("helm charts", 5).empty());
  EXPECT_TRUE(retrieve("servers lunch", 5).empty());
  std::vector<std::string> gardening = ids_of(retrieve("gardening", 5));
  EXPECT_EQ(std::set<std::string>(gardening.begin(), gardening.end()), (std::set<std::string>{"guide", "mem2"}));
  EXPECT_EQ(get_doc_title("guide"), "Garden");

  // The same documents built whole rank the same ids; the scores differ only
  // in the built documents' lengths, which a whole build brings up to date.
  CorpusSnapshot whole = {small_corpus()[0], small_corpus()[3], small_corpus()[4], changes.added[0],
                          changes.added[1], changes.added[2]};
  std::vector<std::string> incremental = ids_of(retrieve("zebra gardening kubernetes", 10));
  // whole lists the kept built documents first, then the added ones. This is the order the
  // incremental road leaves them in, so ties break the same way.
  index_corpus(whole);
  EXPECT_EQ(ids_of(retrieve("zebra gardening kubernetes", 10)), incremental);
  // A whole build starts the change count afresh.
  EXPECT_EQ(changes_since_build(), 0u);
}

// What a whole build and the incremental road must agree on exactly: the
// live documents, and per term its document frequency, idf and live
// postings (document id, tf).
struct TermTables {
  // The number of live documents.
  std::size_t live = 0;
  std::map<std::string, std::pair<std::size_t, double>> stats;                    // term -> (df, idf)
  // Keyed by document id rather than by index, because the two roads number documents differently.
  std::map<std::string, std::set<std::pair<std::string, std::uint32_t>>> postings;  // term -> (doc id, tf)
  bool operator==(const TermTables&) const = default;
};

TermTables term_tables(const Generation& gen) {
  TermTables tables;
  tables.live = gen.N();
  gen.for_each_term([&](TermId term, const std::string& text, double idf) {
    tables.stats[text] = {gen.doc_freq(text), idf};
    // Postings come from both the base table and the appended part. Tombstones are skipped, so a
    // replaced document counts once, with its newest text.
    for (const PostingSpan& list : {gen.base_postings(term), gen.added_postings_of(term)}) {
      for (std::size_t idx = 0; idx < list.size(); ++idx)
        if (gen.is_live(list.docs[idx])) tables.postings[text].emplace(gen.doc_ids[list.docs[idx]], list.tfs[idx]);
    }
  });
  return tables;
}

// The base table's block bounds as a plain scan of its postings makes them:
// each block's largest ratio, with the norms the base documents were built with.
std::vector<float> plain_block_maxima(const Generation& gen) {
  const PostingTable& table = *gen.postings;
  // Ceiling division: with blocks of 4, 10 postings give (10 + 3) / 4 = 3 blocks, the last one
  // partial.
  std::vector<float> maxima((table.docs.size() + POSTING_BLOCK - 1) / POSTING_BLOCK, 0.0f);
  for (std::size_t pos = 0; pos < table.docs.size(); ++pos) {
    float& block = maxima[pos / POSTING_BLOCK];
    // Each posting's ratio uses the norm its document was built with, and it can only raise its
    // block's bound.
    block = std::max(block, bm25_ratio(table.tfs[pos], gen.base_docs->norms[table.docs[pos]]));
  }
  return maxima;
}

// A text of `count` words never seen elsewhere ("w<first>" ...), each
// `repeat` times, plus a shared word.
std::string fresh_words(int first, int count, int repeat) {
  std::string text = "shared";
  // For example, fresh_words(5, 2, 2) gives "shared w5x w5x w6x w6x".
  for (int word = first; word < first + count; ++word)
    for (int rep = 0; rep < repeat; ++rep) text += " w" + std::to_string(word) + "x";
  return text;
}

TEST_F(EngineTest, IncrementalStatisticsEqualAWholeBuild) {
  struct Case {
    std::string name;
    std::vector<IndexChanges> batches;
  };
  CorpusSnapshot base;
  // 40 built documents, each with its own 100 words repeated 1 to 3 times. They share only
  // "shared". For example, doc 7 holds w700x to w799x, each twice.
  for (int doc = 0; doc < 40; ++doc) base.push_back({"b" + std::to_string(doc), "", fresh_words(doc * 100, 100, 1 + doc % 3)});
  // Each batch is {removed, added}. No batch adds as many documents as the index has live, so
  // every batch takes the incremental road.
  const std::vector<Case> cases = {
      // New terms spill over several pages of the frequency table.
      {"many new terms", {{{}, {{"n1", "t", fresh_words(10000, 6000, 1)}, {"n2", "", fresh_words(13000, 6000, 2)}}}}},
      {"remove built and added",
       {{{}, {{"n1", "", fresh_words(0, 50, 1)}}}, {{"b3", "n1", "b39"}, {}}, {{"b4"}, {{"n2", "", fresh_words(20, 9, 1)}}}}},
      {"replace, twice in one batch",
       {{{}, {{"b5", "", fresh_words(500, 30, 2)}, {"n1", "", "shared shared"}, {"b5", "x", fresh_words(700, 5, 1)}}},
        {{}, {{"n1", "", fresh_words(7000, 4100, 1)}}}}},
      {"a term's frequency saturates", {{{}, {{"n1", "", fresh_words(1, 1, 70000)}}}}},
      {"remove everything added", {{{}, {{"n1", "", fresh_words(9000, 5000, 1)}}}, {{"n1"}, {}}}},
  };
  // Every case starts again from a fresh build of the base.
  for (const Case& c : cases) {
    index_corpus(base);
    // expected tracks the live set by id. Removals erase and adds overwrite, in the same order a
    // batch applies them, so the last add of an id wins.
    std::map<std::string, SnapshotDoc> expected;
    for (const SnapshotDoc& doc : base) expected[doc.doc_id] = doc;
    // Readers holding an older generation keep seeing it unchanged.
    const std::shared_ptr<const Generation> built = current_generation();
    const TermTables built_tables = term_tables(*built);
    for (const IndexChanges& batch : c.batches) {
      update_index(batch);
      for (const std::string& gone : batch.removed) expected.erase(gone);
      for (const SnapshotDoc& doc : batch.added) expected[doc.doc_id] = doc;
    }
    const TermTables incremental = term_tables(*current_generation());
    // Later generations must leave the held one's tables exactly as they were.
    EXPECT_TRUE(term_tables(*built) == built_tables) << c.name;
    // The incremental road's block bounds must equal a plain recomputation from its postings.
    EXPECT_EQ(current_generation()->postings->block_max, plain_block_maxima(*current_generation())) << c.name;
    CorpusSnapshot whole;
    // The map yields ids in sorted order, so document indexes differ from the incremental ones.
    // TermTables compares by id, so the comparison still holds.
    for (const auto& [id, doc] : expected) whole.push_back(doc);
    index_corpus(whole);
    EXPECT_EQ(incremental.live, expected.size()) << c.name;
    // The comparison is exact: document frequency, idf and each live document's tf match the whole
    // build.
    EXPECT_TRUE(incremental == term_tables(*current_generation())) << c.name;
    EXPECT_EQ(current_generation()->postings->block_max, plain_block_maxima(*current_generation())) << c.name;
  }
}

TEST_F(EngineTest, ABatchOutweighingTheCorpusIsBuiltWhole) {
  // Two live documents. Five added is not fewer than that, so apply builds whole and update_index
  // returns true.
  index_corpus({small_corpus()[0], small_corpus()[1]});
  IndexChanges changes;
  changes.removed = {"cook"};
  // An id added twice stands as added last (short ids, held in the string itself).
  changes.added = {{"noisy", "pasta", "A first pasta draft."}, small_corpus()[2], small_corpus()[3], small_corpus()[4],
                   {"noisy", "notes", "Rewritten notes."}};
  EXPECT_TRUE(update_index(changes));
  // The whole build starts the change count afresh.
  EXPECT_EQ(changes_since_build(), 0u);
  // cook is removed, noisy is replaced by its last add, and three documents are new, which makes
  // 4.
  EXPECT_EQ(N(), 4u);
  std::vector<std::vector<std::pair<std::string, double>>> updated;
  for (const char* query : {"kubernetes", "notes", "revenue summary", "pasta"}) updated.push_back(ranking(query));
  // This is the order merged_corpus gives. No built document survives (cook is removed, noisy is
  // re-added), then the added ids follow at their last adds, so the rewritten noisy comes after
  // file. The same order makes the scores match exactly.
  index_corpus({small_corpus()[2], small_corpus()[3], small_corpus()[4], {"noisy", "notes", "Rewritten notes."}});
  std::vector<std::vector<std::pair<std::string, double>>> whole;
  for (const char* query : {"kubernetes", "notes", "revenue summary", "pasta"}) whole.push_back(ranking(query));
  EXPECT_EQ(updated, whole);
}

TEST_F(EngineTest, CancelledBuildLeavesTheIndexAsItWas) {
  index_corpus(small_corpus());
  std::shared_ptr<const Generation> before = current_generation();
  // The flag is set before the build starts, so the check right after build_generation throws.
  std::atomic<bool> cancel{true};
  EXPECT_THROW(index_corpus(CorpusSnapshot{{"other", "", "other text"}}, &cancel), BuildCancelled);
  // Nothing was published, so the same pointer stays in force.
  EXPECT_EQ(current_generation(), before);
  // The failed build cleared its building flag and its pending log, so this change publishes as
  // usual: five documents minus cook leaves 4.
  update_index(IndexChanges{{"cook"}, {}});  // changes still go through after a cancelled build
  EXPECT_EQ(N(), 4u);
}

TEST_F(EngineTest, AddOnUnbuiltIndexBuildsOneDocument) {
  // On an unbuilt index, apply builds whole from this single document.
  add_to_index("only", "A lone memory about lighthouses.");
  EXPECT_TRUE(_indexed());
  EXPECT_EQ(N(), 1u);
  EXPECT_EQ(ids_of(retrieve("lighthouses", 3)), std::vector<std::string>{"only"});
  // One added against one live is not fewer, so this is also a whole build.
  add_to_index("second", "Another memory about lighthouses and ships.");
  EXPECT_EQ(N(), 2u);
  EXPECT_EQ(retrieve("lighthouses", 3).size(), 2u);
}

TEST_F(EngineTest, ResetPublishesAnEmptyUnbuiltIndex) {
  index_corpus(small_corpus());
  reset_index();
  std::shared_ptr<const Generation> gen = current_generation();
  EXPECT_FALSE(gen->indexed);
  EXPECT_EQ(gen->N(), 0u);
  EXPECT_TRUE(gen->doc_ids.empty() && gen->doc_texts.empty() && gen->doc_titles.empty() && gen->term_count() == 0);
  EXPECT_TRUE(retrieve("kubernetes", 5).empty());
  EXPECT_TRUE(keyword_search("kubernetes").empty());
  // A reset of an already empty index just publishes another empty, unbuilt generation.
  reset_index();  // already empty: still fine
  EXPECT_FALSE(_indexed());
}

TEST_F(EngineTest, DuplicateIdsInACorpusKeepTheLastOne) {
  // A document's index is its position. The last "a", at position 2, is the one kept, and N counts
  // only the 2 live documents.
  index_corpus({{"a", "", "first version about apples"}, {"b", "", "bananas"}, {"a", "", "second about cherries"}});
  EXPECT_EQ(N(), 2u);
  EXPECT_TRUE(retrieve("apples", 5).empty());
  EXPECT_EQ(ids_of(retrieve("cherries", 5)), std::vector<std::string>{"a"});
  EXPECT_EQ(current_generation()->doc_index("a"), 2u);
}

TEST_F(EngineTest, KeywordSearchReportsMatchedWords) {
  index_corpus(small_corpus());
  // Matched terms come back lower-cased, in query order. A word that no document holds is left
  // out.
  std::vector<KeywordHit> hits = keyword_search("Kubernetes DEPLOYMENT unknownword");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].doc_id, "guide");
  EXPECT_EQ(hits[0].matched_terms, (std::vector<std::string>{"kubernetes", "deployment"}));
  EXPECT_EQ(keyword_search("kubernetes", 1).size(), 1u);
  // A limit of 0 gives no hits, just as a top_k of 0 or below does for retrieve.
  EXPECT_TRUE(keyword_search("kubernetes", 0).empty());
  EXPECT_TRUE(retrieve("kubernetes", 0).empty());
  EXPECT_TRUE(retrieve("kubernetes", -3).empty());
}

TEST_F(EngineTest, SearchDepth) {
  EXPECT_EQ(get_search_depth(), 0);
  // Automatic depth on an empty index gives the floor of 500.
  EXPECT_EQ(_effective_search_depth(), 500);
  set_search_depth(42);
  EXPECT_EQ(get_search_depth(), 42);
  EXPECT_EQ(_effective_search_depth(), 42);
  set_search_depth(-7);
  // A negative depth is stored as 0, which means automatic.
  EXPECT_EQ(get_search_depth(), 0);
  CorpusSnapshot corpus;
  for (int i = 0; i < 1800; ++i) corpus.push_back({"d" + std::to_string(i), "", "text number " + std::to_string(i)});
  index_corpus(std::move(corpus));
  EXPECT_EQ(_effective_search_depth(), 600);  // a third of 1,800
}

TEST_F(EngineTest, SmallDepthStillGivesTopK) {
  CorpusSnapshot corpus;
  for (int i = 0; i < 50; ++i) corpus.push_back({"d" + std::to_string(i), "", "common word " + std::to_string(i)});
  index_corpus(std::move(corpus));
  // A depth of 3 ranks only a few candidates fully. The rest still come, in tiers, so 20 of the 50
  // matches arrive.
  set_search_depth(3);
  EXPECT_EQ(retrieve("common", 20).size(), 20u);
}

// A caller may ask for fewer hits than it shows a count of: the count of
// matches is exact up to its limit, and a smaller top_k gives the first
// hits of a larger one.
TEST_F(EngineTest, MatchCountAndSmallerAsksAgreeWithALargerAsk) {
  CorpusSnapshot corpus;
  // All 420 documents hold alpha. Every fifth one (0, 5, ..., 415) adds beta gamma, which gives 84
  // such documents, and removing d5 leaves 83.
  for (int idx = 0; idx < 420; ++idx) {
    std::string text = "alpha";
    for (int rep = 0; rep < idx % 7; ++rep) text += " alpha";
    if (idx % 5 == 0) text += " beta gamma";
    for (int pad = 0; pad < idx % 13; ++pad) text += " filler";
    corpus.push_back({"d" + std::to_string(idx), "doc " + std::to_string(idx % 17), text});
  }
  index_corpus(corpus);
  remove_from_index("d5");  // a match no longer there
  struct Case {
    std::string_view query;
    std::size_t want_matched;
  };
  // alpha matches 419 live documents, but the count stops at MATCH_COUNT_LIMIT. "gamma zeta" needs
  // only gamma to be found, and zeta matches nothing.
  const Case cases[] = {{"alpha", MATCH_COUNT_LIMIT}, {"beta", 83}, {"beta gamma", 83}, {"gamma zeta", 83},
                        {"zeta", 0}};
  for (const Case& c : cases) {
    // Preset to another value, so that a count of 0 is seen to be written.
    std::size_t matched = 1234;
    // The automatic depth here is max(500, 420 / 3) = 500, which is at least MATCH_COUNT_LIMIT, so
    // counts are exact up to that limit.
    const std::vector<RetrievalHit> largest = retrieve(c.query, static_cast<int>(MATCH_COUNT_LIMIT));
    EXPECT_EQ(largest.size(), c.want_matched) << c.query;
    for (int top_k : {1, 20, 60, 100, 299}) {
      const std::vector<RetrievalHit> hits = retrieve(c.query, top_k, false, nullptr, {}, &matched);
      EXPECT_EQ(matched, c.want_matched) << c.query << " " << top_k;
      // A smaller ask returns min(top_k, matched) hits, each equal in id and score to the larger
      // ask's hit at the same place.
      ASSERT_EQ(hits.size(), std::min<std::size_t>(static_cast<std::size_t>(top_k), matched)) << c.query;
      for (std::size_t idx = 0; idx < hits.size(); ++idx) {
        EXPECT_EQ(hits[idx].doc_id, largest[idx].doc_id) << c.query << " " << top_k << " #" << idx;
        EXPECT_EQ(hits[idx].score, largest[idx].score) << c.query << " " << top_k << " #" << idx;
      }
    }
  }
}

TEST_F(EngineTest, TiesBreakByDocumentOrderAndRunsRepeat) {
  index_corpus({{"z", "", "same words here"}, {"y", "", "same words here"}, {"x", "", "same words here"}});
  // Equal texts score equally, so the order is the corpus order, not the id order.
  EXPECT_EQ(ids_of(retrieve("same words", 10)), (std::vector<std::string>{"z", "y", "x"}));
  std::vector<RetrievalHit> first = retrieve("same words", 10, true);
  // Rebuilding the same corpus must repeat the scores bit for bit.
  index_corpus({{"z", "", "same words here"}, {"y", "", "same words here"}, {"x", "", "same words here"}});
  std::vector<RetrievalHit> second = retrieve("same words", 10, true);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].doc_id, second[i].doc_id);
    EXPECT_EQ(first[i].score, second[i].score);
  }
}

// Stop words score only in a query made of them alone: a query whose other
// words no document holds finds nothing, however many documents hold its
// "the"; one-letter tokens ("it's", "moon's") don't stand in for missing
// words either. Every way into the index agrees.
TEST_F(EngineTest, StopWordsFindOnlyInAQueryMadeOfThem) {
  index_corpus({{"hamlet", "", "to be or not to be"},
                {"tide", "", "the tide turns at the same hour; it's the sea's pull"},
                {"kiwi", "", "the kiwi is a bird"},
                {"other", "", "something else entirely"}});
  // With kiwi removed, tide is the only live holder of "the", so "the kiwi" must still find
  // nothing.
  remove_from_index("kiwi");  // its words are held by no live document now
  struct Case {
    std::string_view query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"to be", {"hamlet"}},  // stop words only
      {"the same", {"tide"}},
      {"it's", {"tide"}},  // a stop word and a one-letter token
      {"the tide", {"tide"}},
      {"tide zorbliquent", {"tide"}},  // one word found is enough
      {"Why does the moon always show the same face?", {}},
      {"the moon", {}},
      {"to be zorbliquent", {}},
      {"the kiwi", {}},
      {"the moon's orbit", {}},  // its "s" is held, its words are not
      {"what is x", {}},         // a one-letter word found nowhere
      {"   ", {}},
      {"|||", {}},
  };
  // retrieve, count_matches and keyword_search must agree on the same documents.
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(retrieve(c.query, 5)), c.want) << c.query;
    EXPECT_EQ(count_matches(c.query), c.want.size()) << c.query;
    std::vector<std::string> keyword;
    for (const KeywordHit& hit : keyword_search(c.query)) keyword.push_back(hit.doc_id);
    EXPECT_EQ(keyword, c.want) << c.query;
  }
}

TEST_F(EngineTest, SharedTablesFollowTheCorpus) {
  index_corpus(small_corpus());
  std::shared_ptr<const Generation> gen = current_generation();
  ASSERT_EQ(gen->doc_ids.size(), 5u);
  EXPECT_EQ(gen->doc_ids[2], "guide");
  EXPECT_EQ(gen->doc_titles[2], "Kubernetes deployment guide");
  EXPECT_EQ(gen->doc_texts[0].substr(0, 10), "Boil water");
  // Terms are stored stemmed and lower-cased, so the lookup uses the form _tokenize gives.
  std::string kube = _tokenize("kubernetes")[0];
  // kubernetes appears in the texts of noisy, guide and single.
  EXPECT_EQ(gen->doc_freq(kube), 3u);
  ASSERT_TRUE(gen->idf_of(kube).has_value());
  EXPECT_GT(*gen->idf_of(kube), 0);
  EXPECT_FALSE(gen->idf_of("zzzz").has_value());
  std::vector<std::string> ids(gen->doc_ids.begin(), gen->doc_ids.end());
  // Ids are kept in storage order, so cook comes first.
  EXPECT_EQ(ids.front(), "cook");
  std::size_t visited = 0;
  gen->for_each_term([&](TermId, const std::string& term, double idf) {
    ++visited;
    EXPECT_FALSE(term.empty());
    EXPECT_GT(idf, 0);
  });
  // for_each_term visits as many terms as term_count reports.
  EXPECT_EQ(visited, gen->term_count());
}

}  // namespace
}  // namespace zirn::engine
