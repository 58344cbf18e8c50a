#pragma once
// A vector of counts that generations share page by page: copying one copies
// a pointer per page, and a change copies only the pages it touches (each
// at most once per copy). Sized by term id, so a change to the index costs
// what it touches, not the vocabulary.
//
// Thread-safety: a published copy is read-only and may be read from any
// thread. Changes are made only to a copy no other thread can see yet: a
// page is written in place only while that copy is its sole owner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zirn::engine {

class PagedCounts {
 public:
  static constexpr std::size_t PAGE_SIZE = 4096;

  PagedCounts() = default;
  explicit PagedCounts(const std::vector<std::uint32_t>& values) {
    for (std::size_t begin = 0; begin < values.size(); begin += PAGE_SIZE) {
      auto page = std::make_shared<Page>();
      const std::size_t end = std::min(values.size(), begin + PAGE_SIZE);
      std::copy(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end),
                page->begin());
      pages_.push_back(std::move(page));
    }
    size_ = values.size();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t operator[](std::size_t index) const { return (*pages_[index / PAGE_SIZE])[index % PAGE_SIZE]; }

  // The count at `index`, writable. REQUIRES: index < size().
  std::uint32_t& at_mutable(std::size_t index) {
    std::shared_ptr<Page>& page = pages_[index / PAGE_SIZE];
    if (page.use_count() > 1) page = std::make_shared<Page>(*page);
    return (*page)[index % PAGE_SIZE];
  }

  void push_back(std::uint32_t value) {
    if (size_ % PAGE_SIZE == 0) pages_.push_back(std::make_shared<Page>());
    at_mutable(size_++) = value;
  }

  // The smallest count, 0 when empty.
  std::uint32_t min() const {
    std::uint32_t least = UINT32_MAX;
    for (std::size_t index = 0; index < size_; ++index) least = std::min(least, (*this)[index]);
    return size_ == 0 ? 0 : least;
  }

  std::size_t memory_bytes() const { return pages_.size() * sizeof(Page); }

 private:
  using Page = std::array<std::uint32_t, PAGE_SIZE>;
  std::vector<std::shared_ptr<Page>> pages_;
  std::size_t size_ = 0;
};

}  // namespace zirn::engine
