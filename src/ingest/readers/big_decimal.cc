/*
 * Holds a non-negative integer as base-10^9 limbs, least significant first, for building a value
 * step by step and printing it in decimal; both updates drop leading zero limbs, so zero is the
 * empty vector.
 */
#include "ingest/readers/big_decimal.h"

#include <algorithm>
#include <cstdio>

namespace zirn::readers {

// A limb below 10^9 times a 32-bit factor plus carry stays below 2^64. For example, {999999999}
// with factor 10 and addend 5 gives {999999995, 9}.
void BigDecimal::multiply_add(std::uint32_t factor, std::uint32_t addend) {
  std::uint64_t carry = addend;
  for (std::uint32_t& limb : limbs_) {
    const std::uint64_t value = std::uint64_t{limb} * factor + carry;
    limb = static_cast<std::uint32_t>(value % BASE);
    carry = value / BASE;
  }
  while (carry != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
    carry /= BASE;
  }
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

void BigDecimal::add(const BigDecimal& other) {
  limbs_.resize(std::max(limbs_.size(), other.limbs_.size()), 0);
  std::uint64_t carry = 0;
  for (std::size_t index = 0; index < limbs_.size(); ++index) {
    const std::uint64_t value =
        std::uint64_t{limbs_[index]} + (index < other.limbs_.size() ? other.limbs_[index] : 0) + carry;
    limbs_[index] = static_cast<std::uint32_t>(value % BASE);
    carry = value / BASE;
  }
  if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

std::string BigDecimal::to_string() const {
  if (limbs_.empty()) return "0";
  std::string out = std::to_string(limbs_.back());
  char buffer[16];
  for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
    // Every limb below the top is padded to nine digits, so {5, 1} prints 1000000005.
    std::snprintf(buffer, sizeof buffer, "%09u", *it);
    out.append(buffer);
  }
  return out;
}

}  // namespace zirn::readers
