/*
 * Implements LocalBackend, which loads one LlamaRuntime at construction and then turns prompt,
 * system text and context into chat messages that run through that runtime under one mutex.
 * generate() catches every exception and returns it as an "Error: " reply, and it adds prompt plus
 * generated tokens to the shared counter. stream() defers all of its work into an LLMStream
 * callback. That callback counts the request, runs the completion with the consumer's sink, and
 * maps the finish reason to a StreamEnd. Both paths use build_chat_messages for the message
 * layout, and the counters are atomic so get_stats reads them without the lock.
 */
#include "onboard/local_backend.h"

#include <chrono>
#include <thread>

#include "common/console.h"
#include "common/files.h"
#include "common/text.h"
#include "common/pyfmt.h"
#include "common/thread_pool.h"
#include "onboard/onboard_llm.h"

namespace zirn {
namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With no path given, ensure_model() supplies one. The error_code overload of exists() returns
// false instead of throwing, so an inaccessible path is reported the same way as a missing one,
// with the path in the message.
std::filesystem::path resolve_model_path(const std::optional<std::filesystem::path>& given) {
  std::filesystem::path path = given ? *given : ensure_model();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) throw ModelNotFoundError("Model not found: " + path.string());
  return path;
}

// The sink may throw on this piece as well. Swallowing that exception lets the caller still return
// StreamEnd::failed instead of propagating a consumer error.
void deliver_error(const LLMStream::Sink& sink, std::string_view what) {
  try {
    sink("Error: " + std::string(what));
  } catch (...) {
    // The consumer failed on the error piece too; the stream ends either way.
  }
}

}  // namespace

Json LocalReply::to_json() const {
  Json reply = Json::object();
  reply["text"] = text;
  reply["model"] = model;
  reply["backend"] = backend;
  reply["tokens_used"] = tokens_used;
  reply["latency_ms"] = latency_ms;
  reply["finish_reason"] = finish_reason;
  return reply;
}

// Always two or three messages. For example, system "" and context "notes" give: the default
// system prompt, a second system message "Context (retrieved from user's files):\n\nnotes", and
// then the user prompt.
std::vector<ChatMessage> build_chat_messages(std::string_view prompt, std::string_view system,
                                             std::string_view context) {
  std::vector<ChatMessage> messages;
  messages.push_back({"system", std::string(system.empty() ? DEFAULT_SYSTEM_PROMPT : system)});
  if (!context.empty()) messages.push_back({"system", std::string(CONTEXT_PREFIX) + std::string(context)});
  messages.push_back({"user", std::string(prompt)});
  return messages;
}

std::int64_t LocalBackend::count_prompt_tokens(std::string_view prompt, std::string_view system,
                                              std::string_view context) {
  const std::vector<ChatMessage> messages = build_chat_messages(prompt, system, context);
  // The messages are built before locking, so only template formatting and tokenising wait for a
  // running completion.
  std::lock_guard lock(mutex_);
  return llm_->count_tokens(llm_->format_chat(messages));
}

// An n_threads of 0 counts as unset, so _default_threads() decides; any other given value, such as
// 3, is used as is.
LocalBackend::LocalBackend(std::optional<std::filesystem::path> model_path, int n_ctx, std::optional<int> n_threads)
    : n_threads_(n_threads && *n_threads != 0 ? *n_threads : _default_threads()) {
  const std::filesystem::path path = resolve_model_path(model_path);
  console_line("Loading model: " + path.filename().string() + "...");
  const Clock::time_point start = Clock::now();
  llm_ = std::make_unique<LlamaRuntime>(path, n_ctx, n_threads_);
  console_line("Model loaded in " + py_fixed(elapsed_ms(start) / 1000.0, 1) + "s");
}

LocalBackend::~LocalBackend() {
  std::lock_guard lock(mutex_);  // a completion still running elsewhere is a caller bug; don't free under it
  llm_.reset();
}

// Integer halving with a floor of 2: 0 to 5 processors give 2, 16 give 8, and 17 also give 8.
int LocalBackend::default_threads_for(unsigned logical_processors) {
  const int half = static_cast<int>(logical_processors / 2);
  return half < 2 ? 2 : half;
}

