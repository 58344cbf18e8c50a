// libFuzzer target: the PDF reader on arbitrary files (the checks on the
// raw bytes in front of the PDF library, the page reads, and with a
// leading 'R' the page render for OCR).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"

namespace {

// Reads nothing, at once: the render is what is under test, not an engine.
class BlankTesseract final : public zirn::readers::TesseractEngine {
 public:
  std::string image_to_string(const zirn::readers::Image&) override { return ""; }
  std::vector<zirn::readers::TesseractWord> image_to_data(const zirn::readers::Image&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zirn::readers::testing::FileMaker files;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zirn::readers::OcrComponents components;
  if (!bytes.empty() && bytes[0] == 'R') components.tesseract = std::make_shared<BlankTesseract>();
  const zirn::readers::testing::ScopedOcrComponents installed(std::move(components));
  const std::string path = files.make("f-" + std::to_string(getpid()) + ".pdf", bytes);
  const zirn::readers::ReadResult result = zirn::readers::read_pdf(path);
  if (!zirn::is_valid_utf8(result.text)) std::abort();
  if (!result.text.empty() && result.tag.find("_error") != std::string::npos) std::abort();
  return 0;
}
