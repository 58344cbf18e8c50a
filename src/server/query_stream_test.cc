// POST /query/stream over real HTTP, read frame by frame.

#include <gtest/gtest.h>

#include <atomic>

#include "common/thread_pool.h"
#include "corpus_keeper/corpus_keeper.h"
#include "server/query_test_util.h"
#include "server/stream_events.h"

namespace zirn {
namespace {

using testing_server::CallKind;
using testing_server::QueryServerTest;
using testing_server::SseEvent;
using testing_server::SseResult;

class QueryStreamTest : public QueryServerTest {};

// Event names in the order they arrived, the form most tests compare as a whole.
std::vector<std::string> names_of(const SseResult& result) {
  std::vector<std::string> names;
  for (const auto& event : result.events) names.push_back(event.name);
  return names;
}

// These tests use top_k 0 for the exhaustive stream (search, progress and token events) and
// positive values for a single pass.
Json ask(const std::string& q, int top_k) { return {{"q", q}, {"top_k", top_k}}; }

TEST(StreamFrames, FrameIsOneAsciiDataLine) {
  Json payload = Json::object();
  // A multi-byte UTF-8 character, a four-byte one that needs a surrogate pair, and a newline: the
  // expected frame escapes all three, so the payload stays one ASCII data line, with keys in
  // insertion order and 12.0 keeping its decimal.
  payload["answer"] = "Caf\xc3\xa9 \xf0\x9f\x98\x80\nnext";
  payload["latency_ms"] = 12.0;
  payload["stats"] = Json::object();
  EXPECT_EQ(sse_frame("done", payload),
            "event: done\ndata: {\"answer\": \"Caf\\u00e9 \\ud83d\\ude00\\nnext\", \"latency_ms\": 12.0, "
            "\"stats\": {}}\n\n");
}

TEST_F(QueryStreamTest, WithoutLlmOneErrorFrameAndNoSession) {
  start_services();
  start_http();
  add_omega(3);
  // The handler checks for a configured answer engine before it prepares the question, so the
  // session named in the body is never created.
  SseResult result = stream({{"q", "omega"}, {"top_k", 5}, {"session_id", "s-1"}});
  EXPECT_EQ(result.status, 200);
  // rfind at position 0 tests only the prefix, which leaves room for a charset parameter after it.
  EXPECT_EQ(result.content_type.rfind("text/event-stream", 0), 0u) << result.content_type;
  EXPECT_EQ(result.raw, "event: error\ndata: {\"detail\": \"LLM not configured. Call POST /config first.\"}\n\n");
  EXPECT_EQ(services().sessions->size(), 0u);
}

TEST_F(QueryStreamTest, SinglePassSendsOneDoneAndCountsNothing) {
  start_with_llm();
  add_omega(3);
  SseResult result = stream({{"q", "omega"}, {"top_k", 5}, {"answer", false}});
  ASSERT_EQ(names_of(result), std::vector<std::string>{"done"}) << result.raw;
  const Json& done = result.events[0].data;
  EXPECT_EQ(result.events[0].data_lines, 1);
  EXPECT_EQ(done["answer"], "Single answer [1].");
  EXPECT_EQ(done["sources_cited"].size(), 1u);
  EXPECT_EQ(done["stats"], Json::object());
  EXPECT_TRUE(done["latency_ms"].is_number_float());
  // Stream answers do not add to total_queries in /stats.
  EXPECT_EQ(get("/stats").body["total_queries"], 0);
  EXPECT_EQ(calls_of(CallKind::single_pass), 1u);
}

TEST_F(QueryStreamTest, NoResultsSendTheFixedAnswer) {
  start_with_llm();
  add_omega(2);
  // A query that matches no chunk ends with the fixed answer before any backend call.
  SseResult result = stream(ask("zzzunknown", 5));
  ASSERT_EQ(names_of(result), std::vector<std::string>{"done"});
  EXPECT_EQ(result.events[0].data["answer"], "I don't have information about that in the indexed sources.");
  EXPECT_EQ(result.events[0].data["sources_cited"], Json::array());
  EXPECT_EQ(backend_->call_count(), 0u);
}

TEST_F(QueryStreamTest, FailuresBecomeOneErrorEvent) {
  start_with_llm();
  add_omega(12);
  // Throwing from the hook makes every backend call fail; the single pass sends the message as its
  // only event, while the worker path has already sent its search event.
  respond_hook = [](const testing::ScriptedCall&, std::size_t) -> std::optional<testing::ScriptedReply> {
    throw std::runtime_error("backend exploded");
  };
  SseResult single = stream(ask("omega", 3));
  ASSERT_EQ(names_of(single), std::vector<std::string>{"error"});
  EXPECT_EQ(single.events[0].data, Json({{"detail", "backend exploded"}}));

  SseResult worker = stream(ask("omega", 0));
  // The extra parentheses stop the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names_of(worker), (std::vector<std::string>{"search", "error"}));
  // A failed exhaustive run stores nothing, so asking again would not hit a stored answer.
  EXPECT_FALSE(keeper().recall_artifact("omega"));
}

TEST_F(QueryStreamTest, ExhaustiveStreamReportsProgressTokensAndStoresTheAnswer) {
  start_with_llm();
  add_omega(12);
  SseResult result = stream(ask("omega", 0));
  // The 12 chunks are read in 2 batches (two phase-1 progress events and one for the outline);
  // each of the two sections then sends three tokens: its heading and the two scripted pieces.
  const std::vector<std::string> want = {"search", "progress", "progress", "progress", "token", "token", "token",
                                         "token",  "token",    "token",    "done"};
  ASSERT_EQ(names_of(result), want) << result.raw;
  EXPECT_EQ(result.events[0].data, Json::parse(R"({"chunks": 12, "keyword": 0, "msg": "Found 12 chunks + 0 keyword matches"})"));
  EXPECT_EQ(result.events[1].data,
            Json::parse(R"({"phase": 1, "batch": 1, "total": 2, "msg": "Phase 1: Reading batch 1 of 2..."})"));
  EXPECT_EQ(result.events[3].data, Json::parse(R"({"phase": 2, "sections": 2, "msg": "Phase 2: Outlining 2 sections..."})"));
  EXPECT_EQ(result.events[4].data,
            Json::parse(R"({"index": 1, "total": 2, "title": "Alpha part", "token": "## Alpha part\n\n"})"));
  EXPECT_EQ(result.events[5].data["token"], "Section ");
  const Json& done = result.events.back().data;
  EXPECT_EQ(done["stats"]["mode"], "comprehensive");
  EXPECT_EQ(done["answer"], "## Alpha part\n\nSection body [1].\n\n## Beta part\n\nSection body [1].");
  // Every frame, not only done, must hold a single data line.
  for (const auto& event : result.events) EXPECT_EQ(event.data_lines, 1) << event.name;

  auto stored = keeper().recall_artifact("omega");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->answer_text, done["answer"]);

  // Asked again: the fresh stored answer, four statistics keys, no LLM call.
  const std::size_t calls = backend_->call_count();
  SseResult cached = stream(ask("omega", 0));
  ASSERT_EQ(names_of(cached), std::vector<std::string>{"done"});
  EXPECT_EQ(backend_->call_count(), calls);
  // Compares the serialized text, so the order in which cached_stream sets the four keys is
  // checked as well.
  EXPECT_EQ(dumps(cached.events[0].data["stats"]),
            R"({"mode": "artifact_hit", "chunks_processed": 12, "original_batches": 2, "artifact_hit_count": 2})");
}

TEST_F(QueryStreamTest, StaleStoredAnswerGoesToTheWorkerNotToAnUpdate) {
  start_with_llm();
  add_omega(12);
  // A chunk added after the answer was stored leaves it out of date, and the handler reruns the
  // exhaustive job instead of asking the backend to rewrite it, so no adapter call is made.
  keeper().store_artifact("omega", "Old.", Json::array(), 12, 2);
  add_omega(1, "late");
  SseResult result = stream(ask("omega", 0));
  EXPECT_EQ(result.events.front().name, "search");
  EXPECT_EQ(result.events.back().data["stats"]["mode"], "comprehensive");
  EXPECT_EQ(calls_of(CallKind::adapter), 0u);
}

TEST_F(QueryStreamTest, StoredAnswerWithBadSourcesEndsWithAnError) {
  start_with_llm();
  add_omega(12);
  keeper().store_artifact("omega", "Stored.", Json::array(), 12, 2);
  // Breaks the stored list so that decoding it in cached_stream fails and error is the only event.
  keeper().run_write([](Database& db) { db.exec("UPDATE knowledge_artifacts SET sources_cited = 'not json'"); });
  SseResult result = stream(ask("omega", 0));
  ASSERT_EQ(names_of(result), std::vector<std::string>{"error"}) << result.raw;
}

TEST_F(QueryStreamTest, UnstoredOutcomesOfTheWorker) {
  start_with_llm();
  add_omega(12);
  struct Case {
    const char* name;
    testing_server::CallKind kind;
    testing::ScriptedReply reply;
    const char* mode;
  };
  // Each case scripts one kind of call to go wrong: "Few words [1]." is too short for the outline
  // step and "-" yields no outline, yet the worker still ends with done, a mode naming the
  // outcome, and stores nothing.
  const std::vector<Case> cases = {
      {"short notes", CallKind::batch, {"Few words [1]."}, "comprehensive_skip"},
      {"no outline", CallKind::outline, {"-"}, "comprehensive_outline_failed"},
      {"failed section", CallKind::section, {"overloaded", true, {"Partial [1]."}}, "comprehensive_incomplete"},
  };
  for (const Case& c : cases) {
    // Capturing c by reference works because each stream finishes within its own iteration, before
    // the next case replaces the hook.
    respond_hook = [&c](const testing::ScriptedCall& call, std::size_t) -> std::optional<testing::ScriptedReply> {
      if (testing_server::kind_of(call) == c.kind) return c.reply;
      return std::nullopt;
    };
    SseResult result = stream(ask("omega", 0));
    ASSERT_FALSE(result.events.empty()) << c.name;
    EXPECT_EQ(result.events.back().name, "done") << c.name;
    EXPECT_EQ(result.events.back().data["stats"]["mode"], std::string(c.mode)) << c.name;
    EXPECT_FALSE(keeper().recall_artifact("omega")) << c.name;
    // No token may carry error text into the answer, not even the failed section's.
    for (const auto& event : result.events) {
      if (event.name != "token") continue;
      EXPECT_EQ(event.data["token"].get<std::string>().find("Error"), std::string::npos) << c.name;
    }
  }
}

TEST_F(QueryStreamTest, ClientLeavingStopsTheWorkerAndNothingIsStored) {
  start_with_llm();
  add_omega(12);
  constexpr int SECTIONS = 8;
  respond_hook = [](const testing::ScriptedCall& call, std::size_t) -> std::optional<testing::ScriptedReply> {
    if (testing_server::kind_of(call) == CallKind::outline) {
      std::string outline;
      for (int idx = 1; idx <= SECTIONS; ++idx) outline += std::to_string(idx) + ". Part number " + std::to_string(idx) + "\n";
      return testing::ScriptedReply{outline};
    }
    if (testing_server::kind_of(call) == CallKind::section) {
      // Writes until the worker refuses a piece: only the stop ends it.
      testing::ScriptedReply endless{"body", false, {"body ", "[1]"}};
      endless.until_stopped = true;
      return endless;
    }
    return std::nullopt;
  };
  // Hangs up at the first token event, which is the first section's heading.
  SseResult result = stream(ask("omega", 0), [](const SseEvent& event) { return event.name != "token"; });
  EXPECT_EQ(result.events.back().name, "token");
  // The worker notices at its next piece and stops short of the outline;
  // the pool's end waits for the job's.
  services().stream_workers.reset();
  // The second section was never started, so only one section call was made.
  EXPECT_EQ(calls_of(CallKind::section), 1u);
  EXPECT_FALSE(keeper().recall_artifact("omega"));
}

TEST_F(QueryStreamTest, BadBodyIs422) {
  start_with_llm();
  // A body with no q is refused with a plain 422 response, before any event stream starts.
  auto reply = post_raw("/query/stream", R"({"top_k": 0})");
  EXPECT_EQ(reply.status, 422);
}

}  // namespace
}  // namespace zirn
