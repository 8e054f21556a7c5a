#pragma once
// Union data types and union arrays: the validation of a member list, and
// the member rows that a selection of union rows reaches.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/budget/selection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"

namespace kestrum::budget {

// Validates the members of a union data type in order: a negative type id,
// a repeated type id, a repeated field name (exact bytes); with
// `check_fields`, each member's field parameters too. InvalidDataType of kind
// "Union" (a field check's own error unchanged). An empty list is valid.
Status union_datatype(std::span<const datatype::UnionMember> members, bool check_fields);

// Appends to `out` the member-child rows of the selected rows of `array` (a
// sparse or dense Arrow union of `union_length` rows) whose type id is
// `type_id`: the row itself when sparse, its offset when dense.
[[nodiscard]] ArrowStatus collect_member_rows(const arrow::Array& array, const Selection& selection,
                                              uint64_t union_length, int8_t type_id, std::vector<uint32_t>& out);

}  // namespace kestrum::budget
