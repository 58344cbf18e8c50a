// End-to-end runs of the zirn-llm program against a fake Ollama.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.h"
#include "common/process.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::FakeLlmServer;
using testing::ollama_chunk;
using testing::ollama_done;
using testing::ollama_reply;

// The 60-character bars the program prints around its title and between its sections; expected
// outputs are built from them so the counts match exactly.
const std::string kEquals(60, '=');
const std::string kDashes(60, '-');

// $ZIRN_BINARY_DIR/bin/zirn-llm, else the path the build recorded.
std::string program_path() {
  // An empty ZIRN_BINARY_DIR counts as unset and falls back to the path compiled in as
  // ZIRN_LLM_PROGRAM.
  if (const char* dir = std::getenv("ZIRN_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return (testing::binary_dir() / "bin" / "zirn-llm").string();
  }
  return ZIRN_LLM_PROGRAM;
}

// Runs zirn-llm with `ollama_url` as the local Ollama, no provider keys, and
// a home folder without the built-in model.
ProcessResult run_zirn_llm(const std::string& ollama_url) {
  // Static, so the home folder is made on the first call and shared by every run in this test
  // binary.
  static const TempDir home("zirn-llm-home-");
  ProcessOptions options;
  options.argv = {program_path()};
  // Each provider key is set to an empty value, so keys in the environment that runs the tests do
  // not reach the program and only the fake Ollama can count as a backend.
  options.env_set = {{"ZIRN_TEST_OLLAMA_URL", ollama_url},
                     {"HOME", home.path().string()},
                     {"OPENAI_API_KEY", ""},
                     {"ANTHROPIC_API_KEY", ""},
                     {"GROQ_API_KEY", ""}};
  options.timeout_seconds = 60;
  return run_process(options);
}

// A backend tester that finds nothing to test has failed: the hints, and
// status 1 with the reason on stderr.
TEST(ZirnLlmProgramTest, ReportsThatNothingIsUsableAndExitsNonZero) {
  FakeLlmServer server;
  // A 500 from the model list leaves Ollama unusable; with empty keys no backend remains, which
  // gives "Available backends: []".
  server.set_default("/api/tags", testing::error_reply(500, "{}"));
  const ProcessResult result = run_zirn_llm(server.base_url());
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.err, "zirn-llm: no LLM backend is usable (see the hints above)\n");
  EXPECT_EQ(result.out, kEquals + "\nMULTI-LLM BACKEND\n" + kEquals +
                            "\n\nAvailable backends: []\n\nNo backends available!\n"
                            "- For Ollama: ollama serve\n"
                            "- For OpenAI: export OPENAI_API_KEY=...\n"
                            "- For Anthropic: export ANTHROPIC_API_KEY=...\n"
                            "- For Groq: export GROQ_API_KEY=...\n");
}

