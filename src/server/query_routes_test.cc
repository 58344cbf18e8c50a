// POST /query and DELETE /artifacts over real HTTP, with the answer forge on
// a scripted backend.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "corpus_keeper/corpus_keeper.h"
#include "server/query_test_util.h"

namespace zirn {
namespace {

using testing_server::CallKind;
using testing_server::QueryServerTest;
using testing_server::Reply;

// Gives these tests QueryServerTest's server, scripted backend and helpers under their own suite
// name.
class QueryRouteTest : public QueryServerTest {};

// Extra keys are merged in after q and top_k and override them if repeated.
Json ask(std::string q, int top_k, Json extra = Json::object()) {
  Json body = {{"q", std::move(q)}, {"top_k", top_k}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

// top_k is 2 over three matching chunks. Both results are also keyword hits and the third chunk is
// keyword-only, so the prompt carries [K1], total_results is 3 and has_more is true (0 + 2 < 3).
// The marker [1] maps to the first result's "source:line" label.
TEST_F(QueryRouteTest, SinglePassReplyCarriesAnswerLabelsAndPagingFields) {
  start_with_llm();
  add_omega(3);
  keeper().set_project_instructions("Answer in French.");
  services().cmd_history.append({{"cmd", "ls"}, {"stdout", "a.txt"}, {"stderr", ""}, {"exit_code", 0}});
  Reply reply = post("/query", ask("omega", 2, {{"session_id", "chat-1"}}));
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  const Json& body = reply.body;
  EXPECT_EQ(body["query"], "omega");
  EXPECT_EQ(body["answer"], "Single answer [1].");
  ASSERT_EQ(body["results"].size(), 2u);
  const std::string first_label = body["results"][0]["source"].get<std::string>() + ":" +
                                  std::to_string(body["results"][0]["line"].get<int>());
  EXPECT_EQ(body["sources_cited"], Json::array({first_label}));
  EXPECT_TRUE(body["exhaustive"].is_null());
  EXPECT_EQ(body["session_id"], "chat-1");
  EXPECT_EQ(body["keyword_matches"], 1);  // the third chunk is a keyword-only match
  EXPECT_EQ(body["both_matches"], 2);
  EXPECT_EQ(body["total_results"], 3);
  EXPECT_EQ(body["has_more"], true);
  EXPECT_TRUE(body["latency_ms"].is_number_float());

  // A single-pass answer makes exactly one LLM call. It carries the project instructions in the
  // system text, and the terminal history and keyword records in the prompt.
  ASSERT_EQ(backend_->call_count(), 1u);
  const auto call = backend_->calls()[0];
  EXPECT_NE(call.system.find("Project-specific instructions:\nAnswer in French."), std::string::npos);
  EXPECT_NE(call.prompt.find("Recent terminal commands:\n$ ls\na.txt"), std::string::npos);
  EXPECT_NE(call.prompt.find("[K1]"), std::string::npos);
  // The turn was recorded in the conversation.
  auto session = services().sessions->find("chat-1");
  // The session id sent with the request is recorded along with the question and the answer.
  ASSERT_TRUE(session);
  EXPECT_EQ(session->last_query, "omega");
  EXPECT_EQ(session->last_answer, "Single answer [1].");
}

// With top_k 1 over fifteen matches, fourteen are keyword-only. The "local" cap of 10 lets [K1] to
// [K10] into the prompt, while keyword_matches still reports 14.
TEST_F(QueryRouteTest, KeywordOnlyMatchesAreCappedPerProviderButCountedInFull) {
  start_with_llm("local");
  add_omega(15);
  Reply reply = post("/query", ask("omega", 1));
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body["keyword_matches"], 14);
  const std::string prompt = backend_->calls().at(0).prompt;
  EXPECT_NE(prompt.find("[K10]"), std::string::npos);
  EXPECT_EQ(prompt.find("[K11]"), std::string::npos);
}

// Without an LLM, an answering request gets 400, but the search and its count have already
// happened. A search-only request succeeds with no answer, no sources and a keyword count of 0,
// because the merge runs only when an answer is wanted.
TEST_F(QueryRouteTest, WithoutLlmAnswersAre400ButSearchesStillWork) {
  start_services();
  start_http();
  add_omega(2);
  Reply refused = post("/query", ask("omega", 5));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "LLM not configured. Call POST /config first.");
  EXPECT_EQ(get("/stats").body["total_queries"], 1);  // counted before the refusal

  Reply search_only = post("/query", ask("omega", 5, {{"answer", false}}));
  ASSERT_EQ(search_only.status, 200) << search_only.raw.body;
  EXPECT_TRUE(search_only.body["answer"].is_null());
  EXPECT_EQ(search_only.body["sources_cited"], Json::array());
  EXPECT_EQ(search_only.body["keyword_matches"], 0);
  EXPECT_EQ(search_only.body["results"].size(), 2u);
}

// Invalid JSON, a missing q, a negative top_k and a non-string q are each rejected with 422 before
// any LLM call.
TEST_F(QueryRouteTest, BadBodiesAre422) {
  start_with_llm();
  const std::vector<std::string> bodies = {"not json", R"({"top_k": 3})", R"({"q": "x", "top_k": -1})",
                                           R"({"q": 5})"};
  for (const std::string& body : bodies) {
    Reply reply = post_raw("/query", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_EQ(reply.body.value("error", ""), "validation_error") << body;
  }
  EXPECT_EQ(backend_->call_count(), 0u);
}

// An unknown word finds neither results nor keyword-only matches, so the fixed answer comes back
// without any LLM call.
TEST_F(QueryRouteTest, NoMatchesGiveTheFixedAnswerWithoutLlm) {
  start_with_llm();
  add_omega(2);
  Reply reply = post("/query", ask("zzzunknown", 5));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["answer"], "I don't have information about that in the indexed sources.");
  EXPECT_EQ(backend_->call_count(), 0u);
}

// The first call returns only whitespace, which is replaced with the empty-response message. The
// second returns an error reply, whose text passes through unchanged as "Error: model down".
TEST_F(QueryRouteTest, BlankAnswerIsReplacedAndErrorReplyIsReturnedAsIs) {
  start_with_llm();
  add_omega(2);
  respond_hook = [](const testing::ScriptedCall&, std::size_t index) -> std::optional<testing::ScriptedReply> {
    if (index == 0) return testing::ScriptedReply{"  \n "};
    return testing::ScriptedReply{"model down", true};
  };
  Reply blank = post("/query", ask("omega", 5));
  EXPECT_EQ(blank.body["answer"].get<std::string>().rfind("The LLM returned an empty response.", 0), 0u);
  Reply failed = post("/query", ask("omega", 5));
  EXPECT_EQ(failed.body["answer"], "Error: model down");
}

// A failing answer call is reported on the console with what is known of
// its origin: the call, the route, and the exception's type.
TEST_F(QueryRouteTest, FailedAnswerCallIsReportedWithItsOrigin) {
  start_with_llm();
  add_omega(2);
  respond_hook = [](const testing::ScriptedCall&, std::size_t) -> std::optional<testing::ScriptedReply> {
    throw std::runtime_error("backend crashed");
  };
  ::testing::internal::CaptureStdout();
  Reply reply = post("/query", ask("omega", 5));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.body["answer"], "LLM error: backend crashed");
  // The expected lines follow report_exception: the failing call, a one-step traceback from the
  // route, then the exception chain with the exception's type.
  EXPECT_NE(console.find("  [QUERY] generate_answer EXCEPTION: backend crashed\n"
                         "  [QUERY]   Traceback: POST /query -> AnswerForge::generate_answer\n"
                         "  [QUERY]     std::runtime_error: backend crashed\n"),
            std::string::npos)
      << console;
}

// Twelve matches with top_k 0 take the exhaustive road, since there are more than 10 records. The
// first request builds and stores a comprehensive answer. The second reuses it without an LLM
// call. After a new chunk makes the stored answer stale, the third makes one adapter call and
// stores the delta-updated answer as current.
TEST_F(QueryRouteTest, ExhaustiveAnswerIsStoredReusedThenDeltaUpdated) {
  start_with_llm();
  add_omega(12);
  Reply first = post("/query", ask("omega", 0));
  ASSERT_EQ(first.status, 200) << first.raw.body;
  EXPECT_EQ(first.body["exhaustive"]["mode"], "comprehensive");
  EXPECT_EQ(first.body["answer"], "## Alpha part\n\nSection body [1].\n\n## Beta part\n\nSection body [1].");
  // A snapshot of the call count, because the comprehensive run may take several calls.
  const std::size_t calls_after_first = backend_->call_count();

  Reply hit = post("/query", ask("omega", 0));
  EXPECT_EQ(backend_->call_count(), calls_after_first);  // no LLM call
  EXPECT_EQ(hit.body["answer"], first.body["answer"]);
  EXPECT_EQ(hit.body["sources_cited"], first.body["sources_cited"]);
  const Json want_keys = Json::array({"batches", "chunks_processed", "sources_cited", "mode", "original_batches",
                                      "artifact_hit_count"});
  Json keys = Json::array();
  for (auto& [key, value] : hit.body["exhaustive"].items()) keys.push_back(key);
  // The key order is checked too, so it must match the order in which reuse_artifact sets the
  // keys.
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(hit.body["exhaustive"]["mode"], "artifact_hit");
  EXPECT_EQ(hit.body["exhaustive"]["batches"], 0);
  EXPECT_EQ(hit.body["exhaustive"]["artifact_hit_count"], 1);

  add_omega(1, "late");  // the corpus changed: the stored answer is stale
  Reply delta = post("/query", ask("omega", 0));
  EXPECT_EQ(backend_->call_count(), calls_after_first + 1);
  EXPECT_EQ(delta.body["exhaustive"]["mode"], "artifact_delta");
  EXPECT_EQ(delta.body["answer"], "Rewritten answer [1].");
  EXPECT_EQ(calls_of(CallKind::adapter), 1u);
  auto stored = keeper().recall_artifact("omega");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->answer_text, "Rewritten answer [1].");
  EXPECT_FALSE(stored->stale);
}

