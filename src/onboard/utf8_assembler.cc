#include "onboard/utf8_assembler.h"

#include "common/text.h"

namespace zirn {
namespace {

// Bytes a character starting with `lead` takes; 0 when `lead` can't start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t incomplete_utf8_tail(std::string_view text) {
  // A character is at most 4 bytes, so its lead is among the last 3 bytes.
  const std::size_t lookback = text.size() < 3 ? text.size() : 3;
  for (std::size_t back = 1; back <= lookback; ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if (is_continuation(byte)) continue;
    const std::size_t needed = sequence_length(byte);
    return needed > back ? back : 0;
  }
  return 0;
}

std::string Utf8Assembler::push(std::string_view bytes) {
  pending_.append(bytes);
  const std::size_t keep = incomplete_utf8_tail(pending_);
  const std::string_view ready = std::string_view(pending_).substr(0, pending_.size() - keep);
  std::string out = repair_utf8(ready);
  pending_.erase(0, ready.size());
  return out;
}

std::string Utf8Assembler::finish() {
  std::string out = repair_utf8(pending_);
  pending_.clear();
  return out;
}

}  // namespace zirn
