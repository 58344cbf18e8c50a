/*
 * Runs chat completions on a llama.cpp model on the CPU. The constructor initializes the backend
 * once per process, loads the model without GPU layers, and creates one context. That context's
 * batch size is capped at 512 tokens, and the constructor also keeps the model's chat template.
 * complete renders the messages through that template, or through ChatML when the model has none,
 * tokenizes them and checks the prompt fits the window. It then clears the context memory and
 * decodes the prompt in batches. After that it samples one token at a time, passing each piece
 * through a Utf8Assembler to the caller's sink and decoding the token before sampling the next.
 * All calls on one runtime share the single context.
 */
#include "onboard/llama_runtime.h"

#include <llama.h>

#include <algorithm>
#include <mutex>

#include "onboard/utf8_assembler.h"

namespace zirn {
namespace {

// llama.cpp's usual sampling defaults besides temperature.
constexpr int kTopK = 40;
constexpr float kTopP = 0.95f;
constexpr float kMinP = 0.05f;
// Upper bound on n_batch. The constructor lowers it further to n_ctx when the window is smaller.
constexpr int kMaxBatch = 512;

// Installed as llama.cpp's log callback; it discards every message.
void silent_log(ggml_log_level, const char*, void*) {}

// call_once keeps concurrent constructors from initializing twice. The log handler is set before
// llama_backend_init, so the messages from initialization are dropped too.
void init_backend_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(silent_log, nullptr);
    llama_backend_init();
  });
}

struct ModelDeleter {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextDeleter {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// A temperature of 0 or below picks the most likely token every time. Otherwise top-k, top-p and
// min-p narrow the candidates, each keeping at least 1, before the temperature scales them and the
// last stage draws one at random. The filters therefore run before the temperature is applied.
SamplerPtr make_sampler(double temperature) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature <= 0) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(kTopK));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(kTopP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(kMinP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

}  // namespace

struct LlamaRuntime::Impl {
  std::unique_ptr<llama_model, ModelDeleter> model;
  std::unique_ptr<llama_context, ContextDeleter> context;
  const llama_vocab* vocab = nullptr;
  std::string chat_template;  // empty: ChatML

  std::vector<llama_token> tokenize(std::string_view text) const;
  std::string piece(llama_token token) const;
  void decode(std::vector<llama_token>& tokens, std::size_t begin, std::size_t end);
};

// The first attempt uses one slot per byte plus two for special tokens. A negative count gives the
// size actually needed, and the call is repeated with that. INT32_MIN cannot be negated into a
// size, so it skips the retry and reaches the throw. parse_special lets template markers in the
// text become special tokens.
std::vector<llama_token> LlamaRuntime::Impl::tokenize(std::string_view text) const {
  const auto length = static_cast<int32_t>(text.size());
  std::vector<llama_token> tokens(text.size() + 2);
  int32_t count = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()),
                                 /*add_special=*/true, /*parse_special=*/true);
  if (count < 0 && count != INT32_MIN) {
    tokens.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), true,
                           true);
  }
  if (count < 0) throw std::runtime_error("failed to tokenize the prompt");
  tokens.resize(static_cast<std::size_t>(count));
  return tokens;
}

// This starts with a 32-byte buffer. A negative length is the size needed, so the buffer is
// resized and the call retried. A length of 0 or less after that yields an empty piece.
std::string LlamaRuntime::Impl::piece(llama_token token) const {
  std::string out(32, '\0');
  int32_t length = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, false);
  if (length < 0) {
    out.resize(static_cast<std::size_t>(-length));
    length = llama_token_to_piece(vocab, token, out.data(), static_cast<int32_t>(out.size()), 0, false);
  }
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

// Decodes the tokens in [begin, end) in chunks of at most n_batch. With n_batch 512, 1,100 tokens
// go as 512, 512 and 76. llama_batch_get_one continues positions from what the context already
// holds, so the chunks must go in order.
void LlamaRuntime::Impl::decode(std::vector<llama_token>& tokens, std::size_t begin, std::size_t end) {
  const auto batch_limit = static_cast<std::size_t>(llama_n_batch(context.get()));
  for (std::size_t start = begin; start < end; start += batch_limit) {
    const std::size_t count = std::min(batch_limit, end - start);
    llama_batch batch = llama_batch_get_one(tokens.data() + start, static_cast<int32_t>(count));
    const int32_t status = llama_decode(context.get(), batch);
    if (status != 0) throw std::runtime_error("llama_decode failed with status " + std::to_string(status));
  }
}

