/*
 * Pins the exact text the response records produce: key order, default values, null for unset
 * optionals and non-finite numbers, and [] for empty lists. It also checks that
 * QueryResponse::to_json_text matches dumps(to_json()) byte for byte across inputs with escapes,
 * invalid UTF-8 and extreme numbers.
 */
#include "models/responses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zirn {
namespace {

// The second result, bare, sets only its chunk id. It shows the defaults: source "unknown", score
// 0.0, an empty title and text, and a null line.
TEST(QueryResponse, SearchReplyKeepsFieldOrderAndDefaults) {
  QueryResponse response;
  response.query = "caf\xC3\xA9";
  SearchResult hit;
  hit.chunk_id = "c1";
  hit.text = "text";
  hit.score = 1.2346;
  hit.line = 12;
  hit.title = "doc.md";
  SearchResult bare;
  bare.chunk_id = "c2";
  response.results = {hit, bare};
  response.confidence = "HIGH";
  response.latency_ms = 12.0;
  response.total_results = 2;
  EXPECT_EQ(dumps(response.to_json()),
            R"({"query": "caf\u00e9", "results": [)"
            R"({"chunk_id": "c1", "text": "text", "score": 1.2346, "source": "unknown", "line": 12, "title": "doc.md"}, )"
            R"({"chunk_id": "c2", "text": "", "score": 0.0, "source": "unknown", "line": null, "title": ""}], )"
            R"("answer": null, "confidence": "HIGH", "latency_ms": 12.0, "sources_cited": [], "session_id": null, )"
            R"("expanded_query": null, "remembered": false, "exhaustive": null, "keyword_matches": 0, )"
            R"("both_matches": 0, "total_results": 2, "offset": 0, "has_more": false})");
}

// This covers the answer path: cited labels written as given, the exhaustive object passed
// through, and a NaN latency turned into null.
TEST(QueryResponse, AnswerReplyCarriesLabelsAndStats) {
  QueryResponse response;
  response.query = "q";
  response.answer = "See [1].";
  response.sources_cited = {"docs/a.md:3", "https://x.test/"};
  response.session_id = "s";
  response.expanded_query = "q more";
  response.remembered = true;
  Json stats = Json::object();
  stats["batches"] = 0;
  stats["chunks_processed"] = 25;
  stats["mode"] = "artifact_hit";
  response.exhaustive = stats;
  response.latency_ms = std::nan("");
  Json json = response.to_json();
  EXPECT_EQ(dumps(json["sources_cited"]), R"(["docs/a.md:3", "https://x.test/"])");
  EXPECT_EQ(dumps(json["exhaustive"]), R"({"batches": 0, "chunks_processed": 25, "mode": "artifact_hit"})");
  // number() turns NaN into a real JSON null, not just null text, so is_null() holds on the tree.
  EXPECT_TRUE(json["latency_ms"].is_null());
  EXPECT_EQ(json["answer"], "See [1].");
  EXPECT_EQ(json["session_id"], "s");
}

// Each case is written both ways and the two texts compared. A differing key, separator or number
// format in either route fails here, and the case name is reported with the failure.
TEST(QueryResponse, TextEqualsTheDumpOfItsJson) {
  const auto hit = [](std::string chunk_id, std::string text, double score, std::optional<std::int64_t> line) {
    SearchResult result;
    result.chunk_id = std::move(chunk_id);
    result.text = std::move(text);
    result.score = score;
    result.line = line;
    result.source = "docs/\xC3\xBC" "ber.md";
    // The quote and backslash in the title make both routes escape them.
    result.title = "T\"itle\\";
    return result;
  };
  Json stats = Json::object();
  stats["mode"] = "batched";
  stats["ratio"] = 0.5;
  stats["parts"] = Json::array({1, "two", nullptr});
  struct Case {
    const char* name;
    QueryResponse response;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", QueryResponse{}});
  {
    QueryResponse response;
    response.query = "caf\xC3\xA9 \"quoted\" \\ tab\t";
    // These hits exercise control characters, DEL, a 4-byte emoji, a lone 0xFF and a truncated
    // sequence, a tiny and a huge score, and NaN, negative infinity and -0.0. The lines include 0,
    // -1, 2^40 and null.
    response.results = {hit("a#1", "line\nnext\r\x01\x7f \xF0\x9F\x98\x80 \xE2\x82\xAC", 12.3456, 7),
                        hit("b#2", "bad \xFF\xC3 utf8", 1e-05, std::nullopt),
                        hit("c#3", "", 1e16, 0), hit("d#4", "x", std::nan(""), -1),
                        hit("e#5", "y", -std::numeric_limits<double>::infinity(), 1LL << 40),
                        hit("f#6", "z", -0.0, std::nullopt), hit("g#7", "w", 3.0, 2)};
    response.confidence = "MEDIUM";
    response.latency_ms = 4.5;
    response.expanded_query = "caf\xC3\xA9 more";
    response.remembered = true;
    response.total_results = 60;
    response.offset = 20;
    response.has_more = true;
    cases.push_back({"search page", response});
  }
  {
    QueryResponse response;
    response.query = "q";
    response.answer = "See [1].\n\xE4\xB8\xAD";
    response.sources_cited = {"docs/a.md:3", "https://x.test/?a=\"b\""};
    response.session_id = "s";
    response.exhaustive = stats;
    // An infinite latency checks that append_json_number and number() agree on non-finite values.
    response.latency_ms = std::numeric_limits<double>::infinity();
    response.keyword_matches = -3;
    // This value is one more than 2^53, so it would change if it passed through a double. It
    // checks that integers are written exactly.
    response.both_matches = 9007199254740993LL;
    cases.push_back({"answer", response});
  }
  for (const Case& c : cases) EXPECT_EQ(c.response.to_json_text(), dumps(c.response.to_json())) << c.name;
}

// One table of records and expected texts covers the small replies. Where a whole dump would be
// noise, the case dumps only the selected key.
TEST(Responses, SmallRecordsWriteTheirFieldsInOrder) {
  struct Case {
    Json json;
    const char* want;
  };
  // Aggregate initialization follows the declaration order in responses.h: name, type, path,
  // chunks, files, ingested_at, watch.
  Source source{"docs", "directory", "/srv/docs", 10, 2, "2024-01-01T00:00:00+00:00", true};
  SourcesResponse sources{{source}, 10};
  StatsResponse stats;
  stats.version = "0.1.0";
  stats.uptime_seconds = 3.5;
  stats.total_chunks = 7;
  stats.search_depth = 0;
  // An empty pipeline object is set on purpose: it must come out as "pipeline": null.
  stats.pipeline = Json::object();
  StatsResponse staged = stats;
  staged.memory_warning = "low";
  // A pipeline with at least one stage is written as given.
  staged.pipeline = Json{{"wave", {{"docs", 1}}}};
  const Case cases[] = {
      {ConfigResponse{"openai", "default"}.to_json(), R"({"provider": "openai", "model": "default"})"},
      {IngestResponse{1, 10, 2, 35.2}.to_json(), R"({"sources_added": 1, "chunks": 10, "files": 2, "index_time_ms": 35.2})"},
      {sources.to_json(),
       R"({"sources": [{"name": "docs", "type": "directory", "path": "/srv/docs", "chunks": 10, "files": 2, )"
       R"("ingested_at": "2024-01-01T00:00:00+00:00", "watch": true}], "total_chunks": 10})"},
      {SourcesResponse{}.to_json(), R"({"sources": [], "total_chunks": 0})"},
      {DeleteResponse{1, 42}.to_json(), R"({"removed": 1, "chunks_removed": 42})"},
      {HealthResponse{"ready", 3}.to_json(), R"({"status": "ready", "chunks": 3})"},
      {stats.to_json(),
       R"({"version": "0.1.0", "uptime_seconds": 3.5, "total_chunks": 7, "total_sources": 0, "total_queries": 0, )"
       R"("avg_query_ms": 0.0, "llm_configured": false, "reranker_available": false, "indexing": false, )"
       R"("memory_warning": null, "search_depth": 0, "index_error": null, "reindex_wait_s": 0.0, "pipeline": null, )"
       R"("relative_path_sources": []})"},
      {staged.to_json()["pipeline"], R"({"wave": {"docs": 1}})"},
      {staged.to_json()["memory_warning"], R"("low")"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumps(c.json), c.want);
}

}  // namespace
}  // namespace zirn
