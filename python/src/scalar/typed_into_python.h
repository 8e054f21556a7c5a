#pragma once
// A Scalar as a plain Python object under the Field it was read with: the
// field decides how nested values come out (records by declared child,
// sequences of records by position, unions as their chosen member's
// payload, dictionaries by their value type, maps by their entries). Where
// the field adds nothing, or the value is null, the answer is that of
// scalar_into_python.
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

PyResult<Ref> typed_scalar_into_python(const Scalar& value, const Field& field);

}  // namespace kestrum::py
