#pragma once
// The reordering that the bulk builds of metadata entries and the metadata
// gate share.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kestrum/mem/allocator.h"
#include "kestrum/metadata/entries.h"

namespace kestrum::metadata {

// Positions of entries; only the reordering itself reads them.
using EntryOrder = std::vector<std::size_t, mem::Allocator<std::size_t>>;

// The stable key order of `entries` (empty when they are already in strictly
// ascending key order) and the smallest position of an entry whose key an
// earlier entry holds (the entries' size when no key comes twice).
struct KeyOrder {
  EntryOrder order;
  std::size_t first_repeat;
};
KeyOrder key_order(std::span<const MetadataEntries::value_type> entries);

// Moves the entries into `order` (position i receives the entry at order[i]).
void put_in_order(std::span<MetadataEntries::value_type> entries, const EntryOrder& order);

}  // namespace kestrum::metadata
