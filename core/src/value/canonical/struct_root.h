#pragma once
// Struct roots: a Field whose data type is a struct, whose children are the
// columns of a table, a record batch or an input row. Every layer that takes
// a field as a schema checks it here, so a wrong root is refused everywhere
// with the same InvalidRecord error at "$".
//
// Pure functions: they keep no state and may run on any thread.
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::value {

// The field's parameters are validated first (their error unchanged); then a
// struct passes whatever its nullability, and any other kind fails with
// "expected a struct root, got field {name} of {type}", the name quoted.
Status struct_root_fields(const Field& root);
// A nullable field fails first with "expected a non-null struct root, got
// nullable field {name}" (quoted); then the kind as above. Parameters are not walked.
Status expect_non_null_struct_root(const Field& root);
// One row restated in the exact form the root stores: the root check, then
// validation, then canonicalization.
Result<scalar::Scalar> struct_root_values(const Field& root, scalar::Scalar row);

}  // namespace kestrum::value
