#pragma once
// A vector whose new elements are default-initialised: left unset for
// trivial types instead of zeroed. A build sizes its big arrays (postings,
// forward index) up front and fills every element from several threads;
// zeroing them first would touch every page from one thread beforehand.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zirn::engine {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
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
