#pragma once
// The Python class PythonMetadata.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern TypeCell python_metadata_cell;

}  // namespace kestrum::py
