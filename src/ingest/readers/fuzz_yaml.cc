// libFuzzer target: YAML composition, the YAML 1.1 scalar rules, the
// construction of aliases and merges, and the line walk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/yaml_reader.h"
#include "ingest/readers/yaml_scalars.h"

namespace {

// Every scalar tag is listed, so the loop below builds each input as each type in turn.
constexpr std::string_view SCALAR_TAGS[] = {
    zirn::readers::yaml::TAG_NULL,  zirn::readers::yaml::TAG_BOOL,      zirn::readers::yaml::TAG_INT,
    zirn::readers::yaml::TAG_FLOAT, zirn::readers::yaml::TAG_TIMESTAMP, zirn::readers::yaml::TAG_BINARY,
    zirn::readers::yaml::TAG_STR};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto result = zirn::readers::read_yaml_bytes(bytes, zirn::readers::ReaderLimits{});
  if (result && (!zirn::is_valid_utf8(result->text) || result->tag != "yaml")) std::abort();
  // The scalar checks run only on inputs of at most 256 bytes.
  if (size > 256) return 0;
  // The scalar rules are handed valid UTF-8 text.
  const std::string value = zirn::repair_utf8(bytes);
  (void)zirn::readers::yaml::resolve_plain(value);
  for (const std::string_view tag : SCALAR_TAGS) {
    // Every tag must give a result for any text, including text that doesn't fit the type, so an
    // empty result aborts.
    const auto built = zirn::readers::yaml::construct_scalar(tag, value);
    if (!built) std::abort();
  }
  return 0;
}
