#pragma once
// A value per document, for the few hundred documents one query looks at:
// open addressing in one array, no allocation per entry.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/generation.h"

namespace zirn::engine {

template <typename T>
class DocTable {
 public:
  // The entry of `doc` and whether it was just made (its value then T{}).
  // Valid until the next call.
  std::pair<T*, bool> find_or_add(DocIndex doc) {
    // At most half full.
    if (2 * (size_ + 1) > slots_.size()) grow();
    auto& entry = slots_[slot_of(doc)];
    if (entry.first == doc) return {&entry.second, false};
    entry = {doc, T{}};
    ++size_;
    return {&entry.second, true};
  }
  // Null when `doc` has no entry.
  const T* find(DocIndex doc) const {
    if (slots_.empty()) return nullptr;
    const auto& entry = slots_[slot_of(doc)];
    return entry.first == doc ? &entry.second : nullptr;
  }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr DocIndex NONE = ~DocIndex{0};
  static constexpr std::size_t FIRST_SLOTS = 1024;

  std::size_t slot_of(DocIndex doc) const {
    // Fibonacci hashing: neighbouring documents spread over the table.
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>((doc * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[at].first != NONE && slots_[at].first != doc) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    std::vector<std::pair<DocIndex, T>> old(std::max(FIRST_SLOTS, slots_.size() * 2), {NONE, T{}});
    old.swap(slots_);
    for (const auto& entry : old)
      if (entry.first != NONE) slots_[slot_of(entry.first)] = entry;
  }

  std::vector<std::pair<DocIndex, T>> slots_;
  std::size_t size_ = 0;
};

}  // namespace zirn::engine
