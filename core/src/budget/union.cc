/*
 * Validates a union's member list and maps selected union rows to rows of one member's child
 * array.
 */
#include "kestrum/budget/union.h"

#include <arrow/api.h>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"

namespace kestrum::budget {

Status union_datatype(std::span<const datatype::UnionMember> members, bool check_fields) {
  // Growing the prefix one member at a time lets member 0's field error come before member 1's id
  // error.
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The members before i have passed; a failure now is member i's, found in
    // the order id sign, id repeat, name repeat.
    KS_TRY(datatype::check_union_members(members.first(i + 1)));
    if (check_fields) KS_TRY(datatype::check_field_kind(members[i].field));
  }
  return {};
}

ArrowStatus collect_member_rows(const arrow::Array& array, const Selection& selection, uint64_t union_length,
                                int8_t type_id, std::vector<uint32_t>& out) {
  KS_ASSERT(array.type_id() == arrow::Type::SPARSE_UNION || array.type_id() == arrow::Type::DENSE_UNION,
            "member rows are collected from a union array");
  const auto& u = static_cast<const arrow::UnionArray&>(array);
  const bool is_dense = array.type_id() == arrow::Type::DENSE_UNION;
  const int8_t* codes = u.raw_type_codes();
  const int32_t* offsets = is_dense ? static_cast<const arrow::DenseUnionArray&>(array).raw_value_offsets() : nullptr;
  const uint64_t length = static_cast<uint64_t>(u.length());
  return apply_selection(selection, union_length, true, [&](uint64_t row, uint64_t) -> ArrowStatus {
    // apply_selection checks rows against the caller's union_length alone, so this guards the
    // reads of codes and offsets.
    KS_ASSERT(row < length, "a selected union row lies within the union array's type ids");
    if (codes[row] != type_id) return {};
    // With type ids {0, 1, 0}, dense offsets {0, 0, 1} and type_id 0, the member rows are {0, 1}
    // when dense and {0, 2} when sparse. They must fit 32 bits because out has the index form a
    // Selection takes.
    int64_t member_row = is_dense ? int64_t{offsets[row]} : static_cast<int64_t>(row);
    if (member_row < 0 || member_row > int64_t{UINT32_MAX})
      return incompatible("masked Arrow dense-union offset exceeds UInt32");
    out.push_back(static_cast<uint32_t>(member_row));
    return {};
  });
}

}  // namespace kestrum::budget
