#pragma once
// Rich Text Format to plain text. Stateless between calls; safe on any
// number of threads.

#include <stdexcept>
#include <string>
#include <string_view>

#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {

// The visible text of an RTF document. `rtf` is the document as text (UTF-8;
// raw non-ASCII characters pass through). Keeps the body, footnotes, field
// results and list numbering; drops the font, colour and style tables,
// document information, pictures, headers and footers, field instructions,
// hidden text and every "\*" destination it doesn't know. Paragraph, line,
// section, page and row ends become "\n", "\tab" a tab, and the cells of one
// row are joined by " | ". "\'hh" bytes are decoded from the code page in
// force (\ansicpg, or the \fcharset/\cpg of the current font; Windows-1252 by
// default); "\uN" gives the code point (surrogate pairs joined) and skips the
// fallback that follows it (\ucN). Unbalanced braces are tolerated; the
// result is valid UTF-8. Linear time. Throws RtfTooDeep for groups nested
// deeper than MAX_RTF_DEPTH, and nothing else but std::bad_alloc.
std::string rtf_to_text(std::string_view rtf);

inline constexpr std::size_t MAX_RTF_DEPTH = MAX_NESTING_DEPTH;

struct RtfTooDeep : std::runtime_error {
  RtfTooDeep() : std::runtime_error(nesting_too_deep_message(MAX_RTF_DEPTH)) {}
};

}  // namespace zirn::readers
