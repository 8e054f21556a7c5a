#pragma once
// The members of an Arrow union array as columns of their own: each member's
// child array with a validity that keeps exactly the rows the union selects
// for that member (and that are valid in the child itself), the child's
// buffers shared.
#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/budget/budget.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::arrow_bridge {

using MemberColumn = std::pair<Field, std::shared_ptr<arrow::Array>>;

// `array` is a sparse or dense union array; `members` are its members in
// child order. Each member's bitmap
// (ceil(n / 8) bytes for a child of n rows) is charged to `budget`, shared by
// every member of the conversion, before it is built. A dense union's rows
// whose offsets fall outside their member's child are passed over; a row the
// union's own validity (when it has one) marks absent is absent in every
// member.
ArrowResult<std::vector<MemberColumn>> expand_union_members(std::span<const datatype::UnionMember> members,
                                                            const arrow::Array& array,
                                                            budget::SizeBudget& budget);

}  // namespace kestrum::arrow_bridge
