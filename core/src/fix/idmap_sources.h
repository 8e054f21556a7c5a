#pragma once
// The identifier-map sources of a registry: every valid record of every
// field's "FIX:idmap" document, in field order and document order, each
// with the field's tag. A document's records from its first faulty one on
// are left out, and the fault is logged on kestrum::fix::idmap. The
// registry collects them once and keeps them until a field changes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrum/fix/properties.h"

namespace kestrum::fix {

class FixMsg;
class FixRegistry;

struct IdMapSource {
  int32_t tag = 0;
  IdMapRecord record;
};

const std::vector<IdMapSource>& idmap_sources(const FixRegistry& registry);

// Replaces the message's accountids, userids and altids with what its content
// states under its registry's sources, and appends the contradictions found
// to its anomalies; answers how many it appended. Settling calls it.
std::size_t rebuild_message_idmaps(FixMsg& message);

}  // namespace kestrum::fix
