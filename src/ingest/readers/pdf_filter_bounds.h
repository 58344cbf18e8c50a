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

namespace zirn::readers {

// Most filters one stream may ask for. Real streams name one to three.
inline constexpr std::size_t MAX_STREAM_FILTERS = 256;

// "stream filters: a chain longer than 256".
std::string filter_chain_message();

// Why `bytes` must not be opened ("stream filters: a chain longer than
// 256"); nullopt when it may, as far as the raw bytes show. Reads every
// /Filter and /F key of `bytes`, wherever it stands (names spelt with #xx
// escapes too), and counts the entries of the array that follows, as
// poppler parses one: strings, comments, nested arrays and dictionaries are
// one entry each, a reference "N G R" one. The keys are found without
// regard to what surrounds them, so no string or stream can hide one from
// the scan; the arrays are read once each, and a file whose arrays
// together run past a few times its size (arrays that overlap, made to) is
// refused too, so the time spent here stays linear in the file's size.
// Arrays named by reference, and those of inline images in compressed
// content, are not seen: poppler reads them all the same. Never throws but
// std::bad_alloc.
std::optional<std::string> pdf_filter_fault(std::string_view bytes);

}  // namespace zirn::readers
