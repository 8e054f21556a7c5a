#pragma once
// The identifier-map sources of a registry: every valid record of every
// field's "FIX:idmap" document, in field order and document order, each
// with the field's tag. A document's records from its first faulty one on
// are left out, and the fault is logged once on kestrum::fix::idmap.
#include <cstdint>
#include <vector>

#include "kestrum/fix/properties.h"

namespace kestrum::fix {

class FixRegistry;

struct IdMapSource {
  int32_t tag = 0;
  IdMapRecord record;
};

std::vector<IdMapSource> idmap_sources(const FixRegistry& registry);

}  // namespace kestrum::fix
