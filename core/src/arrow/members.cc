/*
 * Splits a union array into one nullable column per member by building a fresh validity bitmap for
 * each child. A bit is set only where the union's type code picks that member, the union row is
 * not null and the child's own value is valid. The values are not copied, and the budget is
 * charged before each allocation, so a refusal ends the whole expansion.
 */
#include "kestrum/arrow/members.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>

#include "kestrum/arrow/value_errors.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

ArrowResult<std::vector<MemberColumn>> expand_union_members(std::span<const datatype::UnionMember> members,
                                                            const arrow::Array& union_array,
                                                            budget::SizeBudget& budget) {
  KS_ASSERT(union_array.type_id() == arrow::Type::SPARSE_UNION || union_array.type_id() == arrow::Type::DENSE_UNION,
            "union members are expanded from a union array");
  const auto& array = static_cast<const arrow::UnionArray&>(union_array);
  KS_ASSERT(static_cast<int>(members.size()) == array.num_fields(), "one member per union child");
  const bool dense = array.mode() == arrow::UnionMode::DENSE;
  const int8_t* codes = array.raw_type_codes();
  // Only dense unions carry value offsets; in a sparse one row i of the union is row i of every
  // child.
  const int32_t* offsets = dense ? static_cast<const arrow::DenseUnionArray&>(array).raw_value_offsets() : nullptr;
  const uint8_t* union_valid = array.null_bitmap_data();
  const int64_t rows = array.length();
  std::vector<MemberColumn> out;
  out.reserve(members.size());
  for (std::size_t m = 0; m < members.size(); ++m) {
    const int8_t id = members[m].type_id;
    // A sparse child is seen at the union's own rows, a dense one whole.
    std::shared_ptr<arrow::Array> child = array.field(static_cast<int>(m));
    const int64_t n = child->length();
    KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(n)));
    switch (child->type_id()) {
      case arrow::Type::NA:
        // Every row is absent already.
        out.emplace_back(members[m].field, child);
        continue;
      case arrow::Type::SPARSE_UNION:
      case arrow::Type::DENSE_UNION:
      case arrow::Type::RUN_END_ENCODED:
        // Unions and run-end encoded arrays have no validity bitmap of their own, so there is no
        // place to mask out unselected rows.
        return error_unsupported_datatype(members[m].field.dtype(), "a union member whose layout has no validity");
      default:
        break;
    }
    // The bitmap is read from the child's own first bit on.
    const int64_t first = child->offset();
    // The bitmap starts all zero, so slots no row selects end up null. With a child offset of 3
    // and 5 rows it holds 8 bits, and child row 0 is bit 3.
    auto allocated = arrow::AllocateEmptyBitmap(first + n);
    if (!allocated.ok()) return ArrowRecordError::arrow(allocated.status());
    std::shared_ptr<arrow::Buffer> bitmap = std::move(allocated).ValueUnsafe();
    uint8_t* bits = bitmap->mutable_data();
    for (int64_t i = 0; i < rows; ++i) {
      if (codes[i] != id) continue;
      // The type codes pointer already accounts for the array's offset, but the validity bitmap
      // pointer does not, so the offset is added here.
      if (union_valid != nullptr && !arrow::bit_util::GetBit(union_valid, array.offset() + i)) continue;
      int64_t at = dense ? int64_t{offsets[i]} : i;
      if (at < 0 || at >= n) continue;
      // A row the member's child holds as null stays null.
      if (!child->IsValid(at)) continue;
      arrow::bit_util::SetBit(bits, first + at);
    }
    // The copy is shallow: replacing buffer 0 leaves the union's own child as it was.
    std::shared_ptr<arrow::ArrayData> data = child->data()->Copy();
    data->buffers[0] = std::move(bitmap);
    // The copied count belonged to the old bitmap; marking it unknown makes Arrow count again when
    // asked.
    data->null_count = arrow::kUnknownNullCount;
    out.emplace_back(members[m].field, arrow::MakeArray(data));
  }
  return out;
}

}  // namespace kestrum::arrow_bridge
