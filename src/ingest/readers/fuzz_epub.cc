// libFuzzer target: the EPUB container and package-document walkers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/readers/epub_reader.h"

// Each run walks the input once for its root file and once for its spine, which is resolved
// against the "OEBPS/" folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)zirn::readers::epub_rootfile(bytes);
  // Every spine member must be a non-empty path that stays inside the package, so a leading "/" or
  // "../" aborts the run.
  for (const std::string& member : zirn::readers::epub_spine(bytes, "OEBPS/")) {
    if (member.empty() || member.starts_with("/") || member.starts_with("../")) std::abort();
  }
  return 0;
}
