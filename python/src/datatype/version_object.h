#pragma once
// The native value of a Python Version object, for the conversions that take
// one (the value conversion reads it as a version scalar).
#include "kestrum/scalar/scalar.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// Whether `o` is a Version object.
bool is_version(Borrowed o);
// The three parts of a Version object; `o` must pass is_version.
scalar::Version version_of(Borrowed o);
// A new Version object holding `v`.
PyResult<Ref> version_object_from_value(scalar::Version v);

}  // namespace kestrum::py
