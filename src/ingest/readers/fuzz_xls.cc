// libFuzzer target: the .xls reader on whole files: the input as a compound
// file, and as the "Workbook" stream of a well-formed one (so the BIFF walk
// is reached behind a real directory).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/xls_reader.h"

namespace {

void check(const zirn::readers::ReadResult& result) {
  if (!zirn::is_valid_utf8(result.text)) std::abort();
  if (result.tag != "xls" && !result.tag.starts_with("xls_error: ")) std::abort();
  if (!result.text.empty() && result.tag != "xls") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zirn::readers::ReaderLimits limits;
  limits.max_text_bytes = 1u << 20;
  check(zirn::readers::read_xls_bytes(bytes, limits));
  check(zirn::readers::read_xls_bytes(zirn::readers::testing::write_cfb({{"Workbook", bytes}}).bytes, limits));
  return 0;
}
