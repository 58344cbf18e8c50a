#pragma once
// Fitting a request of ranked context blocks into a model's context window.
//
// For a backend with a fixed window (the built-in model), the request must
// leave room for the reply: blocks are dropped from the end (the lowest
// ranked first) until the prompt's tokens, as the model counts them, plus
// the reply budget fit. Backends without a window keep every block.
//
// Thread-safe as far as the backend's token counting is.

#include <cstddef>
#include <functional>
#include <string>

#include "llm/llm_backend.h"

namespace zirn {

// The request made of the first `kept` blocks: prompt and system text.
struct BlockRequest {
  std::string prompt;
  std::string system;
};
using BlockRequestBuilder = std::function<BlockRequest(std::size_t kept)>;

// How many leading blocks of `block_count` to keep. Every block when the
// backend has no window or all of them fit; else the most that fit, but at
// least one (a single block too long for the window is left to the model to
// refuse). Counts O(log block_count) requests.
std::size_t blocks_that_fit(LLMBackend& llm, std::size_t block_count, const BlockRequestBuilder& build);

}  // namespace zirn
