/*
 * Builds a GGUF file for a small llama-architecture model with random weights. First every key of
 * a vocabulary file is copied in. Then the architecture keys add the model's sizes or overwrite
 * them, and the tensor list is derived from the options and the vocabulary's token count. Tensors
 * are allocated in one ggml context sized up front and filled from a generator seeded by
 * options.seed, so the weights can be repeated. They are then registered with the gguf context and
 * written out. Both contexts are freed by their unique_ptr deleters, also when a step throws.
 */
#include "onboard/tiny_model.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace zirn {
namespace {

struct GgufDeleter {
  void operator()(gguf_context* context) const { gguf_free(context); }
};
struct GgmlDeleter {
  void operator()(ggml_context* context) const { ggml_free(context); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

// rows is ggml's first dimension; cols of 1 makes a 1-D tensor; is_norm tensors are filled with
// ones instead of random values.
struct TensorShape {
  std::string name;
  std::int64_t rows;  // ne0
  std::int64_t cols;  // ne1 (1 for vectors)
  bool is_norm;
};

// The order here is the order of creation and of the file. Embedding, final norm and output
// projection come first, then nine tensors per layer. Example with the defaults (embd 64, ff 128,
// 2 layers) and 32,000 tokens: 2 × 64 × 32,000 = 4,096,000 floats for embedding and output, 41,088
// per layer, 64 for the final norm. That gives 4,178,240 floats, about 16.7 MB.
std::vector<TensorShape> tensor_shapes(const TinyModelOptions& options, std::int64_t n_vocab) {
  const std::int64_t embd = options.n_embd;
  const std::int64_t ff = options.n_ff;
  std::vector<TensorShape> shapes = {{"token_embd.weight", embd, n_vocab, false},
                                   {"output_norm.weight", embd, 1, true},
                                   {"output.weight", embd, n_vocab, false}};
  for (int layer = 0; layer < options.n_layer; ++layer) {
    const std::string prefix = "blk." + std::to_string(layer) + ".";
    shapes.push_back({prefix + "attn_norm.weight", embd, 1, true});
    shapes.push_back({prefix + "attn_q.weight", embd, embd, false});
    shapes.push_back({prefix + "attn_k.weight", embd, embd, false});
    shapes.push_back({prefix + "attn_v.weight", embd, embd, false});
    shapes.push_back({prefix + "attn_output.weight", embd, embd, false});
    shapes.push_back({prefix + "ffn_norm.weight", embd, 1, true});
    shapes.push_back({prefix + "ffn_gate.weight", embd, ff, false});
    shapes.push_back({prefix + "ffn_down.weight", ff, embd, false});
    shapes.push_back({prefix + "ffn_up.weight", embd, ff, false});
  }
  return shapes;
}

// The token count is the length of the tokenizer.ggml.tokens array; without it the embedding and
// output shapes can't be sized, hence the throw.
std::int64_t vocabulary_size(const gguf_context* vocab) {
  const std::int64_t key = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  if (key < 0) throw std::runtime_error("vocabulary file has no tokenizer.ggml.tokens");
  return static_cast<std::int64_t>(gguf_get_arr_n(vocab, key));
}

// Runs after the vocabulary keys are copied, so these values replace any same-named ones. The head
// count is used for both query and key/value heads, and the rope dimension is the integer quotient
// n_embd / n_head (64 / 4 = 16 by default).
void set_architecture(gguf_context* out, const TinyModelOptions& options) {
  gguf_set_val_str(out, "general.architecture", "llama");
  gguf_set_val_str(out, "general.name", "zirn-tiny-random");
  gguf_set_val_u32(out, "llama.context_length", static_cast<std::uint32_t>(options.context_length));
  gguf_set_val_u32(out, "llama.embedding_length", static_cast<std::uint32_t>(options.n_embd));
  gguf_set_val_u32(out, "llama.block_count", static_cast<std::uint32_t>(options.n_layer));
  gguf_set_val_u32(out, "llama.feed_forward_length", static_cast<std::uint32_t>(options.n_ff));
  gguf_set_val_u32(out, "llama.attention.head_count", static_cast<std::uint32_t>(options.n_head));
  gguf_set_val_u32(out, "llama.attention.head_count_kv", static_cast<std::uint32_t>(options.n_head));
  gguf_set_val_u32(out, "llama.rope.dimension_count", static_cast<std::uint32_t>(options.n_embd / options.n_head));
  gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  if (!options.chat_template.empty()) {
    gguf_set_val_str(out, "tokenizer.chat_template", options.chat_template.c_str());
  } else {
    // Removing the key drops a template the vocabulary file may have brought in, so an empty
    // option really leaves the model without one.
    gguf_remove_key(out, "tokenizer.chat_template");
  }
}

// The memory size is each tensor's float data plus ggml's per-tensor overhead, with 1 MiB of
// slack. no_alloc is false, so tensor data lives in this context and can be filled in place below.
GgmlPtr make_tensors(const std::vector<TensorShape>& shapes, std::uint32_t seed) {
  std::size_t bytes = 0;
  for (const TensorShape& shape : shapes) {
    bytes += static_cast<std::size_t>(shape.rows * shape.cols) * sizeof(float) + ggml_tensor_overhead();
  }
  ggml_init_params params = {bytes + (1u << 20), nullptr, false};
  GgmlPtr context(ggml_init(params));
  if (!context) throw std::runtime_error("ggml_init failed for the tiny model");
  // One generator is shared across all tensors in list order, so changing a shape or the order
  // changes every later weight.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> weight(-0.5f, 0.5f);
  for (const TensorShape& shape : shapes) {
    ggml_tensor* tensor = shape.cols == 1 ? ggml_new_tensor_1d(context.get(), GGML_TYPE_F32, shape.rows)
                                          : ggml_new_tensor_2d(context.get(), GGML_TYPE_F32, shape.rows, shape.cols);
    ggml_set_name(tensor, shape.name.c_str());
    auto* data = static_cast<float*>(tensor->data);
    const std::int64_t count = shape.rows * shape.cols;
    // The ternary draws from the generator only for non-norm tensors, so norm tensors consume no
    // random values.
    for (std::int64_t index = 0; index < count; ++index) data[index] = shape.is_norm ? 1.0f : weight(random);
  }
  return context;
}

}  // namespace

const char* const TINY_CHATML_TEMPLATE =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

std::filesystem::path tiny_model_vocab_path() {
  return std::filesystem::path(ZIRN_LLAMA_VOCAB_DIR) / "ggml-vocab-llama-spm.gguf";
}

void write_tiny_model(const std::filesystem::path& out, const TinyModelOptions& options) {
  const std::filesystem::path vocab_file = options.vocab_file.empty() ? tiny_model_vocab_path() : options.vocab_file;
  // no_alloc true: only the vocabulary's metadata is read, not tensor data.
  gguf_init_params read_params = {true, nullptr};
  GgufPtr vocab(gguf_init_from_file(vocab_file.c_str(), read_params));
  if (!vocab) throw std::runtime_error("cannot read the vocabulary file " + vocab_file.string());

  GgufPtr model(gguf_init_empty());
  // Copies every key/value pair, tokenizer arrays included, into the empty model before
  // set_architecture runs.
  gguf_set_kv(model.get(), vocab.get());
  set_architecture(model.get(), options);
  GgmlPtr tensors = make_tensors(tensor_shapes(options, vocabulary_size(vocab.get())), options.seed);
  for (ggml_tensor* tensor = ggml_get_first_tensor(tensors.get()); tensor != nullptr;
       tensor = ggml_get_next_tensor(tensors.get(), tensor)) {
    gguf_add_tensor(model.get(), tensor);
  }
  // The last argument false writes tensor data as well as metadata.
  if (!gguf_write_to_file(model.get(), out.c_str(), false)) {
    throw std::runtime_error("cannot write the tiny model to " + out.string());
  }
}

}  // namespace zirn
