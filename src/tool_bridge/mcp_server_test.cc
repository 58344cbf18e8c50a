// The JSON-RPC layer: ids echoed, notifications unanswered, the standard
// errors, version negotiation, tool errors as results, and the lists
// answered while a tool call waits for initialisation.

#include "tool_bridge/mcp_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/wait.h"

namespace zirn {
namespace {

// Collects every reply sent to it.
struct Inbox {
  // The lock is needed because replies can arrive from a thread other than the test's: the
  // start-up test waits for a reply that is sent only after initialisation is released.
  std::mutex mutex;
  std::vector<Json> messages;

  // The sink captures this, so the Inbox must outlive every handle call that may still reply
  // through it; each reply is appended under the lock, in arrival order.
  ReplySink sink() {
    return [this](const Json& message) {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  // An empty inbox gives a null Json, so a comparison with an expected reply fails instead of
  // reading past the end.
  Json last() {
    std::lock_guard lock(mutex);
    return messages.empty() ? Json() : messages.back();
  }
};

// The echo tool's single text parameter comes out as required in the listed schema and in the
// missing-argument case; the other three tools take no parameters.
ToolRegistry echo_registry() {
  ToolRegistry registry;
  registry.add_tool({"echo", "Echoes its text.", {{"text", ParamType::text, false, std::nullopt}},
                     [](const Json& arguments) { return Json{{"echo", arguments["text"]}}; }});
  // refuse throws ToolError and crash throws std::runtime_error, so the call test can check that
  // both kinds become isError results carrying the exception's message.
  registry.add_tool({"refuse", "Always fails.", {}, [](const Json&) -> Json { throw ToolError("Nope: refused"); }});
  registry.add_tool({"crash", "Throws.", {}, [](const Json&) -> Json { throw std::runtime_error("disk on fire"); }});
  registry.add_tool({"raw", "Returns bytes that are not UTF-8.", {},
                     [](const Json&) { return Json{{"text", std::string("caf\xC3 ok")}}; }});
  registry.add_resource({"zirn://hello", "resource_hello", "Greets.", [] { return std::string("hi"); }});
  return registry;
}

// params defaults to an empty object, so a method that needs none still passes the server's rule
// that params must be an object.
Json request(const Json& id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

class McpServerTest : public ::testing::Test {
 protected:
  ToolRegistry registry_ = echo_registry();
  // No initialisation hook is given here, unlike the start-up tests below.
  McpServer server_{{"ZIRN", "9.9.9", "Be useful."}, registry_, nullptr};
  Inbox inbox_;

  // Sends one message and returns the reply, waiting for queued work.
  Json exchange(const Json& message) {
    // The count is taken before and compared after, so a message that gets no reply yields a null
    // Json rather than an earlier reply; drain lets queued work answer before the count is read.
    const std::size_t before = inbox_.size();
    server_.handle(message, inbox_.sink());
    server_.drain();
    return inbox_.size() > before ? inbox_.last() : Json();
  }
  // Raw text reaches the parser itself, which is the only way to send malformed JSON, a batch
  // array or a bare number.
  Json exchange_text(const std::string& text) {
    const std::size_t before = inbox_.size();
    server_.handle_text(text, inbox_.sink());
    server_.drain();
    return inbox_.size() > before ? inbox_.last() : Json();
  }
};

TEST_F(McpServerTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    Json asked;
    std::string answered;
  };
  // Versions the server knows are echoed as asked; an unknown one, older or not, and a missing one
  // (null) are all answered with 2025-11-25.
  const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"},
                        {"2024-10-07", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {nullptr, "2025-11-25"}};
  for (const Case& c : cases) {
    Json reply = exchange(request(1, "initialize", Json{{"protocolVersion", c.asked}, {"capabilities", Json::object()}}));
    EXPECT_EQ(reply["result"]["protocolVersion"], c.answered) << c.asked;
  }
  // An initialize with no params at all still succeeds; its result carries the constructor's name,
  // version and instructions, and both capability flags are false.
  Json result = exchange(request(2, "initialize"))["result"];
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "ZIRN"}, {"version", "9.9.9"}}));
  EXPECT_EQ(result["instructions"], "Be useful.");
  EXPECT_EQ(result["capabilities"]["tools"]["listChanged"], false);
  EXPECT_EQ(result["capabilities"]["resources"]["subscribe"], false);
}

