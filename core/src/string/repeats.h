#pragma once
// The one check for repeated names among the children of a nested type, the
// members of a union or the keys of an object: short lists compare pairwise,
// longer ones go through a hash set, so the cost stays linear in the count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr std::size_t kPairwiseRepeatLimit = 16;

// The hash of a name in the set below: eight bytes at a time, the last few
// gathered into one word, each step multiplied and folded down so the low
// bits (the slot) depend on every byte. Cheaper than a general byte hash for
// the short names children carry.
inline std::size_t repeat_slot_hash(std::string_view name) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  for (; i < name.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(name[i]);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// The position of the first entry whose name equals an earlier entry's name;
// `name_at(i)` gives the name of entry i as a string view.
template <class NameAt>
std::optional<std::size_t> first_repeated_name(std::size_t count, NameAt&& name_at) {
  if (count <= kPairwiseRepeatLimit) {
    for (std::size_t i = 1; i < count; ++i) {
      const std::string_view name = name_at(i);
      for (std::size_t j = 0; j < i; ++j) {
        if (name_at(j) == name) return i;
      }
    }
    return std::nullopt;
  }
  // An open-addressing set of entry positions (plus one; zero is empty),
  // at most half full: one allocation, whatever the count.
  std::size_t capacity = 1;
  while (capacity < 2 * count) capacity <<= 1;
  std::vector<std::size_t> slots(capacity, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = name_at(i);
    for (std::size_t at = repeat_slot_hash(name) & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
      if (slots[at] == 0) {
        slots[at] = i + 1;
        break;
      }
      if (name_at(slots[at] - 1) == name) return i;
    }
  }
  return std::nullopt;
}

}  // namespace kestrum
