// libFuzzer target: image decoding under the pixel cap (the decoder of
// image files and of JPEG and JPEG 2000 data inside PDF files).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/ocr_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const zirn::readers::Image image = zirn::readers::decode_image(bytes);
    const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
    if (pixels > zirn::readers::max_image_pixels()) std::abort();
    if (image.pixels.size() != pixels * static_cast<std::uint64_t>(image.channels)) std::abort();
  } catch (const zirn::readers::ImageError&) {
  }
  return 0;
}
