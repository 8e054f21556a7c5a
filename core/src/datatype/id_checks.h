#pragma once
// Checks over lists of 64-bit ids that the type checks keep sorted.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrum::datatype {

// Whether two neighbouring ids of the list are equal (in a sorted list:
// whether some id repeats).
constexpr bool has_adjacent_equal(std::span<const uint64_t> ids) noexcept {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i - 1] == ids[i]) return true;
  }
  return false;
}

}  // namespace kestrum::datatype
