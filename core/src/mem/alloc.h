#pragma once
// The system's own memory blocks (shared text buffers, shared blocks, small
// byte strings) come from mimalloc through these calls. Nothing replaces
// malloc or the global operator new: memory that crosses into Arrow C++ or
// the interpreter keeps their allocators.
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

}  // namespace kestrum::mem
