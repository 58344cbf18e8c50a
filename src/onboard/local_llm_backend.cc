/*
 * Adapts a shared LocalBackend to the LLMBackend interface. generate() and stream() count requests
 * in the base class and forward prompt, system and context unchanged. generate() then copies the
 * LocalReply into an LLMResponse timed by its own clock. register_onboard_backend gives backend
 * selection a factory that loads the built-in model and an availability check based on
 * model_exists().
 */
#include "onboard/local_llm_backend.h"

#include <chrono>

#include "llm/backend_selection.h"
#include "onboard/onboard_llm.h"

namespace zirn {

LocalLLMBackend::LocalLLMBackend(LLMConfig config)
    : LocalLLMBackend(std::move(config), std::make_shared<LocalBackend>()) {}

LocalLLMBackend::LocalLLMBackend(LLMConfig config, std::shared_ptr<LocalBackend> local)
    : LLMBackend(std::move(config)), local_(std::move(local)) {}

LLMResponse LocalLLMBackend::generate(std::string_view prompt, std::string_view system, std::string_view context) {
  const auto start = std::chrono::steady_clock::now();
  count_request();
  // LocalBackend's default temperature and token limit apply. A failed completion returns
  // tokens_used 0, so add_tokens adds nothing for it.
  LocalReply reply = local_->generate(prompt, system, context);
  add_tokens(reply.tokens_used);
  LLMResponse response;
  response.text = std::move(reply.text);
  response.model = std::move(reply.model);
  response.backend = "local";
  response.tokens_used = reply.tokens_used;
  response.finish_reason = std::move(reply.finish_reason);
  // Measured here, so it includes any wait for LocalBackend's mutex, separately from
  // reply.latency_ms.
  response.latency_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return response;
}

LLMStream LocalLLMBackend::stream(std::string prompt, std::string system, std::string context) {
  return LLMStream([this, prompt = std::move(prompt), system = std::move(system),
                    context = std::move(context)](const LLMStream::Sink& sink) {
    // Counted only once the stream is consumed. The inner LocalBackend stream also counts in its
    // own counters.
    count_request();
    return local_->stream(prompt, system, context).consume(sink);
  });
}

std::int64_t LocalLLMBackend::count_request_tokens(std::string_view prompt, std::string_view system,
                                                  std::string_view context) {
  return local_->count_prompt_tokens(prompt, system, context);
}

void register_onboard_backend() {
  // The first lambda builds a backend that loads or downloads the model. The second only reports
  // whether the model file is present.
  register_local_backend_factory(
      [](LLMConfig config) -> std::shared_ptr<LLMBackend> { return std::make_shared<LocalLLMBackend>(std::move(config)); },
      [] { return model_exists(); });
}

}  // namespace zirn
