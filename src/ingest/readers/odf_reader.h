#pragma once
// The OpenDocument reader (".odt", ".ods", ".odp"): the text of every
// paragraph and heading of the document body, one block each, in document
// order. `read_odf` itself is declared in document_readers.h.

#include <string>
#include <string_view>

#include "ingest/readers/read_result.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {

// The blocks of an OpenDocument content part ("content.xml" as bytes):
// every text:p and text:h element in document order whose text
// (`_odf_element_text`) is not blank, untrimmed, joined by "\n\n". On
// success `error` is left empty; on malformed XML, or nesting deeper than
// MAX_NESTING_DEPTH, it holds the reason and the result is "". Never throws
// except std::bad_alloc.
std::string odf_content_text(std::string content_xml, std::string& error);
// The same, failing with `bound.message` once the blocks pass `bound.bytes`
// (a paragraph's text also stands in every paragraph that encloses it, and
// a short spacing element stands for many blanks).
std::string odf_content_text(std::string content_xml, std::string& error, const TextBound& bound);

}  // namespace zirn::readers
