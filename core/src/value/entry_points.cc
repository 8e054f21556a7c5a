/*
 * Answers questions about a data type's default by planning it first: the plan alone settles the
 * comparison and the union branch, and a Scalar is built only when the value itself is wanted.
 */
#include "kestrum/value/entry_points.h"

#include "kestrum/value/defaults.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/error/try.h"

namespace kestrum::datatype {

Result<Scalar> default_scalar_entry(const DataType& dtype) {
  KS_ASSIGN_OR_RETURN(DefaultPlan plan, checked_default_plan(dtype));
  KS_ASSIGN_OR_RETURN(Scalar value, build_default_value(plan));
  return typed_default_scalar(dtype, value);
}

Result<bool> is_default_value_entry(const DataType& dtype, const Scalar& value) {
  KS_ASSIGN_OR_RETURN(DefaultPlan plan, checked_default_plan(dtype));
  return is_default_for_datatype(plan, value);
}

Result<std::optional<int8_t>> default_union_branch(const DataType& dtype) {
  KS_ASSIGN_OR_RETURN(DefaultPlan plan, checked_default_plan(dtype));
  // An empty optional is a successful answer; a failed plan has already returned its error above.
  if (plan.variant != DefaultVariant::UnionRow) return std::optional<int8_t>();
  return std::optional<int8_t>(plan.type_id);
}

bool is_nested_datatype(const DataType& dtype) noexcept { return dtype.is_nested(); }

}  // namespace kestrum::datatype
