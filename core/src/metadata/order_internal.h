#pragma once
// The reordering that the bulk builds of metadata entries and the metadata
// gate share.
#include <cstddef>
#include <span>
#include <vector>

#include "kestrum/metadata/entries.h"

namespace kestrum::metadata {

// Moves the entries into `order` (position i receives the entry at order[i])
// without a second array; `order` is used up.
void put_in_order(std::span<MetadataEntries::value_type> entries, std::vector<std::size_t>&& order);

}  // namespace kestrum::metadata
