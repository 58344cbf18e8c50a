// libFuzzer target: the MIME parser and the e-mail and mailbox readers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/eml_reader.h"
#include "ingest/readers/mbox_reader.h"
#include "ingest/readers/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zirn::readers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The limits are small, so short inputs reach both the part bound and the depth bound.
  const mime::MimeLimits limits{6, 50};
  const std::vector<mime::MimePart> parts = mime::parse_message(bytes, limits);
  // Parsing must yield at least one part, even for empty input, and no more than the part bound.
  if (parts.empty() || parts.size() > limits.max_parts) std::abort();
  for (const mime::MimePart& part : parts) {
    if (part.depth > limits.max_depth) std::abort();
    const std::string body = part.decoded_body();
    // Each part's body must decode to valid UTF-8, whatever the part declares about it.
    if (!zirn::is_valid_utf8(mime::decode_text(body, part))) std::abort();
  }
  // A message fails only for nesting past the parser's bound.
  const ReadResult eml = read_eml_bytes(bytes, ReaderLimits{});
  if (eml.tag != "eml" && eml.tag != "eml_error: " + mime::too_deep_message()) std::abort();
  if (!zirn::is_valid_utf8(eml.text)) std::abort();
  const ReadResult mbox = read_mbox_bytes(bytes, ReaderLimits{});
  // The mailbox error names the failing message by number, so only its prefix and the too-deep
  // reason at its end are fixed.
  if (mbox.tag != "mbox" && !(mbox.tag.starts_with("mbox_error: message ") && mbox.tag.ends_with(mime::too_deep_message()))) {
    std::abort();
  }
  if (!zirn::is_valid_utf8(mbox.text)) std::abort();
  return 0;
}
