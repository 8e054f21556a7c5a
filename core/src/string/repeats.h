#pragma once
// The one check for repeated names among the children of a nested type, the
// members of a union or the keys of an object: short lists compare pairwise,
// longer ones go through a hash set, so the cost stays linear in the count.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr std::size_t kPairwiseRepeatLimit = 16;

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
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = name_at(i);
    for (std::size_t at = hash(name) & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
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