int LocalBackend::_default_threads() {
  // $ZIRN_LOCAL_THREADS overrides the default (busy or shared machines).
  if (const std::optional<std::string> setting = env_var("ZIRN_LOCAL_THREADS")) {
    // Only an integer from 1 to 1024 overrides the default. A value such as "0", "abc" or "2000"
    // falls through to the CPU count.
    const std::optional<long long> threads = parse_py_int(*setting);
    if (threads && *threads > 0 && *threads <= 1024) return static_cast<int>(*threads);
  }
  return default_threads_for(static_cast<unsigned>(usable_cpu_count()));
}

LocalReply LocalBackend::generate(std::string_view prompt, std::string_view system, std::string_view context,
                                  double temperature, int max_tokens) {
  const Clock::time_point start = Clock::now();
  // The request is counted before anything can fail, so refused prompts still count. Tokens are
  // added only after a successful completion.
  total_requests_.fetch_add(1);
  LocalReply reply;
  try {
    const std::vector<ChatMessage> messages = build_chat_messages(prompt, system, context);
    Completion completion;
    {
      std::lock_guard lock(mutex_);
      // The lock covers only the completion. The null sink becomes an empty PieceSink, so no
      // pieces are delivered.
      completion = llm_->complete(messages, {temperature, max_tokens}, nullptr);
    }
    reply.text = std::move(completion.text);
    reply.tokens_used = completion.total_tokens();
    // An empty finish reason from the runtime is reported as "stop".
    reply.finish_reason = completion.finish_reason.empty() ? "stop" : completion.finish_reason;
    total_tokens_.fetch_add(reply.tokens_used);
  } catch (const std::exception& error) {
    reply.text = "Error: " + std::string(error.what());
    reply.tokens_used = 0;
    reply.finish_reason = "error";
  } catch (...) {
    reply.text = "Error: unknown failure";
    reply.tokens_used = 0;
    reply.finish_reason = "error";
  }
  // Latency is set on both paths and includes any time spent waiting for the mutex.
  reply.latency_ms = elapsed_ms(start);
  return reply;
}

LLMStream LocalBackend::stream(std::string prompt, std::string system, std::string context, double temperature,
                               int max_tokens) {
  // The strings are moved into the callback so the stream owns them. `this` is captured raw, which
  // is why the backend must outlive consume(). Nothing runs until consume invokes the lambda.
  return LLMStream([this, prompt = std::move(prompt), system = std::move(system), context = std::move(context),
                    settings = SamplingSettings{temperature, max_tokens}](const LLMStream::Sink& sink) {
    total_requests_.fetch_add(1);
    try {
      // run_stream handles failures of the completion itself. This catch covers exceptions thrown
      // earlier, for example while building the messages, before the lock is taken.
      return run_stream(build_chat_messages(prompt, system, context), settings, sink);
    } catch (const std::exception& error) {
      deliver_error(sink, error.what());
      return StreamEnd::failed;
    }
  });
}

StreamEnd LocalBackend::run_stream(const std::vector<ChatMessage>& messages, const SamplingSettings& settings,
                                   const LLMStream::Sink& sink) {
  std::string failure;
  {
    std::lock_guard lock(mutex_);  // held for the whole stream
    try {
      // "abandoned" means the sink returned false and maps to stopped; "stop" and "length" both
      // map to finished. This path never adds to total_tokens_.
      const Completion completion = llm_->complete(messages, settings, sink);
      return completion.finish_reason == "abandoned" ? StreamEnd::stopped : StreamEnd::finished;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown failure";
    }
  }
  // The error piece is delivered after the lock's scope has closed, so a slow or throwing consumer
  // does not keep the model busy.
  deliver_error(sink, failure);
  return StreamEnd::failed;
}

Json LocalBackend::get_stats() const {
  Json stats = Json::object();
  stats["backend"] = "local";
  stats["model"] = std::string(LOCAL_STATS_MODEL);
  stats["total_tokens"] = total_tokens();
  stats["total_requests"] = total_requests();
  return stats;
}

}  // namespace zirn