// When the adapter call fails on a stale answer, the error text is returned with delta stats,
// while the stored answer and its stale mark stay as they were.
TEST_F(QueryRouteTest, FailedDeltaUpdateKeepsTheStoredAnswer) {
  start_with_llm();
  add_omega(12);
  ASSERT_EQ(post("/query", ask("omega", 0)).status, 200);
  const std::string original = keeper().recall_artifact("omega")->answer_text;
  add_omega(1, "late");
  respond_hook = [](const testing::ScriptedCall& call, std::size_t) -> std::optional<testing::ScriptedReply> {
    if (testing_server::kind_of(call) == CallKind::adapter) return testing::ScriptedReply{"unreachable", true};
    return std::nullopt;
  };
  Reply failed = post("/query", ask("omega", 0));
  EXPECT_EQ(failed.body["answer"], "Error: unreachable");
  EXPECT_EQ(failed.body["exhaustive"]["mode"], "artifact_delta");
  auto stored = keeper().recall_artifact("omega");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->answer_text, original);
  EXPECT_TRUE(stored->stale);
}

// An answer stored under a longer wording is recalled as similar for "omega topic" and adapted
// with the prompt layout checked below. It is then stored under the new wording as an exact
// artifact, not a similar one.
TEST_F(QueryRouteTest, SimilarQuestionIsAdaptedAndStoredUnderItsOwnWording) {
  start_with_llm();
  add_omega(12);
  keeper().store_artifact("omega topic entry", "Old answer [1].", Json::array({"omega/o0.txt:1"}), 12, 3);
  Reply reply = post("/query", ask("omega topic", 0));
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  const Json& stats = reply.body["exhaustive"];
  EXPECT_EQ(stats["mode"], "artifact_similar");
  EXPECT_EQ(stats["original_query"], "omega topic entry");
  EXPECT_EQ(stats["original_batches"], 3);
  EXPECT_EQ(calls_of(CallKind::adapter), 1u);
  const auto call = backend_->calls().back();
  EXPECT_EQ(call.prompt.rfind("Previous question: omega topic entry\n\nPrevious exhaustive answer (3-batch synthesis):\n"
                              "Old answer [1].\n\nNEW question: omega topic\n\nCurrent search results (12 chunks):\n\n[1] ",
                              0),
            0u)
      << call.prompt;
  auto stored = keeper().recall_artifact("omega topic");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->similar);
  EXPECT_EQ(stored->answer_text, "Rewritten answer [1].");
}

