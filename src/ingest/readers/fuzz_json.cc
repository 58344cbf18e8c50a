// libFuzzer target: the JSON parser and the line walk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zirn::readers::ReadResult result = zirn::readers::read_json_bytes(bytes, zirn::readers::ReaderLimits{});
  // Whatever the bytes, the text must be valid UTF-8 and a status tag must be set.
  if (!zirn::is_valid_utf8(result.text) || result.tag.empty()) std::abort();
  // Text comes back only with the plain "json" tag, so an error tag must carry no text.
  if (!result.text.empty() && result.tag != "json") std::abort();
  return 0;
}
