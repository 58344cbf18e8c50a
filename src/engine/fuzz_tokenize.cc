// Tokenizer and file-name scanner on arbitrary bytes: no crash, and the
// token invariants hold (never empty, never "|", never over-long).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/engine.h"
#include "engine/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& token : zirn::engine::_tokenize(text)) {
    if (token.empty() || token.find('|') != std::string::npos || token.size() > 4 * zirn::engine::MAX_TOKEN_BYTES)
      std::abort();
  }
  zirn::engine::find_filenames(text);
  return 0;
}
