// libFuzzer target: the nesting guard in front of the TOML parser, the
// parser itself and the line walk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/toml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zirn::readers::toml_nesting_depth(bytes);
  const auto result = zirn::readers::read_toml_bytes(bytes, zirn::readers::ReaderLimits{});
  if (result && (!zirn::is_valid_utf8(result->text) || result->tag != "toml")) std::abort();
  return 0;
}
