#pragma once
// A vector whose new elements are default-initialised: left unset for
// trivial types instead of zeroed. A build sizes its big arrays (postings,
// forward index) up front and fills every element from several threads;
// zeroing them first would touch every page from one thread beforehand.
// Large arrays ask for huge pages: a build maps gigabytes of fresh memory,
// and a fault per 2 MB costs far less than one per 4 KB (several times so
// under a hypervisor).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zirn::engine {

// Asks the kernel to back the 2 MB pages inside [data, data + bytes) with
// huge pages when they are first touched; a hint only (ignored where
// transparent huge pages are off). Small ranges are left alone.
inline void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  if (bytes < 2 * HUGE_PAGE) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// std::allocator whose large blocks ask for huge pages.
template <typename T>
struct HugePageAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = HugePageAllocator<U>;
  };
  HugePageAllocator() noexcept = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    T* data = std::allocator<T>::allocate(count);
    advise_huge_pages(data, count * sizeof(T));
    return data;
  }
};

template <typename T>
struct DefaultInitAllocator : HugePageAllocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* ptr) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(ptr)) U;
  }
  template <typename U, typename... Args>
  void construct(U* ptr, Args&&... args) {
    std::construct_at(ptr, std::forward<Args>(args)...);
  }
};

// REQUIRES of readers: every element was written before it is read (resize
// leaves trivial elements unset).
template <typename T>
using BuildVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace zirn::engine