// A search-only exhaustive request over 25 matches is cut to 20 listed results, while
// total_results stays 25 and has_more is true.
TEST_F(QueryRouteTest, ExhaustiveReplyListsTwentyResultsAndPagesOnTheTotal) {
  start_with_llm();
  add_omega(25);
  Reply reply = post("/query", ask("omega", 0, {{"answer", false}}));
  EXPECT_EQ(reply.body["results"].size(), 20u);
  EXPECT_EQ(reply.body["total_results"], 25);
  EXPECT_EQ(reply.body["has_more"], true);
}

// Short batch replies end the comprehensive run early, and that mode is not stored. A fresh
// single-pass answer citing [1] is rewritten into a reference list form, while a reused stored
// answer keeps its [1].
TEST_F(QueryRouteTest, CitationsAreRewrittenForFreshAnswersButNotForReusedOnes) {
  start_with_llm();
  add_omega(12);
  keeper().store_citations({{"omega/o0.txt", {{"author", "Ada Varga"}, {"year", "2020"}, {"title", "Omega"}}}});
  respond_hook = [](const testing::ScriptedCall& call, std::size_t) -> std::optional<testing::ScriptedReply> {
    if (testing_server::kind_of(call) == CallKind::batch) return testing::ScriptedReply{"Short notes [1]."};
    return std::nullopt;
  };
  // Short notes end the comprehensive run early ("comprehensive_skip"): not stored.
  Reply skipped = post("/query", ask("omega", 0));
  EXPECT_EQ(skipped.body["exhaustive"]["mode"], "comprehensive_skip");
  EXPECT_FALSE(keeper().recall_artifact("omega"));

  // A top_k of 12 is not 0, so this request takes the single-pass road.
  Reply single = post("/query", ask("omega", 12));
  const std::string answer = single.body["answer"];
  EXPECT_NE(answer.find("References:"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("[1]"), std::string::npos) << answer;

  // A stored answer was numbered against older results: it keeps its markers.
  keeper().store_artifact("omega", "Stored [1].", Json::array({"omega/o5.txt:6"}), 12, 2);
  Reply reused = post("/query", ask("omega", 0));
  EXPECT_EQ(reused.body["exhaustive"]["mode"], "artifact_hit");
  EXPECT_EQ(reused.body["answer"], "Stored [1].");
}

// Deleting twice shows that the second call, on an already empty store, still replies ok. The next
// exhaustive question is then answered afresh.
TEST_F(QueryRouteTest, DeleteArtifactsEmptiesTheStore) {
  start_with_llm();
  add_omega(12);
  keeper().store_artifact("omega", "Stored.", Json::array(), 12, 2);
  for (int round = 0; round < 2; ++round) {  // also on an empty store
    Reply reply = del("/artifacts");
    EXPECT_EQ(reply.status, 200);
    // The raw body is compared, so the JSON writer's key order and spacing are part of the check.
    EXPECT_EQ(reply.raw.body, R"({"status": "ok", "message": "All knowledge artifacts cleared"})");
  }
  EXPECT_FALSE(keeper().recall_artifact("omega"));
  EXPECT_EQ(post("/query", ask("omega", 0)).body["exhaustive"]["mode"], "comprehensive");
}

// An answer whose corpus changed while the LLM wrote it (an ingest, a
// removal or a restore landed between its retrieval and its store) is
// stored as of the corpus it was built from: stale, never reused as is.
TEST_F(QueryRouteTest, AnAnswerIsStampedWithTheCorpusItsRetrievalSaw) {
  // In each round, the first LLM call adds one chunk, so the corpus changes between retrieval and
  // storage.
  start_with_llm();
  add_omega(12);
  struct Case {
    const char* route;
    std::function<void()> ask_omega;
  };
  const Case cases[] = {
      {"/query", [&] { EXPECT_EQ(post("/query", ask("omega", 0)).status, 200); }},
      {"/query/stream", [&] { EXPECT_EQ(stream(ask("omega", 0)).status, 200); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    keeper()._clear_artifacts();
    bool changed = false;
    // std::exchange lets the hook add a chunk only on its first call in a round, and round gives
    // each added chunk a new name.
    respond_hook = [&](const testing::ScriptedCall&, std::size_t) -> std::optional<testing::ScriptedReply> {
      if (!std::exchange(changed, true)) add_omega(1, "late" + std::to_string(++round));
      return std::nullopt;
    };
    c.ask_omega();
    // The hook is cleared before the checks so later requests leave the corpus alone.
    respond_hook = nullptr;
    ASSERT_TRUE(changed);
    std::optional<KnowledgeArtifact> stored = keeper().recall_artifact("omega");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->stale);
    // A stale stored answer must not come back unchanged on the next request.
    EXPECT_NE(post("/query", ask("omega", 0)).body["exhaustive"]["mode"], "artifact_hit");
  }
}

}  // namespace
}  // namespace zirn