LlamaRuntime::LlamaRuntime(const std::filesystem::path& model_path, int n_ctx, int n_threads)
    : impl_(std::make_unique<Impl>()) {
  init_backend_once();
  llama_model_params model_params = llama_model_default_params();
  // With no layers offloaded, the whole model runs on the CPU.
  model_params.n_gpu_layers = 0;
  impl_->model.reset(llama_model_load_from_file(model_path.c_str(), model_params));
  if (!impl_->model) throw std::runtime_error("Failed to load model from file: " + model_path.string());

  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = static_cast<uint32_t>(n_ctx);
  // For n_ctx 2048 the batch is 512, and for n_ctx 256 it is 256. Setting n_ubatch equal means the
  // context processes each decode call as one micro-batch.
  context_params.n_batch = static_cast<uint32_t>(std::min(n_ctx, kMaxBatch));
  context_params.n_ubatch = context_params.n_batch;
  context_params.n_threads = n_threads;
  context_params.n_threads_batch = n_threads;
  context_params.no_perf = true;
  impl_->context.reset(llama_init_from_model(impl_->model.get(), context_params));
  if (!impl_->context) throw std::runtime_error("Failed to create a llama.cpp context for " + model_path.string());

  impl_->vocab = llama_model_get_vocab(impl_->model.get());
  // A null template pointer leaves chat_template empty, which format_chat reads as ChatML.
  if (const char* tmpl = llama_model_chat_template(impl_->model.get(), nullptr)) impl_->chat_template = tmpl;
}

LlamaRuntime::~LlamaRuntime() = default;

int LlamaRuntime::context_size() const { return static_cast<int>(llama_n_ctx(impl_->context.get())); }

// chat points into the callers' strings, which stay alive for this call. The buffer starts at
// twice the text bytes plus 256. The returned length is the full size needed, so a larger value
// triggers one resize and a second render. The true argument appends the opening of the
// assistant's turn.
std::string LlamaRuntime::format_chat(const std::vector<ChatMessage>& messages) const {
  std::vector<llama_chat_message> chat;
  chat.reserve(messages.size());
  std::size_t text_bytes = 0;
  for (const ChatMessage& message : messages) {
    chat.push_back({message.role.c_str(), message.content.c_str()});
    text_bytes += message.role.size() + message.content.size();
  }
  const char* tmpl = impl_->chat_template.empty() ? "chatml" : impl_->chat_template.c_str();
  std::string out(text_bytes * 2 + 256, '\0');
  int32_t length =
      llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, out.data(), static_cast<int32_t>(out.size()));
  if (length > static_cast<int32_t>(out.size())) {
    out.resize(static_cast<std::size_t>(length));
    length = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, out.data(),
                                       static_cast<int32_t>(out.size()));
  }
  if (length < 0) throw std::runtime_error("the model's chat template is not supported by llama.cpp");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::int64_t LlamaRuntime::count_tokens(std::string_view text) const {
  return static_cast<std::int64_t>(impl_->tokenize(text).size());
}

Completion LlamaRuntime::complete(const std::vector<ChatMessage>& messages, const SamplingSettings& settings,
                                  const PieceSink& sink) {
  std::vector<llama_token> tokens = impl_->tokenize(format_chat(messages));
  const auto window = static_cast<std::size_t>(context_size());
  // The prompt must leave at least one slot free: with a window of 4096, a prompt of exactly 4096
  // tokens already throws ContextOverflow.
  if (tokens.size() >= window) {
    throw ContextOverflow("Requested tokens (" + std::to_string(tokens.size()) + ") exceed context window of " +
                          std::to_string(window));
  }
  // Clears what earlier calls left in the context, so the prompt's positions start at 0.
  llama_memory_clear(llama_get_memory(impl_->context.get()), true);
  impl_->decode(tokens, 0, tokens.size());

  Completion completion;
  completion.prompt_tokens = static_cast<std::int64_t>(tokens.size());
  // "length" stays when the loop ends on max_tokens or a full window. The other two outcomes
  // overwrite it.
  completion.finish_reason = "length";
  SamplerPtr sampler = make_sampler(settings.temperature);
  Utf8Assembler assembler;
  // An empty piece, such as when the assembler is still holding part of a UTF-8 character, is
  // neither added nor sent. Text is appended before the sink sees it. Without a sink, generation
  // continues.
  auto deliver = [&](const std::string& text) {
    if (text.empty()) return true;
    completion.text += text;
    return !sink || sink(text);
  };

  // A max_tokens of 0 or below sets no cap, so only an end-of-generation token or the window ends
  // the loop.
  while (settings.max_tokens <= 0 || completion.completion_tokens < settings.max_tokens) {
    llama_token token = llama_sampler_sample(sampler.get(), impl_->context.get(), -1);
    // End-of-generation tokens are neither counted nor delivered.
    if (llama_vocab_is_eog(impl_->vocab, token)) {
      completion.finish_reason = "stop";
      break;
    }
    ++completion.completion_tokens;
    if (!deliver(assembler.push(impl_->piece(token)))) {
      completion.finish_reason = "abandoned";
      return completion;
    }
    // The sampled token is decoded only when another one may follow and the
    // window still has room for it.
    if (settings.max_tokens > 0 && completion.completion_tokens >= settings.max_tokens) break;
    if (static_cast<std::size_t>(completion.total_tokens()) >= window) break;
    tokens.push_back(token);
    // Only the new token is decoded. It takes the next position after the tokens the context
    // already holds.
    impl_->decode(tokens, tokens.size() - 1, tokens.size());
  }
  // Flushes any bytes the assembler still holds. The sink's return value no longer matters here,
  // since generation has ended.
  deliver(assembler.finish());
  return completion;
}

}  // namespace zirn
