#include "kestrum/mem/alloc.h"

#include <dlfcn.h>

#include <cstdlib>

namespace kestrum::mem {
namespace {

// The distribution's mimalloc is built to replace malloc and operator new for
// everything that links it. Linking it would move every allocation of the
// extension (and of libstdc++ code resolved through it) onto mimalloc while
// Arrow C++ and the interpreter free with their own allocators. So it is
// opened privately and only its mi_malloc and mi_free are called; without it
// the C allocator serves.
struct Allocator {
  void* (*allocate)(std::size_t);
  void (*release)(void*);
};

Allocator open_allocator() noexcept {
  void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib != nullptr) {
    auto a = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_malloc"));
    auto r = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
    if (a != nullptr && r != nullptr) return {a, r};
  }
  return {&std::malloc, &std::free};
}

const Allocator& allocator() noexcept {
  static const Allocator instance = open_allocator();
  return instance;
}

}  // namespace

void* alloc(std::size_t size) {
  void* p = allocator().allocate(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* block) noexcept {
  if (block != nullptr) allocator().release(block);
}

bool uses_mimalloc() noexcept { return allocator().allocate != &std::malloc; }

}  // namespace kestrum::mem
