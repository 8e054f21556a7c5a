#pragma once
// The reordering that the bulk builds of metadata entries and the metadata
// gate share.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kestrum/metadata/entries.h"

namespace kestrum::metadata {

// The stable key order of `entries` (empty when they are already in strictly
// ascending key order) and the smallest position of an entry whose key an
// earlier entry holds (the entries' size when no key comes twice).
struct KeyOrder {
  std::vector<std::size_t> order;
  std::size_t first_repeat;
};
KeyOrder key_order(std::span<const MetadataEntries::value_type> entries);

// Moves the entries into `order` (position i receives the entry at order[i])
// without a second array; `order` is used up.
void put_in_order(std::span<MetadataEntries::value_type> entries, std::vector<std::size_t>&& order);

}  // namespace kestrum::metadata
