#pragma once
// The Python class PythonMetadata.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern TypeCell python_metadata_cell;

// The class test: a new reference to `o` when it is a PythonMetadata, else
// the downcast TypeError naming PythonMetadata.
PyResult<Ref> extract_python_metadata(Borrowed o);

}  // namespace kestrum::py
