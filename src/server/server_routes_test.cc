// The server's own routes over real HTTP on loopback.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/pyfmt.h"
#include "common/text.h"
#include "ranking/term_widener.h"
#include "server/search_routes.h"
#include "server/server_test_util.h"
#include "server/web_fonts.h"

namespace zirn {
namespace {

using testing_server::make_chunk;
using testing_server::ScriptedReranker;
using testing_server::ServerTest;

// Starts the whole server (services, then HTTP) and fills the index with simple pages that all
// match "omega".
class RoutesTest : public ServerTest {
 protected:
  // The loader decides which reranker start-up gets, so a test can pass one whose scoring throws.
  void start(RerankerLoader loader = load_cross_encoder) {
    start_services(std::move(loader));
    start_http();
  }
  // Builds `count` chunks with distinct ids and files, so each is a separate hit. The middle word
  // cycles through idx % 5 + 1 letters 'y'. For count 3 the texts are "omega y words", "omega yy
  // words" and "omega yyy words".
  void add_pages(int count) {
    std::vector<ChunkRecord> chunks;
    for (int idx = 0; idx < count; ++idx)
      chunks.push_back(make_chunk("p" + std::to_string(idx), "omega " + std::string(idx % 5 + 1, 'y') + " words",
                                  "pages/p" + std::to_string(idx) + ".txt"));
    // One add_chunks call for all pages.
    add(chunks);
  }
};

// Checks the error shape every failing route shares: the status, an "error" string equal to
// `error`, and a "detail" key whose value is not checked. The ASSERT returns from this helper, not
// the test, so no key lookup runs on a non-object body.
void expect_error_body(const testing_server::Reply& reply, int status, const std::string& error) {
  EXPECT_EQ(reply.status, status) << reply.raw.body;
  ASSERT_TRUE(reply.body.is_object()) << reply.raw.body;
  EXPECT_EQ(reply.body.value("error", ""), error) << reply.raw.body;
  EXPECT_TRUE(reply.body.contains("detail")) << reply.raw.body;
}

// Registers on a local App without listening, so only the services are started. Order matters, so
// adding, removing or moving a route changes this list. One route per web font path is appended
// last.
TEST_F(RoutesTest, RouteTableKeepsItsOrder) {
  start_services();
  http::App app({"ZIRN", std::string(ZIRN_VERSION), ""});
  register_routes(app, services());
  std::vector<std::string> want = {
      "POST /ingest", "POST /refresh", "POST /config", "GET /config", "GET /models", "POST /query/stream",
      "POST /query", "GET /search", "GET /sources", "DELETE /sources", "GET /stats", "POST /search-depth",
      "DELETE /artifacts", "GET /admin/rt-stats", "GET /health", "GET /formats", "GET /licenses",
      "GET /browse", "POST /exec", "GET /cmd-history", "GET /config/instructions",
      "POST /config/instructions", "GET /search/explain", "GET /config/weights", "POST /config/weights",
      "DELETE /config/weights", "GET /config/authority", "POST /config/authority",
      "POST /config/authority/auto-classify", "POST /memory", "GET /memory", "GET /memories",
      "DELETE /memory/{memory_id}", "GET /"};
  for (const std::string& font : web_font_paths()) want.push_back("GET " + font);
  EXPECT_EQ(app.route_list(), want);
}

// Both answers are 200. settle_index runs every indexing step before the second check, so "ready"
// reports exactly the 3 added chunks.
TEST_F(RoutesTest, HealthReportsEmptyThenReady) {
  start();
  auto empty = get("/health");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, Json::parse(R"({"status": "empty", "chunks": 0})"));
  add_pages(3);
  keeper().settle_index();
  auto ready = get("/health");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, Json::parse(R"({"status": "ready", "chunks": 3})"));
}

