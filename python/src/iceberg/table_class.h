#pragma once
// The Python class Table over one Iceberg table.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

TypeCell& iceberg_table_cell();

}  // namespace kestrum::py