TEST(ZirnLlmProgramTest, TestsGenerationAndStreamingOnOllama) {
  FakeLlmServer server;
  // The one listed model is the one the program reports in "Using: ollama / …".
  server.set_default("/api/tags", testing::ollama_tags_reply({"qwen2.5-coder:32b"}));
  // Chat replies are handed out in queue order, so this one answers the generation test. Its
  // pieces join into "Four.\nReally.", and ollama_done(5) supplies "Tokens: 5".
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("Four"), ollama_chunk(".\nReally."), ollama_done(5)}));
  testing::FakeReply streamed = ollama_reply({ollama_chunk("1, 2, "), ollama_chunk("3, 4, 5"), ollama_done(7)});
  // Holds back the piece at index 1 for 50 ms so the stream does not arrive in one burst; the
  // expected output still shows the pieces joined.
  streamed.pieces[1].delay_ms = 50;
  server.enqueue("/api/chat", streamed);

  const ProcessResult result = run_zirn_llm(server.base_url());
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 0) << result.err;

  const std::string out = result.out;
  const std::string head = kEquals + "\nMULTI-LLM BACKEND\n" + kEquals +
                           "\n\nAvailable backends: ['ollama']\n\nUsing: ollama / qwen2.5-coder:32b\n\n" + kDashes +
                           "\nTesting generation...\nResponse: Four.\nReally.\nTokens: 5, Latency: ";
  // The latency changes from run to run, so the output is compared exactly only up to "Latency: ",
  // then checked to be all digits, then compared exactly again from "ms".
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  const std::size_t ms = out.find("ms\n", head.size());
  ASSERT_NE(ms, std::string::npos) << out;
  EXPECT_EQ(out.substr(head.size(), ms - head.size()).find_first_not_of("0123456789"), std::string::npos) << out;
  // total_tokens 12 is the two done counts added together (5 + 7), one for each chat request.
  EXPECT_EQ(out.substr(ms), "ms\n\n" + kDashes + "\nTesting streaming...\nResponse: 1, 2, 3, 4, 5\n\n" + kDashes +
                                "\nStats: {'backend': 'ollama', 'model': 'qwen2.5-coder:32b', 'total_tokens': 12, "
                                "'total_requests': 2}\n");

  // Request indexes count every request the server received, probes included, so the generation
  // chat is index 2 and the streaming chat is index 3.
  const Json generate_body = server.request(2).json();  // after the two probes
  EXPECT_EQ(generate_body["messages"][0]["content"], "You are a helpful assistant. Be concise.");
  EXPECT_EQ(generate_body["messages"][1]["content"], "What is 2+2? Answer in one word.");
  EXPECT_EQ(server.request(3).json()["messages"][0]["content"], "Count from 1 to 5.");
}

// A failed test is printed as its reply and the run goes on, but the program
// exits 1 and names the failed tests on stderr.
TEST(ZirnLlmProgramTest, FailuresArePrintedAndExitNonZero) {
  const testing::FakeReply good_whole = ollama_reply({ollama_chunk("Four"), ollama_done(1)});
  const testing::FakeReply good_stream = ollama_reply({ollama_chunk("1, 2"), ollama_done(2)});
  // The program prints a failed reply as "Error: <status> - <body>", whether the body is JSON or
  // plain text.
  const testing::FakeReply not_found = testing::error_reply(404, R"({"error": "model not found"})");
  const testing::FakeReply busy = testing::error_reply(503, "busy", "text/plain");
  struct Case {
    std::string name;
    testing::FakeReply whole;
    testing::FakeReply streamed;
    std::string response_lines;  // what the two "Response: " lines read
    std::string err;
  };
  const std::string gen_failed = "zirn-llm: the generation test failed (its error is in the report above)\n";
  const std::string stream_failed = "zirn-llm: the streaming test failed (its error is in the report above)\n";
  // Covers a failed generation, a failed streaming test and both failing; in the last case both
  // stderr lines appear, generation first.
  const Case cases[] = {
      {"generation", not_found, good_stream, "Error: 404 - {\"error\": \"model not found\"}|1, 2", gen_failed},
      {"streaming", good_whole, busy, "Four|Error: 503 - busy", stream_failed},
      {"both", not_found, busy, "Error: 404 - {\"error\": \"model not found\"}|Error: 503 - busy",
       gen_failed + stream_failed},
  };
  for (const Case& c : cases) {
    FakeLlmServer server;
    // An empty model list still lets both tests run, as the Response lines checked below show.
    server.set_default("/api/tags", testing::ollama_tags_reply({}));
    server.enqueue("/api/chat", c.whole);
    server.enqueue("/api/chat", c.streamed);
    const ProcessResult result = run_zirn_llm(server.base_url());
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 1) << c.name << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.name;
    // Splits response_lines at '|' into the generation line and the streaming line.
    const std::size_t bar = c.response_lines.find('|');
    EXPECT_NE(result.out.find("\nResponse: " + c.response_lines.substr(0, bar) + "\nTokens: "), std::string::npos)
        << c.name << "\n" << result.out;
    EXPECT_NE(result.out.find("Testing streaming...\nResponse: " + c.response_lines.substr(bar + 1) + "\n"),
              std::string::npos)
        << c.name << "\n" << result.out;
    // Failed requests still count, so every case ends with total_requests 2.
    EXPECT_NE(result.out.find("'total_requests': 2}\n"), std::string::npos) << c.name << "\n" << result.out;
  }
}

}  // namespace
}  // namespace zirn
