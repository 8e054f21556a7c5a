#pragma once
// The module's partition functions: the one text form of a partition value,
// and rows widened with (or narrowed of) the partition columns a location
// spells.
#include "kspy/glue/class_table.h"

namespace kestrum::py::storage {

extern const MemberRow kPartitionText;
extern const MemberRow kWithPartitions;
extern const MemberRow kWithoutPartitions;

}  // namespace kestrum::py::storage
