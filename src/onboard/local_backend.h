#pragma once
// LocalBackend: the built-in model, run in-process on the CPU with llama.cpp.
//
// Loads the GGUF file once at construction; generate() answers whole,
// stream() piece by piece. Messages are laid out as: the system prompt (the
// default one when `system` is empty), a second system message with the
// context when `context` is not empty, then the user's prompt; the model's
// own chat template formats them.
//
// Thread-safe: one mutex per instance is held for each generate() and for a
// whole consumed stream, because a llama.cpp context serves one completion at
// a time; concurrent callers wait their turn. Counters are atomic.
// A prompt longer than the context window is refused before decoding (an
// "Error: " reply). Streamed pieces are never cut inside a UTF-8 character.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "llm/llm_backend.h"
#include "onboard/llama_runtime.h"

namespace zirn {

inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "You are a helpful assistant. Answer questions based on the provided context. "
    "If the context doesn't contain enough information to answer, say so clearly. Be concise.";
inline constexpr std::string_view CONTEXT_PREFIX = "Context (retrieved from user's files):\n\n";
inline constexpr std::string_view LOCAL_REPLY_MODEL = "qwen2.5-1.5b-instruct (built-in)";
inline constexpr std::string_view LOCAL_STATS_MODEL = "qwen2.5-1.5b-instruct-q4_k_m";
inline constexpr int DEFAULT_LOCAL_N_CTX = 4096;
inline constexpr double DEFAULT_LOCAL_TEMPERATURE = 0.3;
inline constexpr int DEFAULT_LOCAL_MAX_TOKENS = 512;

// The reply of LocalBackend::generate.
struct LocalReply {
  std::string text;  // "Error: <what>" on failure
  std::string model = std::string(LOCAL_REPLY_MODEL);
  std::string backend = "local";
  std::int64_t tokens_used = 0;  // prompt + generated tokens; 0 on failure
  double latency_ms = 0;
  std::string finish_reason = "stop";  // "stop", "length" or "error"

  // {"text", "model", "backend", "tokens_used", "latency_ms", "finish_reason"}.
  Json to_json() const;
};

// The given path does not name a file.
class ModelNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message list sent to the model (empty `system`/`context` = absent).
std::vector<ChatMessage> build_chat_messages(std::string_view prompt, std::string_view system,
                                             std::string_view context);

class LocalBackend {
 public:
  // `model_path` nullopt: ensure_model() (may download, console progress bar).
  // `n_threads` nullopt or 0: _default_threads().
  // Throws ModelNotFoundError ("Model not found: <path>") when no file is
  // there, ModelDownloadError when the download fails, std::runtime_error
  // when llama.cpp can't load the file. Prints "Loading model: <name>..." and
  // "Model loaded in <s>s".
  explicit LocalBackend(std::optional<std::filesystem::path> model_path = std::nullopt,
                        int n_ctx = DEFAULT_LOCAL_N_CTX, std::optional<int> n_threads = std::nullopt);
  ~LocalBackend();
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // Half the CPUs this process may run on (its affinity mask), at least 2;
  // $ZIRN_LOCAL_THREADS (a positive integer) overrides it.
  static int _default_threads();
  static int default_threads_for(unsigned logical_processors);

  // One whole reply. Never throws for a failed completion: the failure comes
  // back as the "Error: " reply (tokens_used 0, finish_reason "error").
  // Blocks while another completion holds the model.
  LocalReply generate(std::string_view prompt, std::string_view system = {}, std::string_view context = {},
                      double temperature = DEFAULT_LOCAL_TEMPERATURE, int max_tokens = DEFAULT_LOCAL_MAX_TOKENS);

  // The same request as a lazy stream: nothing runs and no counter moves
  // until it is consumed. A failure ends it with one "Error: " piece.
  // REQUIRES: this backend outlives the stream's consume().
  LLMStream stream(std::string prompt, std::string system = {}, std::string context = {},
                   double temperature = DEFAULT_LOCAL_TEMPERATURE, int max_tokens = DEFAULT_LOCAL_MAX_TOKENS);

  // {"backend": "local", "model": LOCAL_STATS_MODEL, "total_tokens", "total_requests"}.
  Json get_stats() const;
  std::int64_t total_tokens() const { return total_tokens_.load(); }
  std::int64_t total_requests() const { return total_requests_.load(); }
  // Tokens of the prompt that generate(prompt, system, context) would
  // decode, chat template included. Blocks while a completion holds the
  // model. Throws std::runtime_error when the template is unknown.
  std::int64_t count_prompt_tokens(std::string_view prompt, std::string_view system = {},
                                   std::string_view context = {});
  // The context window llama.cpp gave (it may round the requested size up).
  int context_size() const { return llm_->context_size(); }
  int thread_count() const { return n_threads_; }

 private:
  StreamEnd run_stream(const std::vector<ChatMessage>& messages, const SamplingSettings& settings,
                       const LLMStream::Sink& sink);

  int n_threads_ = 2;
  std::mutex mutex_;                   // guards llm_: one completion at a time
  std::unique_ptr<LlamaRuntime> llm_;  // GUARDED_BY(mutex_) after construction
  std::atomic<std::int64_t> total_tokens_{0};
  std::atomic<std::int64_t> total_requests_{0};
};

}  // namespace zirn
