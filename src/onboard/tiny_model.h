#pragma once
// A tiny random-weight GGUF chat model for tests and benchmarks: a real
// llama-architecture model (loads, tokenises, generates, streams) whose text
// is nonsense. Written through ggml's own gguf API from a vocabulary file
// shipped with llama.cpp (the install script keeps it in the cache).

#include <cstdint>
#include <filesystem>
#include <string>

namespace zirn {

// ChatML, which llama.cpp recognises by its "<|im_start|>" markers.
extern const char* const TINY_CHATML_TEMPLATE;

struct TinyModelOptions {
  std::filesystem::path vocab_file;  // empty: tiny_model_vocab_path()
  int n_embd = 64;
  int n_layer = 2;
  int n_head = 4;
  int n_ff = 128;
  int context_length = 2048;
  std::uint32_t seed = 42;
  std::string chat_template = TINY_CHATML_TEMPLATE;  // empty: no template key
};

// The 32,000-token SentencePiece vocabulary file in the llama.cpp cache.
std::filesystem::path tiny_model_vocab_path();

// Writes the model to `out` (about 17 MB with the defaults).
// Throws std::runtime_error when the vocabulary can't be read or the file
// can't be written.
void write_tiny_model(const std::filesystem::path& out, const TinyModelOptions& options = {});

}  // namespace zirn
