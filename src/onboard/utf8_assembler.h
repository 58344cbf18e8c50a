#pragma once
// Joins token pieces into text that is never cut inside a UTF-8 character.
//
// A model's tokens may carry single bytes of a multi-byte character; pieces
// handed to a consumer must each be valid UTF-8 on their own. push() keeps
// back the unfinished tail of a character until its last byte arrives;
// bytes that can never form a character become U+FFFD.
// Not thread-safe: one assembler per generation.

#include <string>
#include <string_view>

namespace zirn {

class Utf8Assembler {
 public:
  // The complete characters available after adding `bytes` (may be empty).
  std::string push(std::string_view bytes);
  // Whatever is still held back, repaired (an unfinished character becomes
  // U+FFFD). The assembler is empty afterwards.
  std::string finish();

 private:
  std::string pending_;
};

// Length of the unfinished character at the end of `text`: 0 when `text`
// ends on a character boundary (or with bytes that can't start one).
std::size_t incomplete_utf8_tail(std::string_view text);

}  // namespace zirn
