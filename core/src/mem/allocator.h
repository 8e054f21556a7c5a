#pragma once
// Allocator<T>: a standard allocator over the system's own blocks (mem::alloc
// and mem::release), for containers whose storage never leaves the system,
// such as the scratch arrays of one conversion. A container handed to Arrow
// C++, the interpreter or a caller keeps std::allocator.
#include <cstddef>
#include <new>

#include "kestrum/mem/alloc.h"

namespace kestrum::mem {

template <class T>
struct Allocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "mem::alloc aligns blocks for scalar types only");
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { release(p); }

  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace kestrum::mem
