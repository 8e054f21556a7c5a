#pragma once
// The Python classes Table over one Iceberg table and IcebergOptions.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

TypeCell& iceberg_table_cell();
TypeCell& iceberg_options_cell();

}  // namespace kestrum::py
