// libFuzzer target: the markup stripper and the character reference decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "ingest/readers/markup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is made valid UTF-8 first, so every check below is on the stripper and the decoder
  // and not on bad bytes.
  const std::string html = zirn::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = zirn::readers::_strip_html(html);
  // The stripped text must be valid UTF-8 with no space at either end.
  if (!zirn::is_valid_utf8(text) || zirn::strip(text).size() != text.size()) std::abort();
  // Whitespace must come out collapsed, with no double space and no newline left.
  if (text.find("  ") != std::string::npos || text.find('\n') != std::string::npos) std::abort();
  const std::string decoded = zirn::readers::html_unescape(html);
  if (!zirn::is_valid_utf8(decoded)) std::abort();
  // Without an '&' there is nothing to decode, so unescaping must return the input unchanged.
  if (html.find('&') == std::string::npos && decoded != html) std::abort();
  const std::string untagged = zirn::readers::replace_tags(html, "");
  // Replacing each tag with nothing must never make the text longer.
  if (untagged.size() > html.size()) std::abort();
  return 0;
}
