#pragma once
// The Python class Scalar: one immutable native value. Other bindings hand
// single values to Python through new_scalar_object and read them back with
// held_scalar.
#include <cstddef>
#include <utility>
#include <vector>

#include "kestrum/scalar/scalar.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

extern TypeCell scalar_cell;
extern TypeCell scalar_iterator_cell;
extern TypeCell scalar_entry_iterator_cell;

// A new Scalar object holding `value`.
PyResult<Ref> new_scalar_object(Scalar value);
// The value of a Scalar object (the class or a subclass), else null.
const Scalar* held_scalar(Borrowed o);
// Argument `i` of `c` as a Scalar object (the class or a subclass); anything
// else is the conversion TypeError naming "Scalar" and the argument.
PyResult<const Scalar*> scalar_argument(const Call& c, std::size_t i);
// A new ScalarIterator yielding each value as a new Scalar object.
PyResult<Ref> new_scalar_iterator_object(std::vector<Scalar> values);
// A new ScalarEntryIterator yielding each entry as a (key, value) tuple of
// new Scalar objects.
PyResult<Ref> new_scalar_entry_iterator_object(std::vector<std::pair<Scalar, Scalar>> entries);

}  // namespace kestrum::py
