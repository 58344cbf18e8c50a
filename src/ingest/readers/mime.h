#pragma once
// A small, lenient parser of Internet messages (RFC 5322 headers, MIME
// bodies per RFC 2045-2049), shared by the .eml and mbox readers.
//
// Header values are kept raw: the text after the colon and the blanks and
// tabs that follow it, continuation lines included with their line breaks,
// without the final line break. Bodies are kept transfer-encoded until
// `decoded_body` is asked for. Malformed structure never fails a parse: a
// multipart without a usable boundary is read as one leaf, a missing closing
// boundary ends the last part at the end of its container, a line that is
// no header line starts the body.
//
// Hostile input is bounded: nesting deeper than `MimeLimits::max_depth` is
// not split further (the container is kept as a leaf and marked
// `too_deep`, so a reader can refuse the message), and parts past
// `MimeLimits::max_parts` are dropped. Work is linear in the input size
// times the nesting depth, which is why the depth bound is this low.
//
// Stateless; safe on any number of threads. Never throws except
// std::bad_alloc.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace zirn::readers::mime {

struct MimeLimits {
  std::size_t max_depth = 24;    // containers below this depth are not split
  std::size_t max_parts = 2000;  // parts kept per message, the message included
};

struct MimeHeader {
  std::string_view name;   // as written
  std::string_view value;  // raw, see above
};

// One node of the message tree, seen in walk order.
struct MimePart {
  std::vector<MimeHeader> headers;
  // The body as it stands in the input (transfer-encoded). Empty for a
  // container, whose content is its sub-parts.
  std::string_view body;
  // Whether the body was split into sub-parts: a multipart with a boundary
  // that occurs in it, or an encapsulated message (message/rfc822 and the
  // other message/* types but delivery-status).
  bool container = false;
  std::size_t depth = 0;  // 0 for the message itself
  // Type assumed when the part has no Content-Type: "text/plain", or
  // "message/rfc822" for a direct part of a multipart/digest.
  std::string_view default_type = "text/plain";
  // A multipart or an encapsulated message at `MimeLimits::max_depth`: its
  // parts were not split out.
  bool too_deep = false;

  // The raw value of the first header named `name` (any case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // Lower-cased "type/subtype" without parameters; `default_type` without a
  // Content-Type, "text/plain" for a value that isn't exactly one "/".
  std::string content_type() const;
  // The Content-Type parameter `name` (any case), unquoted, or nullopt.
  std::optional<std::string> content_type_param(std::string_view name) const;
  // The body with its Content-Transfer-Encoding undone (quoted-printable,
  // base64, uuencode; other encodings as the bytes stand). Lenient: bad
  // input decodes as far as it goes. Empty for a container.
  std::string decoded_body() const;
};

// The parts of the message in `bytes`, depth first in file order: [0] is the
// message itself, then each part before its own sub-parts (attached messages
// entered too). Line ends may be LF, CR LF or CR. A first header line that
// starts with "From " (an mbox envelope line) is skipped.
// REQUIRES: `bytes` outlives the result (the parts point into it).
std::vector<MimePart> parse_message(std::string_view bytes, const MimeLimits& limits = {});
// A temporary string would leave the parts dangling.
template <typename String>
  requires std::same_as<String, std::string>
std::vector<MimePart> parse_message(String&& bytes, const MimeLimits& limits = {}) = delete;

// Whether some part of `parts` nests past the depth bound, and what a
// reader says of such a message.
bool nests_too_deep(const std::vector<MimePart>& parts);
inline std::string too_deep_message(const MimeLimits& limits = {}) {
  return "message parts nested deeper than " + std::to_string(limits.max_depth) + " levels";
}

// The value as text: ASCII kept, every other byte turned into U+FFFD.
std::string header_text(std::string_view raw_value);

// Transfer decodings, each lenient and total.
std::string decode_quoted_printable(std::string_view encoded);
using ::zirn::decode_base64;
std::string decode_uuencode(std::string_view encoded);

// `bytes` decoded from the part's declared charset (lower-cased; UTF-8 when
// absent, empty or not ASCII). An unknown charset decodes as UTF-8 too.
// Invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, const MimePart& part);

}  // namespace zirn::readers::mime