// Ready means a search uses everything it will: the term graph that widens
// queries is the last step of indexing, and until it has taken in a change
// /health and /stats say the index is still being built.
TEST_F(RoutesTest, ReadyFollowsTheTermGraph) {
  start();
  keeper().set_min_reindex_quiet(3600);  // the graph waits until settled
  add_pages(3);
  // With the graph held back, /health is 503 with status "indexing", while the chunk count already
  // includes the 3 new pages. /stats and the widener agree that building is not done.
  auto building = get("/health");
  EXPECT_EQ(building.status, 503);
  EXPECT_EQ(building.body, Json::parse(R"({"status": "indexing", "chunks": 3})"));
  EXPECT_EQ(get("/stats").body["indexing"], true);
  EXPECT_FALSE(services().expander->ready());

  // Lets the held graph update run, after which all three views report ready.
  keeper().settle_index();
  EXPECT_TRUE(services().expander->ready());
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(get("/stats").body["indexing"], false);

  // Removing the last source leaves nothing to build: not stuck in "indexing".
  keeper().remove_source("notes");
  // Removing the only source leaves 0 chunks. After settling, the status must be 200 "empty", not
  // 503 "indexing".
  keeper().settle_index();
  auto empty = get("/health");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, Json::parse(R"({"status": "empty", "chunks": 0})"));
}

// A server started on an indexed corpus is ready once it has loaded it: the
// stored graph is in step with the stored chunks.
TEST_F(RoutesTest, ReadyAtStartOnAnIndexedCorpus) {
  start();
  add_pages(3);
  keeper().settle_index();
  // Drops HTTP, the services and the process-wide index, but keeps dir_. The second start then
  // finds the 3 chunks only through what the first run stored.
  stop_http();
  services_.reset();
  engine::reset_index();
  start();
  auto ready = get("/health");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, Json::parse(R"({"status": "ready", "chunks": 3})"));
}

// A failed upkeep is shown: /health says neither "ready" nor "indexing"
// until a later change's upkeep succeeds (in a fixed text), and /stats
// names the failure.
TEST_F(RoutesTest, AFailedUpkeepIsShownUntilARetrySucceeds) {
  // Every build throws, so each upkeep after this builder is attached fails with this exact
  // message.
  struct FailingGraph : TermGraphBuilder {
    void build_from_corpus(Database&, bool) override { throw std::runtime_error("graph write failed: disk full"); }
  };
  start();
  add_pages(3);
  keeper().settle_index();
  EXPECT_TRUE(get("/stats").body["index_error"].is_null());
  keeper().attach_term_widener(std::make_shared<FailingGraph>());
  // The first round adds 4 pages and waits for upkeep; the second adds 5 and settles, so a whole
  // rebuild runs. The chunk counts in the error body (4, then 5) show the chunks were stored even
  // though upkeep failed.
  for (bool whole : {false, true}) {  // a held update fails; a whole rebuild's exact one fails
    SCOPED_TRACE(whole ? "whole" : "held");
    add_pages(whole ? 5 : 4);
    if (whole) {
      keeper().settle_index();
    } else {
      keeper().await_upkeep();
    }
    auto failed = get("/health");
    EXPECT_EQ(failed.status, 503);
    // The body carries only a fixed message pointing at /stats. The exception text appears only in
    // /stats as index_error.
    EXPECT_EQ(failed.body, Json::parse(std::string(R"({"status": "error", "chunks": )") + (whole ? "5" : "4") +
                                       R"(, "error": "index upkeep failed; see /stats"})"));
    auto stats = get("/stats").body;
    EXPECT_EQ(stats["index_error"], "graph write failed: disk full");
    // indexing is false during the failure, so /health reports "error" rather than "indexing".
    EXPECT_EQ(stats["indexing"], false);
  }
  // With the widener hook reattached, the next change's upkeep succeeds, and /health and
  // index_error both clear.
  keeper().attach_term_widener(services().expander_hook);
  add_pages(6);
  keeper().await_upkeep();
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_TRUE(get("/stats").body["index_error"].is_null());
}

