#pragma once
// Non-negative whole numbers of any size, only as far as YAML integers in
// other bases need them: multiply-add and decimal text.

#include <cstdint>
#include <string>
#include <vector>

namespace zirn::readers {

class BigDecimal {
 public:
  // this = this * factor + addend.
  void multiply_add(std::uint32_t factor, std::uint32_t addend);
  // this = this + other.
  void add(const BigDecimal& other);
  // this = this * factor.
  void multiply(std::uint32_t factor) { multiply_add(factor, 0); }
  bool is_zero() const { return limbs_.empty(); }
  std::string to_string() const;

 private:
  static constexpr std::uint32_t BASE = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;  // little-endian, base 10^9, no leading zero limbs
};

}  // namespace zirn::readers
