#pragma once
// The structural form of data types and fields: a tree of Scalars whose
// inner nodes are maps keyed by text, in a fixed key order. The JSON, TOML
// and YAML writers of data types and fields write this tree as it stands,
// and the Python dict form of both is this tree, so key names, key order and
// value kinds are the on-disk form.
//
// Leaves are string, boolean, u8, i8, u32 and i32 scalars and serie runs of
// nodes; no node holds a null (a parameter that does not apply is left out).
// Pure functions; the trees share nothing mutable with their arguments.
#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::value {

// {"type": …, then the kind's parameters}.
Scalar datatype_value_tree(const DataType& dtype);
// {"name", "dtype", "nullable", ["dictionary_id"], ["dictionary_is_ordered"],
// "metadata"}.
Scalar field_value_tree(const Field& field);

}  // namespace kestrum::value