// /stats shows how long the background re-index now waits before a whole
// rebuild, as the last rebuild's cost sets it.
TEST_F(RoutesTest, StatsShowsTheWaitBeforeAWholeRebuild) {
  start();
  add_pages(3);
  keeper().settle_index();
  // cpu and wall are the last whole rebuild's cost in seconds; want is the wait /stats must
  // report.
  struct Case {
    double cpu, wall, want;
  };
  for (const Case& c : {Case{1, 5, 60.0}, Case{10, 300, 600.0}, Case{20, 200.04, 400.1}}) {
    SCOPED_TRACE(c.wall);
    // Sets the cost directly, so no rebuild has to run. Each case overwrites the one before it.
    keeper()._set_whole_index_cost(c.cpu, c.wall);
    // Compared as JSON numbers: 1 s cpu and 5 s wall must give 60, 10 and 300 give 600, 20 and
    // 200.04 give 400.1.
    EXPECT_EQ(get("/stats").body["reindex_wait_s"], Json(c.want));
  }
}

TEST_F(RoutesTest, StatsCountsSearchesButNotExplains) {
  start();
  add_pages(3);
  keeper().settle_index();
  auto before = get("/stats");
  ASSERT_EQ(before.status, 200);
  const Json& stats = before.body;
  // The baseline after indexing with no search yet: 3 chunks in one source, zero queries with a
  // 0.0 average, nothing flagged, and no stages registered, so pipeline is null.
  EXPECT_EQ(stats["version"], std::string(ZIRN_VERSION));
  EXPECT_EQ(stats["total_chunks"], 3);
  EXPECT_EQ(stats["total_sources"], 1);
  EXPECT_EQ(stats["total_queries"], 0);
  EXPECT_EQ(stats["avg_query_ms"], 0.0);
  EXPECT_EQ(stats["llm_configured"], false);
  EXPECT_EQ(stats["reranker_available"], false);
  EXPECT_EQ(stats["indexing"], false);
  EXPECT_TRUE(stats["memory_warning"].is_null());
  EXPECT_EQ(stats["search_depth"], 0);
  EXPECT_TRUE(stats["pipeline"].is_null());
  EXPECT_GE(stats["uptime_seconds"].get<double>(), 0.0);

  // Both searches count, including the one without hits. The explain request is not counted, so
  // the total is 2.
  ASSERT_EQ(get("/search?q=omega").status, 200);
  ASSERT_EQ(get("/search?q=nothingmatches").status, 200);
  ASSERT_EQ(get("/search/explain?q=omega").status, 200);
  auto after = get("/stats");
  EXPECT_EQ(after.body["total_queries"], 2);
  auto counters = services().counters.snapshot();
  EXPECT_EQ(counters.count, 2);
  // avg_query_ms is total_ms / count rounded to one decimal with py_round, checked against the
  // live counters.
  EXPECT_DOUBLE_EQ(after.body["avg_query_ms"].get<double>(), py_round(counters.total_ms / 2, 1));
}

