// LocalBackend on a real (tiny, random-weight) model: the mechanics of
// loading, generating, streaming, limits and serialisation.

#include "onboard/local_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "onboard/onboard_test_util.h"
#include "support/cpu_affinity.h"

namespace zirn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A temperature of 0 or below selects greedy sampling, which makes output repeatable; the tests
// below that compare stream with generate depend on this.
constexpr double kGreedy = 0;
// One thread: the tiny model gains nothing from more, and spinning worker
// threads slow a busy machine down.
constexpr int kThreads = 1;

// A separate 256-token runtime, built once on first use and shared by every later call. It gives
// the expected prompt size for the tiny model whatever window the backend under test has.
std::int64_t prompt_tokens(std::string_view prompt, std::string_view system = {}, std::string_view context = {}) {
  static LlamaRuntime runtime(testing::tiny_model_file(), 256, 1);
  return runtime.count_tokens(runtime.format_chat(build_chat_messages(prompt, system, context)));
}

// For example, 3 gives "word word word ". Tests use it to size prompts against small windows.
std::string repeat_words(int count) {
  std::string text;
  for (int index = 0; index < count; ++index) text += "word ";
  return text;
}

TEST(ChatMessagesTest, LaysOutSystemContextAndPrompt) {
  const std::string default_prompt(DEFAULT_SYSTEM_PROMPT);
  struct Case {
    std::string_view system;
    std::string_view context;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // One row per layout: default system prompt alone, a custom system prompt, and the default
  // prompt followed by the prefixed context message.
  const Case cases[] = {
      {"", "", {{"system", default_prompt}, {"user", "Q"}}},
      {"Be brief.", "", {{"system", "Be brief."}, {"user", "Q"}}},
      {"", "notes", {{"system", default_prompt},
                     {"system", "Context (retrieved from user's files):\n\nnotes"},
                     {"user", "Q"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const ChatMessage& message : build_chat_messages("Q", c.system, c.context)) {
      got.emplace_back(message.role, message.content);
    }
    EXPECT_EQ(got, c.want) << "system='" << c.system << "' context='" << c.context << "'";
  }
}

TEST(ChatMessagesTest, ModelTemplateFormatsChatMl) {
  LlamaRuntime runtime(testing::tiny_model_file(), 128, 1);
  // The tiny model's template produces ChatML and ends with the opening of the assistant's turn,
  // ready for generation.
  EXPECT_EQ(runtime.format_chat({{"system", "S"}, {"user", "P"}}),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nP<|im_end|>\n<|im_start|>assistant\n");
}

TEST(LocalBackendTest, DefaultThreadsAreHalfTheProcessorsButAtLeastTwo) {
  // These pairs trace the halving with its floor of 2. Building with 0 threads must match
  // _default_threads(), while 3 is kept unchanged.
  const std::map<unsigned, int> cases = {{0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 2}, {16, 8}, {17, 8}};
  for (const auto& [processors, want] : cases) {
    EXPECT_EQ(LocalBackend::default_threads_for(processors), want) << processors;
  }
  LocalBackend zero(testing::tiny_model_file(), 128, 0);
  EXPECT_EQ(zero.thread_count(), LocalBackend::_default_threads());
  LocalBackend three(testing::tiny_model_file(), 128, 3);
  EXPECT_EQ(three.thread_count(), 3);
}

// On 1 allowed CPU the default is 2 threads, on 6 it is 3, however many the
// machine has.
TEST(LocalBackendTest, DefaultThreadsCountTheCpusThisProcessMayUse) {
  // The environment override would replace the CPU-based value, so the expectations below could
  // not hold.
  if (env_var("ZIRN_LOCAL_THREADS")) GTEST_SKIP() << "ZIRN_LOCAL_THREADS is set";
  for (const auto& [cpus, want] : std::map<std::size_t, int>{{1, 2}, {6, 3}}) {
    // Rows that need more CPUs than this process may use are skipped instead of failing.
    if (cpus > testing::allowed_cpus()) continue;
    int threads = 0;
    ASSERT_TRUE(testing::run_on_cpus(cpus, [&] { threads = LocalBackend::_default_threads(); }));
    EXPECT_EQ(threads, want) << cpus << " CPUs";
  }
}

TEST(LocalBackendTest, ConstructionFailures) {
  TempDir dir;
  const std::filesystem::path missing = dir.path() / "absent.gguf";
  try {
    LocalBackend backend(missing);
    ADD_FAILURE() << "a missing file loaded";
  } catch (const ModelNotFoundError& error) {
    // The exact message carries the missing path.
    EXPECT_EQ(std::string(error.what()), "Model not found: " + missing.string());
  }
  const std::filesystem::path garbage = dir.path() / "garbage.gguf";
  write_file_atomic(garbage, "this is not a model", 0644);
  // ModelNotFoundError is itself a runtime_error. The existing but unloadable file is what drives
  // this case through llama.cpp's load failure.
  EXPECT_THROW(LocalBackend backend(garbage), std::runtime_error);
}

TEST(LocalBackendTest, FreshStatsAreZero) {
  LocalBackend backend(testing::tiny_model_file(), 128, kThreads);
  // The exact string also fixes the key order that get_stats writes.
  EXPECT_EQ(dumps(backend.get_stats()),
            R"({"backend": "local", "model": "qwen2.5-1.5b-instruct-q4_k_m", "total_tokens": 0, "total_requests": 0})");
}

TEST(LocalBackendTest, GenerateCountsPromptAndGeneratedTokens) {
  LocalBackend backend(testing::tiny_model_file(), 512, kThreads);
  const LocalReply first = backend.generate("Hello there", "", "some notes", kGreedy, 7);
  const LocalReply second = backend.generate("Hello there", "", "", kGreedy, 3);

  // The random-weight model does not end its turn within 7 tokens, so the limit stops it.
  // tokens_used equal to prompt plus exactly 7 confirms that the whole budget was generated.
  EXPECT_EQ(first.finish_reason, "length") << first.text;
  EXPECT_EQ(first.tokens_used, prompt_tokens("Hello there", "", "some notes") + 7);
  EXPECT_EQ(second.tokens_used, prompt_tokens("Hello there") + 3);
  EXPECT_FALSE(first.text.empty());
  EXPECT_TRUE(is_valid_utf8(first.text));
  EXPECT_EQ(first.model, "qwen2.5-1.5b-instruct (built-in)");
  EXPECT_EQ(first.backend, "local");
  EXPECT_GT(first.latency_ms, 0);
  EXPECT_EQ(backend.total_requests(), 2);
  EXPECT_EQ(backend.total_tokens(), first.tokens_used + second.tokens_used);

  const Json reply = first.to_json();
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  // to_json must keep this key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "model", "backend", "tokens_used", "latency_ms", "finish_reason"}));
}

TEST(LocalBackendTest, GenerationStopsWhenTheContextWindowIsFull) {
  LocalBackend backend(testing::tiny_model_file(), 64, kThreads);
  const std::string prompt = repeat_words(20);
  // Twenty words fit the 64-token window, so decoding starts. With max_tokens 0 it then runs until
  // the window is full, which makes tokens_used equal context_size().
  ASSERT_LT(prompt_tokens(prompt), backend.context_size());
  const LocalReply reply = backend.generate(prompt, "", "", kGreedy, 0);
  EXPECT_EQ(reply.finish_reason, "length") << reply.text;
  EXPECT_EQ(reply.tokens_used, backend.context_size());
}

TEST(LocalBackendTest, PromptLongerThanTheWindowIsRefusedBeforeDecoding) {
  LocalBackend backend(testing::tiny_model_file(), 64, kThreads);
  // Three hundred words cannot fit a 64-token window, so complete() throws before decoding.
  // generate turns this into an error reply that counts the request but no tokens.
  const std::string prompt = repeat_words(300);
  const LocalReply reply = backend.generate(prompt);
  EXPECT_THAT(reply.text, StartsWith("Error: Requested tokens ("));
  EXPECT_THAT(reply.text, HasSubstr("exceed context window of " + std::to_string(backend.context_size())));
  EXPECT_EQ(reply.finish_reason, "error");
  EXPECT_EQ(reply.tokens_used, 0);
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);

  std::vector<std::string> pieces;
  // The same prompt streamed ends as failed with exactly one piece, the error text.
  const StreamEnd end = backend.stream(prompt).consume([&pieces](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  EXPECT_EQ(end, StreamEnd::failed);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_THAT(pieces[0], StartsWith("Error: Requested tokens ("));
  EXPECT_EQ(backend.total_requests(), 2);

  // The refused prompts left the context usable.
  EXPECT_NE(backend.generate("hi", "", "", kGreedy, 2).finish_reason, "error");
}

TEST(LocalBackendTest, StreamIsLazyAndMatchesGenerate) {
  LocalBackend backend(testing::tiny_model_file(), 512, kThreads);
  LLMStream unread = backend.stream("Tell me", "", "ctx", kGreedy, 12);
  // No request is counted yet, which shows stream() only builds the callback.
  EXPECT_EQ(backend.total_requests(), 0);

  std::vector<std::string> pieces;
  const StreamEnd end = unread.consume([&pieces](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  EXPECT_EQ(end, StreamEnd::finished);
  EXPECT_EQ(backend.total_requests(), 1);
  // Streams add requests but never tokens.
  EXPECT_EQ(backend.total_tokens(), 0) << "streams count no tokens";
  ASSERT_FALSE(pieces.empty());
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_FALSE(piece.empty());
    EXPECT_TRUE(is_valid_utf8(piece)) << "a piece was cut inside a character";
    joined += piece;
  }
  // Greedy decoding is deterministic: the stream says what generate says.
  EXPECT_EQ(joined, backend.generate("Tell me", "", "ctx", kGreedy, 12).text);
}

TEST(LocalBackendTest, ConsumerMayStopAStreamEarly) {
  LocalBackend backend(testing::tiny_model_file(), 512, kThreads);
  int seen = 0;
  const StreamEnd end = backend.stream("Go on", "", "", kGreedy, 50).consume([&seen](std::string_view) {
    // The first piece returns true (seen 1) and the second returns false (seen 2). No third piece
    // may arrive, and the stream ends as stopped.
    return ++seen < 2;
  });
  EXPECT_EQ(end, StreamEnd::stopped);
  EXPECT_EQ(seen, 2);
  // A later completion that reaches its 2-token limit shows the stopped stream released the mutex.
  EXPECT_EQ(backend.generate("again", "", "", kGreedy, 2).finish_reason, "length") << "the model is free again";
}

// Four callers at once: each stream's pieces arrive as one run, never
// interleaved with another completion, and every call succeeds.
TEST(LocalBackendTest, ConcurrentCallersTakeTurns) {
  LocalBackend backend(testing::tiny_model_file(), 512, kThreads);
  std::mutex order_mutex;
  std::vector<int> order;  // caller index per piece, GUARDED_BY(order_mutex)
  std::vector<std::string> failures(4);
  std::vector<std::thread> callers;
  // Even callers use generate and odd callers stream, both at temperature 0.8. Only streamed
  // pieces are recorded in `order`.
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&, caller] {
      if (caller % 2 == 0) {
        const LocalReply reply = backend.generate("question " + std::to_string(caller), "", "", 0.8, 20);
        if (reply.finish_reason == "error") failures[caller] = reply.text;
        return;
      }
      backend.stream("stream " + std::to_string(caller), "", "", 0.8, 20).consume([&](std::string_view piece) {
        if (piece.starts_with("Error: ")) failures[caller] = std::string(piece);
        std::lock_guard lock(order_mutex);
        order.push_back(caller);
        return true;
      });
    });
  }
  for (std::thread& thread : callers) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(backend.total_requests(), 4);
  // Contiguous runs: once a caller's run ends, it never appears again.
  std::set<int> finished;
  for (std::size_t index = 0; index < order.size(); ++index) {
    EXPECT_EQ(finished.count(order[index]), 0u) << "pieces of caller " << order[index] << " interleaved";
    // A caller is marked finished when the next entry belongs to someone else. For example,
    // 1,1,3,3 passes, while 1,3,1 fails at the third entry.
    if (index + 1 < order.size() && order[index + 1] != order[index]) finished.insert(order[index]);
  }
}

TEST(LocalBackendTest, ModelWithoutChatTemplateFallsBackToChatMl) {
  TempDir dir;
  TinyModelOptions options;
  // Clearing the template writes a model without one, so format_chat falls back to ChatML.
  options.chat_template.clear();
  write_tiny_model(dir.path() / "plain.gguf", options);
  LocalBackend backend(dir.path() / "plain.gguf", 256, kThreads);
  const LocalReply reply = backend.generate("hello", "", "", kGreedy, 4);
  EXPECT_EQ(reply.finish_reason, "length") << reply.text;
  // prompt_tokens uses the templated tiny model, so an equal count shows the fallback yields a
  // prompt of the same length.
  EXPECT_EQ(reply.tokens_used, prompt_tokens("hello") + 4);
}

}  // namespace
}  // namespace zirn
