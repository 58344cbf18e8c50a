// libFuzzer target: the compound-file reader (header, FAT, directory, mini
// stream, sibling trees, every stream) and the .msg and .doc layers on it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "ingest/readers/cfb.h"
#include "ingest/readers/doc_reader.h"
#include "ingest/readers/msg_reader.h"

namespace {

void walk_all_streams(const std::string& bytes) {
  try {
    const zirn::readers::CompoundFile file = zirn::readers::CompoundFile::parse(bytes);
    for (std::uint32_t index = 0; index < file.entry_count(); ++index) {
      try {
        const auto type = file.entry(index).type;
        if (type == zirn::readers::CfbEntry::Type::stream) {
          // A stream can never be larger than the file that holds it.
          if (file.read_stream(index).size() > bytes.size()) std::abort();
        } else if (type == zirn::readers::CfbEntry::Type::storage) {
          (void)file.children(index);
        }
      } catch (const zirn::readers::CfbError&) {
      }
    }
    (void)file.find("a/b/c");
  } catch (const zirn::readers::CfbError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  walk_all_streams(bytes);
  const zirn::readers::ReadResult message = zirn::readers::read_msg_bytes(bytes);
  if (!zirn::is_valid_utf8(message.text)) std::abort();
  if (!zirn::is_valid_utf8(zirn::readers::scrape_word_stream(bytes))) std::abort();
  return 0;
}
