#pragma once
// Python rows written straight into the Arrow buffers of a field's column.
//
// One appender per field of the tree is chosen once, from the field and the
// builder of its projected Arrow type; every row is then appended from the
// Python objects themselves, with no value objects in between. The path
// takes only values that the general one (each row made a Scalar, then put
// through the field's gate) would store unchanged: built-in objects of the
// exact type a leaf holds, in range, and None under a nullable field. On any
// other value it answers nothing and has changed nothing: the caller then
// takes the general path, which gives the column or the refusal. It runs no
// Python code, so answering nothing has no effect to undo.
#include <optional>

#include "kestrum/field/field.h"
#include "kestrum/serie/serie.h"
#include "kspy/glue/ref.h"

namespace kestrum::py {

// The column of `field` holding the items of `rows`, an exact list or tuple,
// or nothing (and no Python error set) when the direct path does not take
// them.
std::optional<Serie> column_of_plain_rows(const Field& field, Borrowed rows);

}  // namespace kestrum::py
