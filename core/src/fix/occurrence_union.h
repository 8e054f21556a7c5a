#pragma once
// One column for a group member whose occurrences were read with different
// shapes: a nested group one occurrence states with members another lacks,
// or a member stated once here and several times there. The column takes
// the union, and each occurrence's value is carried into it.
#include <cstdint>
#include <optional>

#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// The field both shapes fit: nested groups united member by member (by
// name, in the order met), a value and a list of such values as the list.
// Nothing when the two cannot share a column.
std::optional<Field> unite_member_fields(const Field& first, const Field& second, uint32_t depth = 0);

// `value`, read under `from`, as a value of `to` (a field `unite_member_fields`
// answered for `from`, or any wider struct or group): members are matched
// by name, those `from` lacks are null, a single value a list of one.
Scalar carry_into_united(Scalar value, const Field& from, const Field& to, uint32_t depth = 0);

}  // namespace kestrum::fix
