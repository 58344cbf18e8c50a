#pragma once
// Guesses the delimiter of delimited text from a sample. Stateless; safe on
// any number of threads; linear-time scans plus sorted lookups (no pattern
// engine), so a hostile sample cannot make it backtrack.

#include <optional>
#include <string_view>

namespace zirn::readers {

// The delimiter the sample suggests, or nullopt when it cannot decide.
// First, quoted fields: a quote character enclosing text and standing next
// to the same delimiter on the open side and the close side (or at a line
// end) votes for that delimiter, the most voted wins. Without quoted fields,
// per-line character counts: an ASCII character that occurs equally often
// on (nearly) every line of each 10-line chunk wins; ties prefer ",", tab,
// ";", " " and ":" in that order, then the most frequent.
std::optional<char32_t> sniff_delimiter(std::u32string_view sample);

}  // namespace zirn::readers
