#pragma once
// LEB128 coding of unsigned integers: 7 bits a byte, low bits first, high
// bit set on every byte but the last. Term ids are numbered by falling
// document frequency, so most tokens of a text take one or two bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zirn::engine {

template <typename Out>
inline void put_varint(Out& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<typename Out::value_type>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<typename Out::value_type>(value));
}

// Reads one value at `pos` and advances it. REQUIRES: a complete value
// starts at pos (the coder above wrote it).
inline std::uint32_t get_varint(const std::uint8_t* data, std::size_t& pos) {
  std::uint32_t value = 0;
  int shift = 0;
  while (true) {
    std::uint8_t byte = data[pos++];
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
    shift += 7;
  }
}

}  // namespace zirn::engine
