// libFuzzer target: the OpenDocument content walker and element text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/readers/odf_element_text.h"
#include "ingest/readers/odf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::string text = zirn::readers::odf_content_text(bytes, error);
  // An error and text never come together, so a failed walk must return empty text.
  if (!error.empty() && !text.empty()) std::abort();
  pugi::xml_document document;
  // With parse_ws_pcdata, text nodes made only of whitespace are kept, so the element walk also
  // meets the spacing that the default parse drops.
  if (document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    (void)zirn::readers::_odf_element_text(document);
  }
  return 0;
}
