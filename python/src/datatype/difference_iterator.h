#pragma once
// The Python class DifferenceIterator: owns a schema difference walk and hands
// its lines to Python one at a time, computing each only when it is asked for.
#include "kestrum/field/difference.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

extern TypeCell difference_iterator_cell;

// A new DifferenceIterator that owns `walk`; the walk's `return_equal` flag
// decides whether an equal pair yields the equal marker once.
PyResult<Ref> new_difference_iterator(field::DifferenceWalk walk);

}  // namespace kestrum::py
