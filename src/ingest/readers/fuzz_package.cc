// libFuzzer target: the EPUB and OpenDocument readers on whole packages. The
// input is used as a whole file and, split on 0xFF bytes, as the members of
// a package with the usual member names (the spine may name a member many
// times, a chapter may nest without end).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace {

const char* const MEMBER_NAMES[] = {
    "META-INF/container.xml", "OEBPS/content.opf", "OEBPS/c1.xhtml", "OEBPS/c2.xhtml", "content.xml", "mimetype",
};

void check(const zirn::readers::ReadResult& result) {
  if (!zirn::is_valid_utf8(result.text)) std::abort();
  if (!result.text.empty() && result.tag.find("_error") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zirn::readers::testing::FileMaker files;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<zirn::readers::testing::ZipMember> members;
  std::size_t start = 0;
  for (const char* name : MEMBER_NAMES) {
    if (start > bytes.size()) break;
    std::size_t end = bytes.find('\xFF', start);
    if (end == std::string::npos) end = bytes.size();
    members.push_back({name, bytes.substr(start, end - start), false, true});  // stored: no deflate per run
    start = end + 1;
  }
  const std::string stem = files.path("p-" + std::to_string(getpid()));
  try {
    zirn::readers::testing::write_zip(stem + ".epub", members);
    zirn::readers::testing::write_zip(stem + ".odt", members);
  } catch (const std::exception&) {
    return 0;
  }
  check(zirn::readers::read_epub(stem + ".epub"));
  check(zirn::readers::read_odf(stem + ".odt"));
  const std::string raw = files.make("raw-" + std::to_string(getpid()) + ".epub", bytes);
  check(zirn::readers::read_epub(raw));
  check(zirn::readers::read_zip(raw));
  return 0;
}
