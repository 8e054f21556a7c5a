#pragma once
// Short pieces are most of what the hashing code gathers: copied with two
// overlapping moves of a fixed width instead of a call, reading and writing
// only inside both.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrum::xxhash {

[[gnu::always_inline]] inline void copy_short_bytes(char* to, std::string_view from) noexcept {
  const std::size_t n = from.size();
  const char* p = from.data();
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = p[i];
  } else {
    std::memcpy(to, p, n);
  }
}

}  // namespace kestrum::xxhash
