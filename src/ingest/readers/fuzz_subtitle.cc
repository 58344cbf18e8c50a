// libFuzzer target: subtitle decoding and line filtering.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/subtitle_reader.h"
#include "ingest/readers/text_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = zirn::readers::subtitle_text(zirn::readers::decode_lenient(bytes));
  if (!zirn::is_valid_utf8(text)) std::abort();
  // Kept lines are never empty (tags removed may leave blanks, not nothing).
  if (text.starts_with('\n') || text.ends_with('\n') || text.find("\n\n") != std::string::npos) std::abort();
  return 0;
}
