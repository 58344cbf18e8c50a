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
#include <optional>
#include <string>
#include <string_view>

namespace zirn::readers {

// Most sections one chain may hold. A file updated incrementally adds one
// or two per save; real files stay below a few thousand.
inline constexpr std::size_t MAX_XREF_SECTIONS = 10000;

// Why the cross-reference chain of `bytes` must not be followed ("xref
// sections: a chain longer than 10000", "xref sections: a loop of links");
// nullopt when it may. The chain is followed from the last startxref as
// the libraries follow it: /Prev from a table or a stream (any stream:
// poppler does not ask its /Type), /XRefStm counted but not followed on;
// the dictionaries are read as poppler reads them (a reference's number
// is an offset, a key that is not a name is passed over). It ends, with
// no fault, at an offset that holds no section: the libraries then
// rebuild the table by a scan of the whole file, linear in its size.
// Offsets are tried from the start of the file and, when the header comes
// later, from the header too. Sections of a real file never overlap; a
// chain whose sections together span more bytes than the file holds is
// refused too, so the time spent here stays linear in the file's size.
// Never throws but std::bad_alloc.
std::optional<std::string> pdf_xref_fault(std::string_view bytes);

}  // namespace zirn::readers
