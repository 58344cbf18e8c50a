#include "llm/context_fit.h"

namespace zirn {

namespace {

bool request_fits(LLMBackend& llm, const BlockRequest& request, std::int64_t room) {
  return llm.count_request_tokens(request.prompt, request.system) <= room;
}

}  // namespace

std::size_t blocks_that_fit(LLMBackend& llm, std::size_t block_count, const BlockRequestBuilder& build) {
  const int window = llm.context_window();
  if (window <= 0 || block_count <= 1) return block_count;
  const std::int64_t room = static_cast<std::int64_t>(window) - llm.reply_token_budget();
  if (request_fits(llm, build(block_count), room)) return block_count;
  // Largest kept count in [1, block_count - 1] that fits; the token count
  // grows with every block kept, so the test is monotone.
  std::size_t low = 1;  // fits, or is the floor
  std::size_t high = block_count - 1;
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (request_fits(llm, build(middle), room)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

}  // namespace zirn
