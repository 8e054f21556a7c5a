#include "kestrum/mem/alloc.h"

#include <mimalloc.h>

namespace kestrum::mem {

void* alloc(std::size_t size) {
  void* p = mi_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* block) noexcept { mi_free(block); }

}  // namespace kestrum::mem
