// libFuzzer target: the RTF converter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/rtf_reader_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader hands the converter valid UTF-8; so does this target.
  const std::string input = zirn::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text;
  try {
    text = zirn::readers::rtf_to_text(input);
  } catch (const zirn::readers::RtfTooDeep&) {
    return 0;  // groups past the nesting bound: refused, not read
  }
  if (!zirn::is_valid_utf8(text)) std::abort();
  // No construct expands: at most three output bytes per two input bytes,
  // plus one replacement character for a cut-off sequence.
  if (text.size() > input.size() + input.size() / 2 + 3) std::abort();
  return 0;
}
