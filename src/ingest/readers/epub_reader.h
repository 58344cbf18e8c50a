#pragma once
// The e-book reader (".epub"): the package document's spine read in order,
// each content document reduced to one line by `_strip_html`. `read_epub`
// itself is declared in document_readers.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

// The archive member name of the package document named by the first
// element of `container_xml` whose local name ends in "rootfile" (its
// "full-path" attribute); nullopt when the XML is malformed or names none.
std::optional<std::string> epub_rootfile(std::string container_xml);

// The members the spine of package document `opf_xml` lists, in spine order
// (repeats kept). Manifest items count when their media type contains "html"
// or "xml" and both id and href are set; hrefs are resolved against
// `opf_dir` (percent-decoding, "#fragment" dropped, "." and ".." resolved);
// an href that leaves the package or names another host is left out. A
// malformed document gives what was gathered before the fault: nothing.
std::vector<std::string> epub_spine(std::string opf_xml, std::string_view opf_dir);

}  // namespace zirn::readers
