// Fuzzes the HTML tokenizer and the page text and link extraction on top of it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/web_harvester.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks a declared charset so the decoding paths are reached too.
  std::string_view content_type = "text/html";
  if (!bytes.empty()) {
    if (bytes[0] == 'L') content_type = "text/html; charset=latin1";
    if (bytes[0] == 'S') content_type = "text/html; charset=Shift_JIS";
  }
  zirn::strip_html(bytes, content_type);
  zirn::extract_links(bytes, "http://fuzz.test/a/b", content_type);
  return 0;
}
