#pragma once
// Data types written straight into an Arrow C data interface schema, without
// building Arrow's own type first.
//
// Only the kinds whose Arrow form is the plain Arrow type of the same name are
// written here: null, boolean, the integers and floats, dates, times,
// timestamps, durations, intervals, decimals, the four binary and three UTF-8
// layouts, fixed binary, the serie kinds and structs, with children that carry
// no metadata and names without a NUL byte. Any other tree is left to the
// projection (which adds extension entries, crossing forms and the refusals),
// and the node written here is exactly what exporting that projection gives.
//
// Every node of the schema lives in one block, freed when the last node is
// released; a consumer may move any child out and release it on its own.
//
// Thread-safety: pure.
#include <string_view>

#include "kestrum/datatype/datatype.h"

struct ArrowSchema;

namespace kestrum::datatype {

// Writes the schema of a field `name` of `dtype` into `out` and answers true,
// or answers false, writing nothing, when the tree holds a node this writer
// leaves to the projection. `out` is owned by the caller on true.
bool export_plain_c_schema(const DataType& dtype, std::string_view name, bool nullable, ArrowSchema* out);

}  // namespace kestrum::datatype
