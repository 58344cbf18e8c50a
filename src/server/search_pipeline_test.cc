/*
 * Tests for the search routine. The pool-size and boost formulas are checked on their own, then
 * do_search is run against a small server set up by ServerTest. Expected scores are traced back to
 * the core index's base scores: multiplied by authority weights or remembered boosts, or raised by
 * file-name bonuses, and rounded to four places. Two equivalence tests change authority weights
 * and remembered queries between rounds of queries. One compares narrow asks with the whole pool,
 * and the other compares pages walked one by one with a single deep request.
 */
#include "server/search_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "common/pyfmt.h"
#include "common/sqlite.h"
#include "ranking/ray_engine.h"
#include "ranking/stages.h"
#include "ranking/term_widener.h"
#include "server/server_test_util.h"

namespace zirn {
namespace {

using testing_server::make_chunk;
using testing_server::ScriptedReranker;
using testing_server::ServerTest;

TEST(CandidatePool, FollowsTheRerankerFlagAndSaturates) {
  struct Case {
    std::int64_t top_k, offset;
    bool reranker;
    std::int64_t want;
  };
  // Worked cases without the reranker: n=10 gives max(10, min(30,100)) = 30; n=40 gives
  // min(120,100) = 100; n=150 gives max(150,100) = 150; n=320 (20+300) stays 320, also with the
  // reranker, since 320 is above its floor of 200. The last two rows overflow top_k + offset and
  // must saturate to INT64_MAX.
  const Case cases[] = {
      {10, 0, false, 30},   {10, 0, true, 200},   {40, 0, false, 100},
      {150, 0, false, 150}, {20, 300, false, 320}, {20, 300, true, 320},
      {1, 0, false, 3},     {INT64_MAX, 5, false, INT64_MAX}, {INT64_MAX / 2, INT64_MAX / 2 + 10, true, INT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(candidate_pool_size(c.top_k, c.offset, c.reranker), c.want) << c.top_k << "+" << c.offset;
}

TEST(RememberedBoost, GrowsWithHitsUpToTheCap) {
  // log2(hits + 1) is 1, 2 and 4 for 1, 3 and 15 hits, giving 1.10, 1.15 and 1.25. For 1000 hits
  // the formula passes the cap, so the result stays at 1.25.
  EXPECT_DOUBLE_EQ(remembered_boost(1), 1.10);
  EXPECT_DOUBLE_EQ(remembered_boost(3), 1.15);
  EXPECT_DOUBLE_EQ(remembered_boost(15), 1.25);
  EXPECT_DOUBLE_EQ(remembered_boost(1000), 1.25);
}

class PipelineTest : public ServerTest {
 protected:
  // Base scores of the core index for `q`, by chunk id.
  static std::map<std::string, double> base_scores(const std::string& q) {
    std::map<std::string, double> scores;
    // Asks for 100 hits, which is more than any corpus in these tests that uses the helper holds,
    // so every matching chunk gets a score to compare against.
    for (const auto& hit : engine::retrieve(q, 100)) scores[hit.doc_id] = hit.score;
    return scores;
  }
  static std::vector<std::string> ids(const SearchOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& result : outcome.results) out.push_back(result.chunk_id);
    return out;
  }
  void fewer_hits_asked_give_the_whole_pools_reply();
  void add_fruit_corpus() {
    add({make_chunk("c1", "apple apple apple orchard harvest", "farm/one.txt", 3),
         make_chunk("c2", "apple orchard", "farm/two.txt", 7),
         make_chunk("c3", "apple pie recipe with cinnamon and sugar and butter", "kitchen/three.txt", 11)});
  }
};

TEST_F(PipelineTest, EmptyOutcomeBeforeTheIndexIsBuilt) {
  start_services();
  // No chunks have been added, so the core index is not built and do_search must return a default
  // SearchOutcome with zero latency and no count.
  ASSERT_FALSE(engine::_indexed());
  SearchOutcome outcome = do_search(services(), "anything", 10);
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_EQ(outcome.confidence, "NONE");
  EXPECT_EQ(outcome.latency_ms, 0.0);
  EXPECT_FALSE(outcome.expanded_query);
  EXPECT_FALSE(outcome.remembered);
  EXPECT_EQ(outcome.total_results, 0);
}

TEST_F(PipelineTest, ResultsCarryStoredRowsAndIndexTitles) {
  start_services();
  add_fruit_corpus();
  SearchOutcome outcome = do_search(services(), "apple", 10);
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_EQ(outcome.total_results, 3);
  EXPECT_NE(outcome.confidence, "NONE");
  auto scores = base_scores("apple");
  for (const SearchResult& result : outcome.results) {
    // With no authority weights, remembered query or reranker, a result's score is the core
    // index's score rounded to four places, the same rounding the pipeline applies.
    EXPECT_DOUBLE_EQ(result.score, py_round(scores[result.chunk_id], 4)) << result.chunk_id;
    EXPECT_EQ(result.title, engine::get_doc_title(result.chunk_id));
  }
  const SearchResult* three = nullptr;
  for (const auto& result : outcome.results) if (result.chunk_id == "c3") three = &result;
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->source, "kitchen/three.txt");
  EXPECT_EQ(three->line, 11);
  EXPECT_EQ(three->text, "apple pie recipe with cinnamon and sugar and butter");

  // No stored chunk holds this word, so the outcome is empty and its confidence stays "NONE".
  SearchOutcome none = do_search(services(), "zeppelin", 10);
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.confidence, "NONE");
  EXPECT_EQ(none.total_results, 0);
}

// The widener's terms go to the core index apart from the query: they widen
// the match at a lower weight, and a search for the same words typed by the
// user is not answered from the widened one's cache entry.
TEST_F(PipelineTest, WideningTermsReachTheIndexApartFromTheQuery) {
  start_services();
  add({make_chunk("c1", "zeta orchard", "farm/one.txt", 1), make_chunk("c2", "eta orchard pad", "farm/two.txt", 1),
       make_chunk("c3", "eta pad pad", "farm/three.txt", 1), make_chunk("c4", "pad pad pad", "farm/four.txt", 1)});
  Database graph_db(dir_.path() / "graph.db");
  { TermWidener create_tables(graph_db); }
  // A single co-occurrence pair makes "eta" the widening neighbour of "zeta", so a search for
  // "zeta" also reaches c2 and c3; c4 holds neither word.
  graph_db.exec("INSERT INTO cooccurrence (term1, term2, pmi) VALUES ('zeta', 'eta', 2.0)");
  auto widener = std::make_shared<TermWidener>(graph_db);
  ASSERT_TRUE(widener->ready());
  // The service's own expander is saved so the scripted one can be swapped in, and it is put back
  // at the end of the test.
  const std::shared_ptr<TermWidener> built = services().expander;
  services().expander = widener;

  auto expect_scores = [](const SearchOutcome& outcome, const std::vector<engine::RetrievalHit>& want) {
    ASSERT_EQ(outcome.results.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(outcome.results[i].chunk_id, want[i].doc_id) << i;
      EXPECT_DOUBLE_EQ(outcome.results[i].score, py_round(want[i].score, 4)) << i;
    }
  };
  for (int round = 0; round < 2; ++round) {  // the second from the cache
    SearchOutcome widened = do_search(services(), "zeta", 10);
    EXPECT_EQ(widened.expanded_query, std::optional<std::string>("zeta eta"));
    // The widened search must score like a retrieve call that passes "eta" as a separate widening
    // argument, not like a search typed as "zeta eta".
    expect_scores(widened, engine::retrieve("zeta", 30, false, nullptr, "eta"));
    EXPECT_EQ(widened.results.size(), 3u) << "the neighbour reaches two more chunks";

    // Typed by the user, the same two words are a plain query: it has no expanded_query, and its
    // scores must not come from the widened search's cache entry made just before.
    SearchOutcome typed = do_search(services(), "zeta eta", 10);
    EXPECT_FALSE(typed.expanded_query);
    expect_scores(typed, engine::retrieve("zeta eta", 30));
  }
  services().expander = built;
}

TEST_F(PipelineTest, AuthorityWeightReordersCandidates) {
  start_services();
  add_fruit_corpus();
  std::vector<std::string> before = ids(do_search(services(), "apple", 10));
  ASSERT_EQ(before.size(), 3u);
  const std::string last = before.back();
  const std::string last_file = keeper().get_chunks_batch({last}).at(last).source_file;
  // A weight of 50 on the last hit's file multiplies its base score enough to lead, and the
  // expected score is that product, rounded.
  keeper().set_authority(last_file, 50.0, "primary");
  SearchOutcome after = do_search(services(), "apple", 10);
  ASSERT_EQ(after.results.size(), 3u);
  EXPECT_EQ(after.results.front().chunk_id, last);
  EXPECT_DOUBLE_EQ(after.results.front().score, py_round(base_scores("apple")[last] * 50.0, 4));
}

TEST_F(PipelineTest, RememberedQueryBoostsScoresInPlace) {
  start_services();
  add_fruit_corpus();
  std::vector<std::string> before = ids(do_search(services(), "apple", 10));
  const std::string last = before.back();
  // The remembered hit count is read back after remember so the expected boost uses the same count
  // that do_search sees.
  keeper().remember("apple", {last}, "HIGH");
  const std::int64_t hits = keeper().recall("apple").hit_count;
  SearchOutcome after = do_search(services(), "apple", 10);
  EXPECT_TRUE(after.remembered);
  EXPECT_EQ(ids(after), before);  // boosted in place, not re-sorted
  EXPECT_DOUBLE_EQ(after.results.back().score,
                   py_round(base_scores("apple")[last] * remembered_boost(hits), 4));

  // The caller's own wording wins for the lookup; an empty one falls back to q.
  EXPECT_FALSE(do_search(services(), "apple", 10, 0, std::string("pears")).remembered);
  EXPECT_TRUE(do_search(services(), "apple", 10, 0, std::string("")).remembered);
}

TEST_F(PipelineTest, FileNameInQueryBoostsMatchingTitles) {
  start_services();
  // Sources are chosen so only "exact" ends with the whole file name, "partial" holds it with more
  // after it, "plain" lacks it, and "upper" differs only by case.
  add({make_chunk("exact", "budget figures", "reports/summary.txt"),
       make_chunk("partial", "budget figures figures budget", "summary.txt.bak"),
       make_chunk("plain", "budget figures budget budget", "other/notes.md"),
       make_chunk("upper", "budget", "SUMMARY.TXT")});
  const std::string q = "budget summary.txt";
  auto base = base_scores(q);
  SearchOutcome outcome = do_search(services(), q, 10);
  ASSERT_GE(outcome.results.size(), 3u);
  EXPECT_EQ(outcome.results[0].chunk_id, "exact");
  std::map<std::string, double> got;
  for (const auto& result : outcome.results) got[result.chunk_id] = result.score;
  // The file name adds a fixed bonus to the base score: 12.0 for the exact match and 6.0 for the
  // partial one, while the other two keep their base scores.
  EXPECT_DOUBLE_EQ(got["exact"], py_round(base["exact"] + 12.0, 4));
  EXPECT_DOUBLE_EQ(got["partial"], py_round(base["partial"] + 6.0, 4));
  EXPECT_DOUBLE_EQ(got["plain"], py_round(base["plain"], 4));
  // "upper" holds only "budget", so it may fall outside the results; when present, its upper-case
  // name earns no bonus.
  if (got.count("upper")) {
    EXPECT_DOUBLE_EQ(got["upper"], py_round(base["upper"], 4));
  }
}

TEST_F(PipelineTest, PagingCutsTheRankedList) {
  start_services();
  std::vector<ChunkRecord> chunks;
  for (int idx = 0; idx < 45; ++idx)
    chunks.push_back(make_chunk("p" + std::to_string(idx), "omega " + std::string(idx % 7 + 1, 'x') + " text",
                                "pages/p" + std::to_string(idx) + ".txt"));
  add(chunks);
  struct Case {
    std::int64_t top_k, offset;
    std::size_t want;
  };
  // 45 chunks with pages of 20: offset 40 leaves 45 − 40 = 5 hits, and offsets 45 and 500 leave
  // none. total_results stays 45 on every page.
  const Case cases[] = {{20, 0, 20}, {20, 20, 20}, {20, 40, 5}, {20, 25, 20}, {20, 45, 0}, {20, 500, 0}, {15, 3, 15}};
  // One request for all 45 hits serves as the reference list that every page must be a slice of.
  const SearchOutcome whole = do_search(services(), "omega", 45);
  ASSERT_EQ(whole.results.size(), 45u);
  for (const Case& c : cases) {
    SearchOutcome outcome = do_search(services(), "omega", c.top_k, c.offset);
    ASSERT_EQ(outcome.results.size(), c.want) << c.offset;
    EXPECT_EQ(outcome.total_results, 45) << c.offset;
    // Each page is its slice of the whole list, rows and all.
    for (std::size_t idx = 0; idx < c.want; ++idx) {
      const SearchResult& got = outcome.results[idx];
      const SearchResult& want = whole.results[static_cast<std::size_t>(c.offset) + idx];
      EXPECT_EQ(got.chunk_id, want.chunk_id) << c.offset << " #" << idx;
      EXPECT_EQ(got.text, want.text) << got.chunk_id;
      EXPECT_EQ(got.source, want.source) << got.chunk_id;
      EXPECT_EQ(got.score, want.score) << got.chunk_id;
    }
  }
}

TEST_F(PipelineTest, HitsWithoutAStoredChunkAreDropped) {
  start_services();
  add_fruit_corpus();
  // The chunk is put into the index but not into the store, so retrieval finds it and do_search
  // must drop it. It must also be left out of total_results.
  engine::add_to_index("ghost", "apple apple apple apple ghost", "ghost.txt");
  SearchOutcome outcome = do_search(services(), "apple", 10);
  EXPECT_EQ(outcome.total_results, 3);
  for (const auto& result : outcome.results) EXPECT_NE(result.chunk_id, "ghost");
}

TEST_F(PipelineTest, RerankerOrdersByItsOwnScores) {
  auto reranker = std::make_shared<ScriptedReranker>(
      [](const std::string& text) { return text.find("cinnamon") != std::string::npos ? 9.0 : 1.0; });
  start_services([reranker](std::string_view) { return reranker; });
  ASSERT_TRUE(services().reranker_available);
  add_fruit_corpus();
  std::vector<std::string> plain_order;
  for (const auto& hit : engine::retrieve("apple", 10)) plain_order.push_back(hit.doc_id);

  SearchOutcome outcome = do_search(services(), "apple", 10);
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_EQ(outcome.results[0].chunk_id, "c3");
  EXPECT_DOUBLE_EQ(outcome.results[0].score, 9.0);
  // Equal reranker scores keep the retrieval order.
  std::vector<std::string> rest = {outcome.results[1].chunk_id, outcome.results[2].chunk_id};
  std::vector<std::string> want_rest;
  for (const auto& id : plain_order) if (id != "c3") want_rest.push_back(id);
  EXPECT_EQ(rest, want_rest);
  // Checks the batch size the reranker was last called with, and that every pair it scored carried
  // the query as its first element.
  EXPECT_EQ(reranker->last_batch_size(), 64);
  for (const auto& pair : reranker->seen()) EXPECT_EQ(pair.first, "apple");
}

// Asking the core index for only the hits the reply needs gives the reply
// of the whole pool: page, scores, rows, confidence and count, under
// authority weights that lower a top hit below the ones left out, raise
// one, a remembered query and a file name in the query.
TEST_F(PipelineTest, FewerHitsAskedGiveTheWholePoolsReply) {
  register_ranking_stages();
  start_services();
  fewer_hits_asked_give_the_whole_pools_reply();
}

// The same with the ray engine's fusion, which reorders the first hits.
TEST_F(PipelineTest, FewerHitsAskedGiveTheWholePoolsReplyInEnterpriseMode) {
  register_ranking_stages();
  with_ray_engine = true;
  start_services();
  fewer_hits_asked_give_the_whole_pools_reply();
  // A positive query count shows that the ray engine really served these searches rather than the
  // core index alone.
  EXPECT_GT(services().ray_engine->query_count(), 0);
}

void PipelineTest::fewer_hits_asked_give_the_whole_pools_reply() {
  std::vector<ChunkRecord> chunks;
  for (int idx = 0; idx < 140; ++idx) {
    std::string text = "omega";
    // idx % 9 extra "omega"s, "delta" on every third chunk and idx % 11 paddings vary the scores
    // so that many chunks are close together. The sources spread over dir0 to dir4.
    for (int rep = 0; rep < idx % 9; ++rep) text += " omega";
    text += idx % 3 == 0 ? " delta" : " filler words here";
    for (int pad = 0; pad < idx % 11; ++pad) text += " padding";
    chunks.push_back(make_chunk("p" + std::to_string(idx), text, "dir" + std::to_string(idx % 5) + "/p" +
                                                                     std::to_string(idx) + ".txt"));
  }
  add(chunks);
  if (with_ray_engine) {
    // In enterprise mode the index is settled and the test waits until the ray engine reports
    // enabled, so that both asks go through the same engine.
    keeper().settle_index();
    ASSERT_TRUE(testing_server::wait_until([&] { return services().ray_engine->enabled(); }));
  }
  struct Page {
    std::int64_t top_k, offset;
  };
  // The sizes 33 and 34 and the offsets 20 to 130 reach past small pools, and up to the end of the
  // 140 chunks.
  const Page pages[] = {{20, 0}, {10, 0}, {5, 0}, {1, 0}, {20, 20}, {33, 0}, {34, 0}, {10, 15}, {50, 40}, {20, 130}};
  // Among the queries, "omega p7.txt" brings in the file-name boost and "zeppelin" matches
  // nothing.
  const std::string queries[] = {"omega", "omega delta", "delta", "delta filler", "omega p7.txt", "zeppelin"};
  auto expect_same = [&](const std::string& state) {
    for (const std::string& q : queries) {
      for (const Page& page : pages) {
        const std::string where = state + " / " + q + " / " + std::to_string(page.top_k) + "+" +
                                  std::to_string(page.offset);
        // set_narrow_asks is a process-wide switch, so each pair of searches runs narrow and then
        // whole, and the switch is set back to the default (on) afterwards.
        set_narrow_asks(true);
        const SearchOutcome fewer = do_search(services(), q, page.top_k, page.offset);
        set_narrow_asks(false);
        const SearchOutcome whole = do_search(services(), q, page.top_k, page.offset);
        set_narrow_asks(true);
        EXPECT_EQ(fewer.total_results, whole.total_results) << where;
        EXPECT_EQ(fewer.confidence, whole.confidence) << where;
        EXPECT_EQ(fewer.remembered, whole.remembered) << where;
        ASSERT_EQ(fewer.results.size(), whole.results.size()) << where;
        for (std::size_t idx = 0; idx < whole.results.size(); ++idx) {
          const SearchResult& got = fewer.results[idx];
          const SearchResult& want = whole.results[idx];
          EXPECT_EQ(got.chunk_id, want.chunk_id) << where << " #" << idx;
          EXPECT_EQ(got.score, want.score) << where << " #" << idx;
          EXPECT_EQ(got.text, want.text) << where << " #" << idx;
          EXPECT_EQ(got.source, want.source) << where << " #" << idx;
          EXPECT_EQ(got.line, want.line) << where << " #" << idx;
          EXPECT_EQ(got.title, want.title) << where << " #" << idx;
        }
      }
    }
  };
  expect_same("no weights");

  // The best hit, weighted far down, leaves the first page: the hits left
  // out of a narrow ask take its place.
  const std::vector<std::string> before = ids(do_search(services(), "omega", 20));
  const std::string best_file = keeper().get_chunks_batch({before.front()}).at(before.front()).source_file;
  // A weight of 0.05 sinks the best "omega" hit out of the first 20. A narrow ask must then fill
  // the page with hits it would otherwise have left out.
  keeper().set_authority(best_file, 0.05, "reference");
  const std::vector<std::string> lowered = ids(do_search(services(), "omega", 20));
  ASSERT_EQ(lowered.size(), 20u);
  EXPECT_EQ(std::count(lowered.begin(), lowered.end(), before.front()), 0);
  expect_same("a top hit weighted down");

  keeper().set_authority("dir1/p1.txt", 0.97, "reference");
  keeper().set_authority("dir2/p2.txt", 0.9, "reference");
  expect_same("hits weighted slightly down");

  keeper().remember("omega", {before[3], before[10]}, "HIGH");
  expect_same("a remembered query");

  // Chunk p139 is in dir4 (139 % 5 = 4). Its weight of 3.0 lifts a hit from far down the ranking.
  keeper().set_authority("dir4/p139.txt", 3.0, "primary");
  expect_same("a hit weighted up");
}

// Start-up connects the grammar's field filters to the stored chunks: the
// index alone knows only titles, so "source:" could not match without it.
TEST_F(PipelineTest, FieldFiltersReadTheStoredChunk) {
  register_ranking_stages();
  start_services();
  add_fruit_corpus();
  // The "source:" filter can only match through the stored chunk's source file. Only c3 lives
  // under kitchen/.
  std::vector<std::string> kitchen = ids(do_search(services(), "apple source:kitchen", 10));
  ASSERT_FALSE(kitchen.empty());
  EXPECT_EQ(kitchen.front(), "c3");
  for (const std::string& id : kitchen) EXPECT_EQ(id, "c3");
}

// Pages of one query agree. Walked page by page, a query gives the hits of
// one deep request, each once, past the pool /search asks for and past the
// core index's own pool and tiers. Authority weights, a remembered query
// and a file name in the query reorder the candidates of the first page's
// pool; pages further on keep that order, so no hit shows on two pages, the
// first page stays as it is, and the same hits lead whatever the page size.
TEST_F(PipelineTest, PagesOfOneQueryAgree) {
  register_ranking_stages();
  start_services();
  std::vector<ChunkRecord> chunks;
  for (int idx = 0; idx < 1300; ++idx) {
    std::string text;
    for (int rep = 0; rep <= idx % 5; ++rep) text += "flow ";
    if (idx % 3 == 0) text += "pressure gradient ";
    if (idx % 7 == 0) text += "boundary layer ";
    // Every chunk holds "flow" one to five times. Every third chunk adds "pressure gradient",
    // every seventh adds "boundary layer", and up to twelve filler words vary the lengths.
    for (int pad = 0; pad < idx % 13; ++pad) text += "word" + std::to_string((idx + pad) % 40) + " ";
    chunks.push_back(make_chunk("f" + std::to_string(idx), text,
                                "dir" + std::to_string(idx % 9) + "/f" + std::to_string(idx) + ".txt"));
  }
  add(chunks);
  keeper().settle_index();  // the term graph too: every page widens the query alike
  auto walk = [&](const std::string& q, std::int64_t top_k, std::int64_t hits, std::set<std::string>* confidences) {
    std::vector<SearchResult> walked;
    // Pages are requested at offsets 0, top_k, 2·top_k… while the offset is below `hits`, so a
    // walk with top_k 20 makes 35 requests for 700 hits.
    for (std::int64_t offset = 0; offset < hits; offset += top_k) {
      SearchOutcome page = do_search(services(), q, top_k, offset);
      if (confidences) confidences->insert(page.confidence);
      walked.insert(walked.end(), page.results.begin(), page.results.end());
    }
    return walked;
  };
  auto ids_of = [](const std::vector<SearchResult>& results, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t idx = 0; idx < count && idx < results.size(); ++idx) out.push_back(results[idx].chunk_id);
    return out;
  };

