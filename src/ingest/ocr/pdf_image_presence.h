#pragma once
// Whether a PDF file can hold an image object at all, told from its bytes
// without parsing it.
//
// An image XObject is a stream, and a stream is never stored inside an
// object stream, so its dictionary, "/Subtype /Image" among it, is always
// written out in the file's own bytes. A file without that pair has no page
// with images, and a reader can skip building an image catalog for it (on a
// long manual that parses every object of the file).

#include <string_view>

namespace zirn::readers {

// False only when no object of `bytes` is an image: every "/Subtype" name
// (#xx escapes decoded) outside stream data, strings and comments is
// followed by a name other than "/Image", and the scan reached the end (a
// stream or string left open makes it true).
bool pdf_may_hold_images(std::string_view bytes);

}  // namespace zirn::readers
