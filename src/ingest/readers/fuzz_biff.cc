// libFuzzer target: the BIFF8 record walk, shared strings across CONTINUE
// records and the sheet layout, fed a raw "Workbook" stream.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/biff.h"
#include "ingest/readers/xls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  zirn::readers::ReaderLimits limits;
  limits.max_text_bytes = 1u << 20;
  try {
    const std::string text = zirn::readers::read_biff_workbook(stream, limits);
    if (!zirn::is_valid_utf8(text)) std::abort();
  } catch (const zirn::readers::BiffError&) {
  }
  return 0;
}
