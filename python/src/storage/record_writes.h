#pragma once
// The record write members of IOBase, registered into its class table.
#include <span>

#include "kspy/glue/class_table.h"

namespace kestrum::py::storage {

std::span<const MemberRow> record_write_members();

}  // namespace kestrum::py::storage