  // The queries cover one word, two words, an exclusion and a quoted phrase. With no weights set
  // yet, each page size must rebuild the deep list hit for hit and score for score.
  for (const std::string q : {"flow", "flow pressure", "boundary -pressure", "\"pressure gradient\" flow"}) {
    const SearchOutcome deep = do_search(services(), q, 700);
    for (std::int64_t top_k : {50, 20}) {
      const std::vector<SearchResult> walked = walk(q, top_k, 700, nullptr);
      ASSERT_EQ(walked.size(), deep.results.size()) << q << " " << top_k;
      for (std::size_t idx = 0; idx < walked.size(); ++idx) {
        EXPECT_EQ(walked[idx].chunk_id, deep.results[idx].chunk_id) << q << " " << top_k << " #" << idx;
        EXPECT_EQ(walked[idx].score, deep.results[idx].score) << q << " " << top_k << " #" << idx;
      }
    }
  }

  keeper().set_authority("dir3/f1200.txt", 40.0, "primary");
  keeper().set_authority("dir4/f4.txt", 0.2, "reference");
  keeper().set_authority("dir5/f599.txt", 3.0, "primary");
  keeper().remember("flow", {"f899", "f14"}, "HIGH");
  for (const std::string q : {"flow", "flow f1199.txt", "flow f59.txt"}) {
    // The first 100 hits of a single request form the head that any page size must reproduce as a
    // set.
    const std::vector<std::string> deep_head = ids_of(do_search(services(), q, 100).results, 100);
    for (std::int64_t top_k : {20, 50}) {
      const std::string label = q + " " + std::to_string(top_k);
      const std::vector<std::string> first = ids(do_search(services(), q, top_k));
      std::set<std::string> confidences;
      const std::vector<SearchResult> walked = walk(q, top_k, 700, &confidences);
      // Asking for the first page again after the full walk must give the same page as before it.
      EXPECT_EQ(ids(do_search(services(), q, top_k)), first) << label;
      EXPECT_EQ(ids_of(walked, first.size()), first) << label;
      std::set<std::string> seen;
      for (const SearchResult& result : walked) EXPECT_TRUE(seen.insert(result.chunk_id).second) << label << " " << result.chunk_id;
      // All 1300 chunks hold "flow", so every walk must fill 700 hits with none repeated.
      EXPECT_EQ(walked.size(), 700u) << label;
      std::vector<std::string> head = ids_of(walked, 100);
      std::vector<std::string> want = deep_head;
      std::sort(head.begin(), head.end());
      std::sort(want.begin(), want.end());
      // Order within the head may differ, but its members may not. Without the reranker, top_k 20
      // reorders a pool of 60 and leaves core ranks 61–100 in place, while a request of 100
      // reorders a pool of 100. Both heads are therefore the core ranking's top 100.
      EXPECT_EQ(head, want) << label;
      // Every page of a walk must report the same confidence.
      EXPECT_EQ(confidences.size(), 1u) << label;
    }
  }
}

}  // namespace
}  // namespace zirn
