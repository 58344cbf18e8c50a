#pragma once
// An in-process LLM backend driven by a script, for tests of code that uses
// an LLMBackend (the answer forge). It records every call and answers from a
// responder: a text, or a failure (the gateway's "Error: " reply), after an
// optional delay; streams hand out the reply's pieces.
//
// Header-only: it builds on the llm library, which the support library does
// not link. Thread-safe: calls may come from several threads at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llm/llm_backend.h"
#include "support/wait.h"

namespace zirn::testing {

struct ScriptedCall {
  std::string prompt;
  std::string system;
  std::string context;
  bool streamed = false;
};

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(std::string text_in, bool failed_in = false, std::vector<std::string> pieces_in = {},
                int delay_ms_in = 0)
      : text(std::move(text_in)), failed(failed_in), pieces(std::move(pieces_in)), delay_ms(delay_ms_in) {}

  std::string text;
  bool failed = false;              // reply "Error: <text>" with finish reason "error"
  std::vector<std::string> pieces;  // stream pieces; empty: the text as one piece
  int delay_ms = 0;                 // before answering (whole) or before the first piece
  // A stream hands its pieces out again and again until the consumer
  // refuses one (StreamEnd::stopped): a model that would write for ever.
  // One piece a millisecond; should no refusal come within
  // EVENT_WAIT_SECONDS, the stream ends as finished.
  bool until_stopped = false;
};

class ScriptedBackend : public LLMBackend {
 public:
  // Called with the call and its 0-based index among all calls.
  using Responder = std::function<ScriptedReply(const ScriptedCall& call, std::size_t index)>;

  explicit ScriptedBackend(std::string provider = "local", std::string model = "scripted-model")
      : LLMBackend(config_for(std::move(provider), std::move(model))) {}
  explicit ScriptedBackend(LLMConfig config) : LLMBackend(std::move(config)) {}

  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Replies with these texts in order; the last one repeats.
  void reply_in_order(std::vector<std::string> texts) {
    set_responder([texts = std::move(texts)](const ScriptedCall&, std::size_t index) {
      return ScriptedReply{texts.empty() ? "" : texts[std::min(index, texts.size() - 1)]};
    });
  }

  // Gives the backend a context window, as the built-in model has: requests
  // count one token per 4 bytes of prompt and system text.
  void set_window(int tokens, std::int64_t reply_budget) {
    window_ = tokens;
    reply_budget_ = reply_budget;
  }
  int context_window() const override { return window_; }
  std::int64_t count_request_tokens(std::string_view prompt, std::string_view system = {},
                                    std::string_view context = {}) override {
    return static_cast<std::int64_t>((prompt.size() + system.size() + context.size() + 3) / 4);
  }
  std::int64_t reply_token_budget() const override { return reply_budget_; }

  std::vector<ScriptedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  LLMResponse generate(std::string_view prompt, std::string_view system = {},
                       std::string_view context = {}) override {
    count_request();
    const ScriptedReply reply = answer({std::string(prompt), std::string(system), std::string(context), false});
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    if (reply.failed) return error_response(reply.text, 1.0);
    LLMResponse response;
    response.text = reply.text;
    response.model = model();
    response.backend = backend_name();
    response.tokens_used = 1;
    response.latency_ms = 1.0;
    return response;
  }

  LLMStream stream(std::string prompt, std::string system = {}, std::string context = {}) override {
    return LLMStream([this, call = ScriptedCall{std::move(prompt), std::move(system), std::move(context), true}](
                         const LLMStream::Sink& sink) {
      count_request();
      const ScriptedReply reply = answer(call);
      if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      std::vector<std::string> pieces = reply.pieces;
      if (pieces.empty() && !reply.failed) pieces.push_back(reply.text);
      if (reply.until_stopped && !pieces.empty()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(EVENT_WAIT_SECONDS);
        for (std::size_t handed = 0; std::chrono::steady_clock::now() < until; ++handed) {
          if (!sink(pieces[handed % pieces.size()])) return StreamEnd::stopped;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return StreamEnd::finished;
      }
      for (const std::string& piece : pieces) {
        if (!sink(piece)) return StreamEnd::stopped;
      }
      if (!reply.failed) return StreamEnd::finished;
      sink("Error: " + reply.text);
      return StreamEnd::failed;
    });
  }

 private:
  static LLMConfig config_for(std::string provider, std::string model) {
    LLMConfig config;
    config.backend = std::move(provider);
    config.model = std::move(model);
    return config;
  }

  ScriptedReply answer(ScriptedCall call) {
    Responder responder;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = calls_.size();
      calls_.push_back(call);
      responder = responder_;
    }
    return responder ? responder(call, index) : ScriptedReply{"scripted reply"};
  }

  std::atomic<int> window_{0};
  std::atomic<std::int64_t> reply_budget_{0};
  mutable std::mutex mutex_;
  Responder responder_;             // GUARDED_BY(mutex_)
  std::vector<ScriptedCall> calls_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn::testing
