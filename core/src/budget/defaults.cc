/*
 * Answers two questions about a data type's default by asking the planner and, for a union without
 * a usable default, by trial charges of one row per member.
 */
#include "kestrum/budget/defaults.h"

#include "kestrum/budget/walk.h"
#include "kestrum/value/defaults.h"
#include "kestrum/value/entry_points.h"
#include "kestrum/datatype/params.h"

namespace kestrum::budget {

namespace {

using datatype::UnionMember;

}  // namespace

Result<bool> default_is_null(const DataType& dtype) {
  datatype::DefaultPath path;
  auto plan = datatype::plan_default(dtype, path);
  if (!plan) return datatype::default_failure_error(std::move(plan).error());
  return plan->null;
}

ArrowResult<const UnionMember*> union_physical_branch(const DataType& union_type) {
  auto members = union_type.union_members();
  if (members.empty()) return ArrowRecordError::internal("union_array::no_physical_branch");
  // The default's member, when the union has a constructible default.
  if (Result<std::optional<int8_t>> id = datatype::default_union_branch(union_type); id && *id) {
    for (const UnionMember& member : members)
      if (member.type_id == **id) return &member;
  }
  std::optional<ArrowRecordError> first_failure;
  for (const UnionMember& member : members) {
    // Each member gets its own budget, so what a rejected member charged cannot make the next one
    // fail. The list is not empty here, so reaching the end of the loop means first_failure was
    // set.
    SizeBudget fresh;
    auto st = charge_expanded(fresh, member.field.dtype(), 1, true);
    if (st) return &member;
    if (!first_failure) first_failure.emplace(std::move(st).error());
  }
  return std::move(*first_failure);
}

}  // namespace kestrum::budget