TEST_F(RoutesTest, StatsReportsIndexedStagesOnly) {
  // Stages must be registered before start_http. Only "wave" is expected: "spatial" reports it is
  // not indexed, and "wormhole" throws from stats, yet /stats still answers 200 without it.
  start_services();
  services().stage_stats.push_back({"wave", [] { return true; }, [] { return Json{{"indexed", true}}; }});
  services().stage_stats.push_back({"spatial", [] { return false; }, [] { return Json::object(); }});
  services().stage_stats.push_back(
      {"wormhole", [] { return true; }, []() -> Json { throw std::runtime_error("stage gone"); }});
  start_http();
  auto stats = get("/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body["pipeline"], Json::parse(R"({"wave": {"indexed": true}})"));
}

TEST_F(RoutesTest, SearchReplyHasTheQueryResponseShape) {
  start();
  // With nothing indexed, a search still answers 200 with the full shape: no results, confidence
  // "NONE", zero latency and has_more false.
  auto unindexed = get("/search?q=omega");
  EXPECT_EQ(unindexed.status, 200);
  EXPECT_EQ(unindexed.body["results"], Json::array());
  EXPECT_EQ(unindexed.body["confidence"], "NONE");
  EXPECT_EQ(unindexed.body["latency_ms"], 0.0);
  EXPECT_EQ(unindexed.body["has_more"], false);

  // No settle_index here: the 45 pages are found without waiting for the term graph.
  add_pages(45);
  auto reply = get("/search?q=omega");
  ASSERT_EQ(reply.status, 200);
  const Json& body = reply.body;
  EXPECT_EQ(body["query"], "omega");
  // Without top_k, a page holds 20 of the 45 hits.
  EXPECT_EQ(body["results"].size(), 20u);
  EXPECT_TRUE(body["answer"].is_null());
  EXPECT_EQ(body["sources_cited"], Json::array());
  EXPECT_TRUE(body["expanded_query"].is_null());
  EXPECT_EQ(body["remembered"], false);
  EXPECT_EQ(body["total_results"], 45);
  EXPECT_EQ(body["offset"], 0);
  EXPECT_EQ(body["has_more"], true);
  const Json& first = body["results"][0];
  for (const char* key : {"chunk_id", "text", "score", "source", "line", "title"})
    EXPECT_TRUE(first.contains(key)) << key;

  struct Page {
    const char* query;
    std::size_t count;
    bool has_more;
  };
  // Offset 20 gives 20 hits, and 40 < 45, so there are more. Offset 40 gives the last 5. Offset 25
  // gives hits 25..44, exactly 20, ending at 45 with nothing more. Offset 45 gives 0. top_k 100
  // gives all 45.
  const Page pages[] = {{"&offset=20", 20, true}, {"&offset=40", 5, false}, {"&offset=25", 20, false},
                        {"&offset=45", 0, false}, {"&top_k=100", 45, false}};
  for (const Page& page : pages) {
    auto paged = get(std::string("/search?q=omega") + page.query);
    EXPECT_EQ(paged.body["results"].size(), page.count) << page.query;
    EXPECT_EQ(paged.body["has_more"], page.has_more) << page.query;
    EXPECT_EQ(paged.body["total_results"], 45) << page.query;
  }
}

TEST_F(RoutesTest, BadParametersAreRefusedBeforeTheHandler) {
  start();
  // Missing q, top_k outside 1..100, offset outside 0..10000, and a non-numeric top_k. Explain has
  // the same q and top_k limits. Each must be a 422 "validation_error".
  const char* bad[] = {"/search",          "/search?q=a&top_k=0",      "/search?q=a&top_k=101",
                       "/search?q=a&offset=-1", "/search?q=a&offset=10001", "/search?q=a&top_k=ten",
                       "/search/explain",  "/search/explain?q=a&top_k=101"};
  for (const char* path : bad) {
    auto reply = get(path);
    expect_error_body(reply, 422, "validation_error");
  }
  // Refused requests never reach the handler, so no search was counted.
  EXPECT_EQ(services().counters.snapshot().count, 0);
  // The limits themselves are accepted: top_k 1 and 100, offset 10000.
  for (const char* path : {"/search?q=a&top_k=1", "/search?q=a&top_k=100", "/search?q=a&offset=10000",
                           "/search/explain?q=a&top_k=100"})
    EXPECT_EQ(get(path).status, 200) << path;
}

TEST_F(RoutesTest, QueryTextIsRepairedAndCapped) {
  start();
  add_pages(2);
  // %FF%FE decode to bytes that are not valid UTF-8, yet the echoed query must be valid UTF-8.
  auto broken = get("/search?q=omega%FF%FE");
  ASSERT_EQ(broken.status, 200);
  EXPECT_TRUE(is_valid_utf8(broken.body["query"].get<std::string>()));

  // Over-long request lines are refused by the HTTP layer itself.
  EXPECT_EQ(get("/search?q=" + std::string(9000, 'a')).status, 414);
  EXPECT_EQ(clean_query_text(std::string(9000, 'a')).size(), MAX_QUERY_BYTES);
  // A cut never splits a code point.
  EXPECT_TRUE(is_valid_utf8(clean_query_text(std::string(8191, 'a') + "é")));
  EXPECT_EQ(clean_query_text(std::string(8191, 'a') + "é").size(), 8191u);
}

TEST_F(RoutesTest, ExplainShowsSignalsAndWeightsInForce) {
  start();
  auto unindexed = get("/search/explain?q=omega");
  ASSERT_EQ(unindexed.status, 200);
  EXPECT_EQ(unindexed.body["results"], Json::array());
  // With nothing indexed, the reported weights are still the defaults.
  EXPECT_EQ(unindexed.body["weights"], weights_to_json(engine::get_default_weights()));

  add_pages(3);
  auto reply = get("/search/explain?q=omega&top_k=2");
  ASSERT_EQ(reply.status, 200);
  const Json& body = reply.body;
  // Keys are collected in iteration order, so the reply's key order is part of what is checked,
  // for the top level and for each result.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "results", "weights"}));
  ASSERT_EQ(body["results"].size(), 2u);
  std::vector<std::string> item_keys;
  for (auto it = body["results"][0].begin(); it != body["results"][0].end(); ++it) item_keys.push_back(it.key());
  EXPECT_EQ(item_keys, (std::vector<std::string>{"chunk_id", "title", "text", "source", "score", "signals"}));
  EXPECT_TRUE(body["results"][0]["signals"].contains("base_score"));
  EXPECT_EQ(body["weights"], weights_to_json(engine::get_default_weights()));

  // The stored project weights replace the defaults wholly: the reply shows only {"title": 2.0},
  // with no default keys merged in.
  keeper().set_project_config("fine_score_weights", R"({"title": 2.0})");
  EXPECT_EQ(get("/search/explain?q=omega").body["weights"], Json::parse(R"({"title": 2.0})"));
}

TEST(StoredWeights, OnlyObjectsOfFiniteNonNegativeNumbersAreUsed) {
  struct Case {
    std::optional<std::string> stored;
    bool usable;
  };
  // Refused: no value, empty text, non-JSON, an array, an empty object, a negative number, a
  // string number and a number too large to be finite. Accepted: objects of finite non-negative
  // numbers, zero included.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},           {"not json", false},       {"[1, 2]", false},
      {"{}", false},         {R"({"title": -1})", false}, {R"({"title": "2"})", false},
      {R"({"title": 1e999})", false}, {R"({"title": 2.0})", true}, {R"({"title": 0, "phrase": 3})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(usable_stored_weights(c.stored).has_value(), c.usable) << c.stored.value_or("<none>");
  // Keys the object lacks keep their default, as "phrase" does here. The unknown key does not stop
  // "title" from being read.
  engine::FineScoreWeights weights = weights_from_json(Json::parse(R"({"title": 7.5, "unknown": 1})"));
  EXPECT_EQ(*weights.find("title"), 7.5);
  EXPECT_EQ(*weights.find("phrase"), *engine::get_default_weights().find("phrase"));
}

TEST_F(RoutesTest, FailuresInsideHandlersBecomeTheErrorBody) {
  // Every score call throws. The search must end as a 500 "internal_error" whose detail is the
  // exception text, and it is not counted.
  start([](std::string_view) -> std::shared_ptr<Reranker> {
    return std::make_shared<ScriptedReranker>([](const std::string&) -> double {
      throw std::runtime_error("cross-encoder crashed");
    });
  });
  add_pages(3);
  auto reply = get("/search?q=omega");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, Json::parse(R"({"error": "internal_error", "detail": "cross-encoder crashed"})"));
  EXPECT_EQ(services().counters.snapshot().count, 0);
  // Routes that do not exist use the same error body, with "Not Found".
  expect_error_body(get("/no/such/route"), 404, "Not Found");
}

TEST_F(RoutesTest, CorsNeverAllowsCredentialsWithAWildcard) {
  start();
  // A request from another origin is still answered, but the reply must not allow credentials.
  auto reply = get("/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.raw.header("Access-Control-Allow-Credentials"), "true");
}

// GET /search walked page by page gives the hits of one deep request (POST
// /query without an answer, for all 600 at once), each once.
TEST_F(RoutesTest, PagesWalkedOverHttpAreOneDeepRequest) {
  start();
  std::vector<ChunkRecord> chunks;
  // 900 chunks: idx % 4 extra "flow" words, "in a duct" when idx % 3 is 0, otherwise "over a
  // plate". Every 7th chunk gets the phrase "flow duct" and 40 + idx % 11 pad words. Index 21
  // reads "flow flow in a duct flow duct" followed by 50 pads.
  for (int idx = 0; idx < 900; ++idx) {
    std::string text = "flow";
    for (int rep = 0; rep < idx % 4; ++rep) text += " flow";
    text += idx % 3 ? " over a plate" : " in a duct";
    // Long texts with the query as a phrase: low by BM25, lifted by the
    // phrase only where the second tier reaches them.
    const int pads = idx % 7 == 0 ? 40 + idx % 11 : idx % 11;
    if (idx % 7 == 0) text += " flow duct";
    for (int pad = 0; pad < pads; ++pad) text += " w" + std::to_string((idx * 7 + pad) % 50);
    chunks.push_back(make_chunk("c" + std::to_string(idx), text, "runs/c" + std::to_string(idx) + ".txt"));
  }
  add(chunks);
  keeper().settle_index();  // the term graph too: every page widens the query alike
  Json walked = Json::array();
  // 12 pages of 50, offsets 0 to 550, make 600 hits.
  for (int page = 0; page < 12; ++page) {
    const testing_server::Reply reply = get("/search?q=flow%20duct&top_k=50&offset=" + std::to_string(page * 50));
    ASSERT_EQ(reply.status, 200);
    for (const Json& result : reply.body["results"]) walked.push_back(result);
  }
  ASSERT_EQ(walked.size(), 600u);
  // Asked after the walk: a question rated HIGH is remembered, which would
  // boost the pages after it. The exhaustive road (top_k 0) ranks alike; its
  // reply shows the head.
  auto ask = [&](int top_k) {
    Json body = Json::object();
    body["q"] = "flow duct";
    body["top_k"] = top_k;
    body["answer"] = false;
    const testing_server::Reply reply = post("/query", body);
    EXPECT_EQ(reply.status, 200) << reply.raw.body;
    return reply.body["results"];
  };
  // ask(600) must match the walk one for one, in id and score. ask(0) must match the walk's order
  // over as many hits as it returns.
  const Json all = ask(600);
  const Json exhaustive = ask(0);  // remembered boosts change scores in place, not the order
  ASSERT_EQ(all.size(), 600u);
  ASSERT_FALSE(exhaustive.empty());
  std::vector<std::string> ids;
  for (std::size_t at = 0; at < walked.size(); ++at) {
    ids.push_back(walked[at]["chunk_id"]);
    EXPECT_EQ(walked[at]["chunk_id"], all[at]["chunk_id"]) << "#" << at;
    EXPECT_EQ(walked[at]["score"], all[at]["score"]) << "#" << at;
    if (at < exhaustive.size()) EXPECT_EQ(walked[at]["chunk_id"], exhaustive[at]["chunk_id"]) << "#" << at;
  }
  // After sorting, adjacent_find finds no neighbours with equal ids, so no chunk appeared on two
  // pages.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace zirn
