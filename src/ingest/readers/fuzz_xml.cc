// libFuzzer target: charset detection in front of expat, the tree builder
// and the line walk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zirn::readers::ReadResult result = zirn::readers::read_xml_bytes(bytes, zirn::readers::ReaderLimits{});
  if (!zirn::is_valid_utf8(result.text)) std::abort();
  if (result.tag != "xml" && !result.tag.starts_with("xml_error: ")) std::abort();
  return 0;
}
