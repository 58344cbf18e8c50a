#pragma once
// Bounds every reader keeps on hostile files: how deeply a file may nest
// the structures a reader follows, and how far a file may expand while it
// is read. Reaching either ends the read with an error tag that names the
// cause ("docx_error: nesting deeper than 1000 levels"); the caller goes on
// with its next file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ingest/readers/file_input.h"

namespace zirn::readers {

// Deepest nesting of elements, groups, objects or parts a reader follows.
// Real documents stay below a few dozen levels; past this a file is made
// to exhaust the stack or the memory of whatever walks it.
inline constexpr std::size_t MAX_NESTING_DEPTH = 1000;

inline std::string nesting_too_deep_message(std::size_t limit = MAX_NESTING_DEPTH) {
  return "nesting deeper than " + std::to_string(limit) + " levels";
}

// Bytes a reader may inflate or produce from one file, as a multiple of the
// file's own size. Office packages, e-books and text archives inflate 3 to
// 20 times; a file that grows past 100 times is built to (a zip bomb, a
// spine or a sheet naming one large item over and over, a deflate stream of
// zeros in a PDF). Small files may always expand to EXPANSION_FLOOR_BYTES.
inline constexpr std::uint64_t MAX_EXPANSION_RATIO = 100;
inline constexpr std::uint64_t EXPANSION_FLOOR_BYTES = 16u << 20;

// The bytes a file of `file_bytes` may expand to.
inline std::uint64_t expansion_allowance(std::uint64_t file_bytes, std::uint64_t ratio = MAX_EXPANSION_RATIO,
                                         std::uint64_t floor_bytes = EXPANSION_FLOOR_BYTES) {
  const std::uint64_t scaled = file_bytes > UINT64_MAX / ratio ? UINT64_MAX : file_bytes * ratio;
  return std::max(scaled, floor_bytes);
}

inline std::string expansion_message(std::uint64_t file_bytes, std::uint64_t ratio = MAX_EXPANSION_RATIO,
                                     std::uint64_t floor_bytes = EXPANSION_FLOOR_BYTES) {
  return "expands past " + std::to_string(expansion_allowance(file_bytes, ratio, floor_bytes)) +
         " bytes, the bound for a file of " + std::to_string(file_bytes) + " bytes";
}

// The most text a reader may make of one file, and what to say past it.
struct TextBound {
  std::uint64_t bytes = 0;
  std::string message;  // follows the reader's error tag
};

// The lower of the reader's text limit and an expansion bound of
// `allowance` bytes (`expansion_why` names it), with the message of
// whichever binds.
inline TextBound text_bound(const ReaderLimits& limits, std::uint64_t allowance, const std::string& expansion_why) {
  if (allowance < limits.max_text_bytes) return {allowance, "text " + expansion_why};
  return {limits.max_text_bytes, text_too_large_message(limits)};
}

// The same with the expansion bound of a file of `file_bytes`.
inline TextBound text_bound(const ReaderLimits& limits, std::uint64_t file_bytes) {
  return text_bound(limits, expansion_allowance(file_bytes), expansion_message(file_bytes));
}

// Counts the text a reader makes of one file against its TextBound, piece
// by piece as it is made, so that no piece is built past the bound.
class TextMeter {
 public:
  explicit TextMeter(TextBound bound) : bound_(std::move(bound)) {}
  // Adds `bytes`; false once the total has passed the bound.
  [[nodiscard]] bool charge(std::uint64_t bytes) {
    used_ += bytes;
    return used_ <= bound_.bytes;
  }
  std::uint64_t room() const { return used_ >= bound_.bytes ? 0 : bound_.bytes - used_; }
  const std::string& message() const { return bound_.message; }

 private:
  TextBound bound_;
  std::uint64_t used_ = 0;
};

}  // namespace zirn::readers
