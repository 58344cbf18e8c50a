// libFuzzer target: the .docx, .pptx and .xlsx readers on arbitrary packages.
// The input is used as a whole file and, split on 0xFF bytes, as the members
// of a package with the standard part names.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace {

const char* const PART_NAMES[] = {
    "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels", "word/styles.xml",
    "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
    "xl/styles.xml", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels", "ppt/slides/slide1.xml",
};

// An error tag never comes with text.
void check(const zirn::readers::ReadResult& result) {
  if (!result.text.empty() && result.tag.find("_error") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zirn::readers::testing::FileMaker files;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<zirn::readers::testing::ZipMember> members;
  std::size_t start = 0;
  for (const char* name : PART_NAMES) {
    if (start > bytes.size()) break;
    std::size_t end = bytes.find('\xFF', start);
    if (end == std::string::npos) end = bytes.size();
    members.push_back({name, bytes.substr(start, end - start), false, true});  // stored: no deflate per run
    start = end + 1;
  }
  const std::string package = files.path("p-" + std::to_string(getpid()));
  try {
    zirn::readers::testing::write_zip(package, members);
  } catch (const std::exception&) {
    return 0;
  }
  check(zirn::readers::read_docx(package));
  check(zirn::readers::read_pptx(package));
  check(zirn::readers::read_xlsx(package));
  const std::string raw = files.make("raw-" + std::to_string(getpid()), bytes);
  check(zirn::readers::read_xlsx(raw));
  return 0;
}
