/*
 * Hands the view's pointer and length straight to the xxHash library.
 */
#include "kestrum/hash/xxh3.h"

#include <xxhash.h>

namespace kestrum::xxhash {

uint64_t xxh3_64(std::string_view bytes) noexcept {
  return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace kestrum::xxhash