TEST_F(McpServerTest, IdsAreEchoedUnchangedAndNotificationsGetNoReply) {
  // 0 checks that a falsy id is still treated as an id and not as a notification, and 1.5 that a
  // fractional id is echoed without being turned into an integer.
  for (const Json& id : {Json("abc-1"), Json(7), Json(0), Json(1.5)}) {
    EXPECT_EQ(exchange(request(id, "ping")), (Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}})) << id;
  }
  // Neither notification nor a message with a result and no method (a client's reply) may be
  // answered; drain runs before the count so a wrongly queued reply would still be counted.
  const std::size_t before = inbox_.size();
  server_.handle(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, inbox_.sink());
  server_.handle(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}},
                 inbox_.sink());
  server_.handle(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", Json::object()}}, inbox_.sink());  // a client reply
  server_.drain();
  EXPECT_EQ(inbox_.size(), before);
}

TEST_F(McpServerTest, ProtocolErrorsCarryTheStandardCodes) {
  struct Case {
    std::string label, text;
    int code;
    Json id;
  };
  // The id is echoed whenever the text parses to a single object (3 to 9), even when that object
  // is invalid; unparseable text, a batch and a non-object get a null id. A batch is refused as a
  // whole.
  const Case cases[] = {
      {"not json", "{\"jsonrpc\": \"2.0\", ", PARSE_ERROR, nullptr},
      {"batch", R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])", INVALID_REQUEST, nullptr},
      {"not an object", "42", INVALID_REQUEST, nullptr},
      {"wrong version", R"({"jsonrpc": "1.0", "id": 3, "method": "ping"})", INVALID_REQUEST, 3},
      {"method not text", R"({"jsonrpc": "2.0", "id": 4, "method": 12})", INVALID_REQUEST, 4},
      {"unknown method", R"({"jsonrpc": "2.0", "id": 5, "method": "prompts/list"})", METHOD_NOT_FOUND, 5},
      {"params not object", R"({"jsonrpc": "2.0", "id": 6, "method": "ping", "params": [1]})", INVALID_PARAMS, 6},
      {"unknown tool", R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "nope"}})",
       INVALID_PARAMS, 7},
      {"tool without name", R"({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {}})", INVALID_PARAMS, 8},
      {"unknown resource", R"({"jsonrpc": "2.0", "id": 9, "method": "resources/read", "params": {"uri": "zirn://x"}})",
       RESOURCE_NOT_FOUND, 9},
  };
  for (const Case& c : cases) {
    Json reply = exchange_text(c.text);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.label;
    EXPECT_EQ(reply["id"], c.id) << c.label;
    // An error reply must not also carry a result member.
    EXPECT_FALSE(reply.contains("result")) << c.label;
  }
}

TEST_F(McpServerTest, ToolCallsReturnContentAndFailuresAsErrorResults) {
  struct Case {
    std::string label;
    Json params;
    bool is_error;
    std::string text;
  };
  const Case cases[] = {
      {"ok", {{"name", "echo"}, {"arguments", {{"text", "héllo"}}}}, false, "{\n  \"echo\": \"h\\u00e9llo\"\n}"},
      {"tool error", {{"name", "refuse"}}, true, "Nope: refused"},
      {"other failure", {{"name", "crash"}}, true, "disk on fire"},
      {"stored invalid UTF-8", {{"name", "raw"}}, false, "{\n  \"text\": \"caf\\ufffd ok\"\n}"},
      {"missing argument", {{"name", "echo"}, {"arguments", Json::object()}}, true, "Missing required argument: text"},
      {"wrong type", {{"name", "echo"}, {"arguments", {{"text", 5}}}}, true, "Invalid argument text: expected a string"},
  };
  for (const Case& c : cases) {
    Json result = exchange(request(1, "tools/call", c.params))["result"];
    EXPECT_EQ(result["isError"], c.is_error) << c.label;
    // Every tool result, failed or not, holds exactly one text content block.
    ASSERT_EQ(result["content"].size(), 1u) << c.label;
    EXPECT_EQ(result["content"][0]["type"], "text") << c.label;
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.label;
  }
}

