#pragma once
// One llama.cpp model and context on the CPU, and chat completion over it.
// llama.h stays inside llama_runtime.cc.
//
// NOT thread-safe: a llama.cpp context serves one completion at a time.
// REQUIRES: callers serialise every call on one instance (LocalBackend holds
// its mutex around each).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct SamplingSettings {
  double temperature = 0.3;  // <= 0: greedy
  int max_tokens = 512;      // <= 0: until the context window is full
};

struct Completion {
  std::string text;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::string finish_reason;  // "stop" (end of turn), "length" (token limit or
                              // full context), "abandoned" (the consumer stopped)

  std::int64_t total_tokens() const { return prompt_tokens + completion_tokens; }
};

// The formatted prompt does not fit the context window; nothing was decoded.
class ContextOverflow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives each piece of generated text (valid UTF-8, never empty); returns
// false to stop the completion.
using PieceSink = std::function<bool(std::string_view piece)>;

class LlamaRuntime {
 public:
  // Loads the GGUF file with a context of `n_ctx` tokens and `n_threads`
  // threads, no GPU layers, llama.cpp's own logging off.
  // Throws std::runtime_error when the file can't be loaded.
  LlamaRuntime(const std::filesystem::path& model_path, int n_ctx, int n_threads);
  ~LlamaRuntime();
  LlamaRuntime(const LlamaRuntime&) = delete;
  LlamaRuntime& operator=(const LlamaRuntime&) = delete;

  // The messages formatted by the model's chat template (ChatML when the
  // model carries none), ending with the assistant's turn opening.
  // Throws std::runtime_error when the template is unknown to llama.cpp.
  std::string format_chat(const std::vector<ChatMessage>& messages) const;
  // Token count of `text` as a prompt (special tokens parsed, BOS added when
  // the model wants one).
  std::int64_t count_tokens(std::string_view text) const;

  // One chat completion from a fresh context. The prompt is tokenised and
  // checked against the window before anything is decoded (ContextOverflow);
  // generation stops at the end of turn, at `max_tokens`, when the window is
  // full, or when `sink` returns false. Throws std::runtime_error on a
  // failed decode. `sink` may be empty.
  Completion complete(const std::vector<ChatMessage>& messages, const SamplingSettings& settings,
                      const PieceSink& sink);

  int context_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirn
