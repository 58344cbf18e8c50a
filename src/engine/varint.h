#pragma once
// LEB128 coding of unsigned integers: 7 bits a byte, low bits first, high
// bit set on every byte but the last. Term ids are numbered by falling
// document frequency, so most tokens of a text take one or two bytes.

#include <cstddef>
#include <cstdint>
#include <span>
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

// Appends every value of `values`, coded as above, straight into the
// output's tail: sized for the longest coding first, cut to what was
// written after (the build's hot loop; one size check per byte costs more
// than the coding, and an insert through BuildVector's allocator copies
// byte by byte).
template <typename Bytes>
inline void put_varints(Bytes& out, std::span<const std::uint32_t> values) {
  const std::size_t start = out.size();
  out.resize(start + values.size() * 5);
  auto* const base = reinterpret_cast<std::uint8_t*>(out.data());
  std::uint8_t* next = base + start;
  for (std::uint32_t value : values) {
    while (value >= 0x80) {
      *next++ = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    *next++ = static_cast<std::uint8_t>(value);
  }
  out.resize(static_cast<std::size_t>(next - base));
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