TEST_F(McpServerTest, ListsAndResourcesAreServed) {
  Json tools = exchange(request(1, "tools/list"))["result"]["tools"];
  // All four registered tools are listed, echo first.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"text"}));
  Json resources = exchange(request(2, "resources/list"))["result"]["resources"];
  // mimeType text/plain appears in the listing although the registration gave none.
  EXPECT_EQ(resources, Json::parse(R"([{"uri": "zirn://hello", "name": "resource_hello", "description": "Greets.",
                                       "mimeType": "text/plain"}])"));
  EXPECT_EQ(exchange(request(3, "resources/read", {{"uri", "zirn://hello"}}))["result"]["contents"],
            Json::parse(R"([{"uri": "zirn://hello", "mimeType": "text/plain", "text": "hi"}])"));
  // The templates list is answered with an empty array rather than METHOD_NOT_FOUND.
  EXPECT_EQ(exchange(request(4, "resources/templates/list"))["result"], (Json{{"resourceTemplates", Json::array()}}));
}

// A client must never time out on the handshake while the corpus indexes.
TEST(McpServerStartup, HandshakeAndListsAnswerWhileToolCallsWaitForInitialisation) {
  // The hook blocks on the shared future until set_value below.
  ToolRegistry registry = echo_registry();
  std::promise<void> initialised;
  std::shared_future<void> ready = initialised.get_future().share();
  McpServer server({"ZIRN", "1", "x"}, registry, [ready] { ready.wait(); });
  Inbox inbox;
  // The tool call is sent first, yet the four requests after it are answered before it: right
  // after handling, the inbox holds four replies, the first being initialize's (id 2).
  server.handle(request(1, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "a"}}}}), inbox.sink());
  server.handle(request(2, "initialize"), inbox.sink());
  server.handle(request(3, "tools/list"), inbox.sink());
  server.handle(request(4, "ping"), inbox.sink());
  server.handle(request(5, "resources/list"), inbox.sink());
  ASSERT_EQ(inbox.size(), 4u);  // answered on the caller's thread, at once
  EXPECT_EQ(inbox.messages[0]["id"], 2);
  // Releasing the hook lets the waiting call run; wait_until polls for the fifth reply, which must
  // be id 1's successful echo.
  initialised.set_value();
  ASSERT_TRUE(testing::wait_until([&] { return inbox.size() == 5; }));
  EXPECT_EQ(inbox.last()["id"], 1);
  EXPECT_EQ(inbox.last()["result"]["isError"], false);
}

// The hook throws only on its first run, so the first call's result carries that message with
// isError true. The second call runs the hook again and succeeds, so attempts ends at 2 and a
// failure is not kept.
TEST(McpServerStartup, AFailedInitialisationFailsTheCallAndIsTriedAgain) {
  ToolRegistry registry = echo_registry();
  int attempts = 0;
  McpServer server({"ZIRN", "1", "x"}, registry, [&attempts] {
    if (++attempts == 1) throw std::runtime_error("data folder unreadable");
  });
  Inbox inbox;
  for (int id = 1; id <= 2; ++id) {
    server.handle(request(id, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "a"}}}}), inbox.sink());
  }
  // drain waits for both queued tool calls before their replies are counted.
  server.drain();
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox.messages[0]["result"]["isError"], true);
  EXPECT_EQ(inbox.messages[0]["result"]["content"][0]["text"], "data folder unreadable");
  EXPECT_EQ(inbox.messages[1]["result"]["isError"], false);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace zirn
