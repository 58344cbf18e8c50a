#pragma once
// qpdf opened over a PDF as poppler reads it. The measure reads the file
// with qpdf and poppler draws its pages: where the two would take their
// cross-reference sections from different places, the measure would weigh
// objects poppler never draws and miss the ones it does.

#include <string>
#include <string_view>

class QPDF;

namespace zirn::readers {

// Has `pdf` (new) process `bytes` so that it starts from the section
// poppler starts from (see PdfXrefView); `storage` keeps the bytes it was
// given when they are not `bytes` itself. Returns those bytes: the file's
// offsets are theirs too, and they must outlive `pdf`. Throws
// PdfMeasureFault for a file whose tables the two libraries read apart
// beyond mending (an object a table frees and its /XRefStm lists), and
// what qpdf throws on a file it cannot open.
std::string_view open_as_poppler_reads(QPDF& pdf, std::string_view bytes, std::string& storage);

}  // namespace zirn::readers
