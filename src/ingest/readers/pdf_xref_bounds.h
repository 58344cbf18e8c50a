#pragma once
// How long a PDF's chain of cross-reference sections is, measured on the raw
// bytes before any PDF library opens the file. Each incremental update adds
// a section that names the one before (/Prev of a table or of an xref
// stream, and /XRefStm of a table beside its stream); poppler checks each
// link against every section it has already read, so its open costs the
// square of the chain: 100,000 sections in 8 MB took 4 s, 200,000 took 12.
//
// Stateless; safe on any number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirn::readers {

// Most sections one chain may hold. A file updated incrementally adds one
// or two per save; real files stay below a few thousand.
inline constexpr std::size_t MAX_XREF_SECTIONS = 10000;
// Deepest nesting of arrays and dictionaries read in a section's
// dictionary. Past 500 levels the libraries stop nesting and read the rest
// each in their own way; real trailers nest a few levels.
inline constexpr std::size_t MAX_XREF_SECTION_NESTING = 100;

// Why the cross-reference chain of `bytes` must not be followed ("xref
// sections: a chain longer than 10000"); nullopt when it may. The chain
// is followed as poppler follows it (qpdf follows one at a cost about its
// length): from the startxref poppler reads (the last in the file's last
// 25 KB, its number's digits, so "12.0" is 12 and "+12" none), and in a
// file whose first object is a linearization dictionary also from the
// section after that object;
// /Prev from a table or a stream (any stream: poppler does not ask its
// /Type), /XRefStm counted but not followed on. Sections are read as
// poppler reads them: a table's entries as tokens (signs, comments, any
// white space, also the vertical tab qpdf takes for a space), the
// dictionaries as poppler parses them (a number ends where its digits
// end, a reference's number is an offset, a key that is not a name is
// passed over, a dictionary the file ends inside ends there). The chain
// ends, with no fault, at an offset that holds no section poppler reads
// (it then rebuilds the table by a scan of the whole file, linear in its
// size) and at a section read before (both libraries stop there). A
// section nested past MAX_XREF_SECTION_NESTING is refused: where the
// libraries' readings part, this one cannot follow them. Offsets are tried
// from the start of the file and, when the header comes later, from the
// header too. Sections of a real file never overlap; a chain whose
// sections together span more bytes than the file holds is refused too,
// so the time spent here stays linear in the file's size.
// Never throws but std::bad_alloc.
std::optional<std::string> pdf_xref_fault(std::string_view bytes);

// Where qpdf, which lists a page's images for OCR, would read other
// sections than poppler, which draws the pages: its page N would not be
// poppler's.
struct PdfXrefView {
  // Bytes to add after the file so that qpdf starts where poppler starts: a
  // startxref naming poppler's first section, or 0 where poppler rebuilds
  // the table by a scan of the file (qpdf then does too). Needed where qpdf
  // would read the file's own startxref otherwise or not find it (spelled
  // "12.0", "+12", after a comment or a NUL, more than 1024 bytes before
  // the end, or a linearized file's). Empty when qpdf reads it alike.
  std::string qpdf_tail;
};

// The view of `bytes` (see PdfXrefView); call it on a file that
// pdf_xref_fault passed. Never throws but std::bad_alloc.
PdfXrefView pdf_xref_view(std::string_view bytes);

}  // namespace zirn::readers
