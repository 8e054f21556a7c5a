#pragma once
// The system's own memory blocks (shared text buffers, scratch vectors) come
// from mimalloc through these calls. Nothing replaces malloc or the global
// operator new: memory that crosses into Arrow C++ or the interpreter keeps
// their allocators.
#include <cstddef>
#include <new>

namespace kestrum::mem {

// Returns a block of at least `size` bytes aligned for any scalar type.
// Throws std::bad_alloc when memory is exhausted.
void* alloc(std::size_t size);
// Releases a block from alloc; null is accepted.
void release(void* block) noexcept;
// Whether the blocks come from mimalloc (else from the C allocator).
bool uses_mimalloc() noexcept;

// Standard allocator over alloc/release, for containers of the system's own.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { release(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
};

}  // namespace kestrum::mem
