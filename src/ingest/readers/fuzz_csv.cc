// libFuzzer target: the delimiter sniffer and the CSV state machine.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/csv_reader.h"
#include "ingest/readers/csv_sniffer.h"
#include "ingest/readers/text_decoding.h"

// Reads each input as both .csv and .tsv with default limits. Output that is not valid UTF-8, or a
// "csv_empty" tag while decode_lenient still yields characters, aborts so libFuzzer keeps that
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::string_view suffix : {".csv", ".tsv"}) {
    const zirn::readers::ReadResult result =
        zirn::readers::read_csv_bytes(bytes, suffix, zirn::readers::ReaderLimits{});
    if (!zirn::is_valid_utf8(result.text)) std::abort();
    if (result.tag == "csv_empty" && !zirn::readers::decode_lenient(bytes).empty()) std::abort();
  }
  (void)zirn::readers::sniff_delimiter(zirn::to_u32(bytes));
  return 0;
}
