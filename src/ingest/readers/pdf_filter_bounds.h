#pragma once
// How many filters a PDF stream asks for, read on the raw bytes before any
// PDF library opens the file. poppler wraps a stream in one decoder per
// entry of its /Filter array (or /F, also in an inline image) as it
// fetches the stream, and each of its reads and its delete pass down the
// whole chain by recursion: some 120,000 entries (a megabyte of "/AHx")
// overflow its 8 MB stack, at its open already when the array belongs to a
// cross-reference or object stream, and its work grows with the square of
// the chain before that.
//
// Stateless; safe on any number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

// Most filters one stream may ask for. Real streams name one to three.
inline constexpr std::size_t MAX_STREAM_FILTERS = 256;

// "stream filters: a chain longer than 256".
std::string filter_chain_message();

struct PdfFilterScan {
  // Why the file must not be opened ("stream filters: a chain longer than
  // 256"); nullopt when it may, as far as the raw bytes show.
  std::optional<std::string> fault;
  // The objects (number, generation) that a /Filter or /F names by
  // reference, each once in the order first met: what the raw bytes cannot
  // show. Their length is checked once the objects can be read
  // (PdfObjects::check_filters).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> references;
};

// Reads every /Filter and /F key of `bytes`, wherever it stands (names
// spelt with #xx escapes too), and counts the entries of the array that
// follows, as poppler parses one: strings, comments, nested arrays and
// dictionaries are one entry each, a reference "N G R" one. The keys are
// found without regard to what surrounds them, so no string or stream can
// hide one from the scan; the arrays are read once each, and a file whose
// arrays together run past a few times its size (arrays that overlap, made
// to) is refused too, so the time spent here stays linear in the file's
// size. Never throws but std::bad_alloc.
PdfFilterScan scan_pdf_filters(std::string_view bytes);

}  // namespace zirn::readers
