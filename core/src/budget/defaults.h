#pragma once
// What the size charges need to know about default values, answered from the
// data type alone, without building any value:
//
//   default_is_null       whether a data type's canonical default is a
//                         logical null (a null type, or a dictionary, run-end
//                         or union whose inner default is one);
//   union_physical_branch the member that holds the rows no value chose: the
//                         default's member, else the first member whose type
//                         holds one fully expanded row within a fresh budget.
//
// Both questions are answered by the default planner (a real value is
// preferred to a null, members in declared order, a run-end type falls back
// to a null through its values field), with its located failures and its node
// and byte limits.
#include <cstdint>
#include <optional>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"

namespace kestrum::budget {

// InvalidDataType of kind "DefaultValue" with the located text (for example
// "$.a: non-nullable field has only a logical-null default") when the type has
// no constructible default.
Result<bool> default_is_null(const DataType& dtype);

// The physical branch of a union type: its default's member, else the first
// member whose type can hold one fully expanded row within an empty budget.
// A union without members fails with Internal at
// "union_array::no_physical_branch"; when no member fits, the first member's
// budget failure is returned.
ArrowResult<const datatype::UnionMember*> union_physical_branch(const DataType& union_type);

}  // namespace kestrum::budget
