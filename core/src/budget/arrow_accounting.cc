/*
 * Charges the bytes of Arrow arrays to a SizeBudget by walking their nested types.
 * charge_array_structure counts buffer handles and child records regardless of rows.
 * charge_arrow_array charges a whole array under one of the library's own data types and hands its
 * leaves to charge_selected_rows, which charges only the rows that a Selection names and
 * translates that selection for each child. Byte and string contents are added by
 * charge_selected_payload, and text casts by the length of the resulting text. The first error
 * ends a walk, and charges made before it are not taken back.
 */
#include "kestrum/error/try.h"
#include "kestrum/budget/arrow_accounting.h"

#include <arrow/api.h>

#include <algorithm>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "kestrum/budget/union.h"
#include "kestrum/budget/walk.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {

namespace {

using datatype::DataTypeKindTag;
using datatype::UnionMember;
using Tag = DataTypeKindTag;

// Bytes charged for each buffer an array refers to, apart from the buffer's contents: 3 handles
// cost 72.
constexpr uint64_t kBufferHandle = 24;
// Bytes charged for each child array's record; the child's own handles come on top.
constexpr uint64_t kChildRecord = 136;
constexpr std::string_view kScratchExceeds = "masked Arrow source scratch allocation exceeds usize";

ArrowRecordError mismatch(const arrow::Array& array) {
  return incompatible("Arrow array implementation does not match datatype " + array.type()->ToString());
}

// The concrete array kind behind the interface, checked.
template <class A>
ArrowResult<const A*> as(const arrow::Array& array) {
  // The cast accepts subclasses too, and the walks rely on it: a MapArray passes as a ListArray, a
  // StringArray as a BinaryArray, and both union arrays as a UnionArray.
  const auto* concrete = dynamic_cast<const A*>(&array);
  if (concrete == nullptr) return mismatch(array);
  return concrete;
}

// Declares two names in the enclosing scope and returns from the enclosing function on a mismatch.
// It expands to several statements, so it needs a braced block, and each name can be used once per
// scope.
#define KS_AS(var, Type, array)           \
  auto var##_r = as<Type>(array);         \
  if (!var##_r) return std::move(var##_r).error(); \
  const Type& var = **var##_r

uint64_t data_buffer_count(const arrow::Array& array) {
  // Views: validity and views first, then the variadic data buffers.
  const auto& buffers = array.data()->buffers;
  // Five buffers give 3 data buffers. With two or fewer the answer is 0, since the unsigned
  // subtraction would wrap.
  return buffers.size() > 2 ? buffers.size() - 2 : 0;
}

ArrowStatus add_handles(SizeBudget& budget, uint64_t count) {
  uint64_t size;
  // A wrapped product would charge far too little, so overflow is refused before anything is
  // added.
  if (__builtin_mul_overflow(count, kBufferHandle, &size)) return incompatible(kScratchExceeds);
  return add_bytes(budget, size);
}

ArrowStatus add_child_records(SizeBudget& budget, uint64_t count) {
  uint64_t size;
  // Overflow is reported here as a physical limit of the byte budget, not as an incompatibility
  // like the one add_handles returns.
  if (__builtin_mul_overflow(count, kChildRecord, &size))
    return ArrowRecordError::physical_limit(label::fixed_bytes, BYTE_BUDGET, OVERFLOWED);
  return add_bytes(budget, size);
}

// Charges only the handles of the data buffers, not the bytes they hold.
ArrowStatus charge_view_data_buffers(SizeBudget& budget, const arrow::Array& array) {
  return add_handles(budget, data_buffer_count(array));
}

bool is_string_kind(const DataType& dtype) { return dtype.is_string(); }

// String types answer false; charge_selected_rows tests them separately, because only byte types
// go through the width check.
bool is_byte_kind(const DataType& dtype) {
  switch (dtype.tag()) {
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::FixedBinary:
    case Tag::SizedBinary:
      return true;
    default:
      return false;
  }
}

// The targets for which charge_text_cast adds the longest value on top of the total.
bool is_view_string(const DataType& dtype) {
  switch (dtype.tag()) {
    case Tag::Utf8StringView:
    case Tag::LargeUtf8StringView:
    case Tag::AsciiStringView:
    case Tag::LargeAsciiStringView:
    case Tag::Cp1252StringView:
    case Tag::LargeCp1252StringView:
      return true;
    default:
      return false;
  }
}

// The width refusals of a byte layout, without charging anything.
ArrowStatus check_byte_width(const DataType& dtype) {
  auto layout = level_layout(dtype);
  if (!layout) return std::move(layout).error();
  SizeBudget scratch;
  return charge_byte_layout(scratch, 0, layout->bytes, layout->width);
}

// The child array that holds the rows of a member's type id.
const arrow::Array& member_child(const arrow::UnionArray& array, int8_t type_id) {
  const auto& type = static_cast<const arrow::UnionType&>(*array.type());
  // Type ids are not child positions. With type codes 5 and 9, child_ids maps 9 to child 1, and
  // ids without a child are marked invalid.
  const auto& child_ids = type.child_ids();
  // An id that the array does not know is treated as a broken precondition and trips the
  // assertion, so callers get no error to handle.
  KS_ASSERT(type_id >= 0 && static_cast<std::size_t>(type_id) < child_ids.size() &&
                child_ids[static_cast<std::size_t>(type_id)] != arrow::UnionType::kInvalidChildId,
            "invalid type id");
  const auto& child = array.field(child_ids[static_cast<std::size_t>(type_id)]);
  KS_ASSERT(child != nullptr, "invalid type id");
  return *child;
}

ArrowResult<RunEndWidth> arrow_run_end_width(const arrow::Array& run_ends, std::string_view refusal) {
  switch (run_ends.type_id()) {
    case arrow::Type::INT16:
      return RunEndWidth::Int16;
    case arrow::Type::INT32:
      return RunEndWidth::Int32;
    case arrow::Type::INT64:
      return RunEndWidth::Int64;
    default:
      return incompatible(refusal);
  }
}

template <class ListArray>
ArrowStatus charge_offsets_list(SizeBudget& budget, const ListArray& list, const DataType& dtype,
                                const DataType& child) {
  // Charges the list level for its rows, then only the part of the child that the offsets span.
  KS_TRY(charge_level(budget, dtype, static_cast<uint64_t>(list.length()), true));
  const auto* offsets = list.raw_value_offsets();
  // The first offset is read even when the list has no rows, so the buffer must hold an entry in
  // that case too.
  KS_ASSERT(offsets != nullptr, "a list array's offsets buffer holds at least one entry");
  // Offsets 3, 5, 9 for two rows give a slice of 6 child rows starting at 3, however long the
  // child is. raw_value_offsets already allows for a slice of the list itself.
  auto first = static_cast<int64_t>(offsets[0]);
  auto last = static_cast<int64_t>(offsets[list.length()]);
  return charge_arrow_array(budget, *list.values()->Slice(first, last - first), child);
}

}  // namespace

// ---- Structure ---------------------------------------------------------------------

ArrowStatus charge_array_structure(SizeBudget& budget, const arrow::Array& array) {
  // One handle fits types with a single buffer of their own, such as the values of numbers, the
  // offsets of plain lists or the indices of dictionaries. Validity bitmaps are not counted here.
  uint64_t handles = 1;
  switch (array.type_id()) {
    case arrow::Type::NA:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::RUN_END_ENCODED:
      // These have no buffer of their own besides validity. The run-ends buffer of a
      // run-end-encoded array is added in its branch further down.
      handles = 0;
      break;
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::DENSE_UNION:
      // Offsets and values for bytes and strings, offsets and sizes for list views, type ids and
      // offsets for dense unions.
      handles = 2;
      break;
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW: {
      uint64_t data = data_buffer_count(array);
      // Guards the addition below, where 1 plus the largest value would wrap to 0.
      if (data == UINT64_MAX)
        return incompatible(array.type_id() == arrow::Type::BINARY_VIEW ? "BinaryView buffer count exceeds usize"
                                                                        : "Utf8View buffer count exceeds usize");
      handles = 1 + data;
      break;
    }
    default:
      break;
  }
  KS_TRY(add_handles(budget, handles));

  // With the array's own handles charged, this second switch adds the child records and descends
  // into the children; types without children end at the default.
  switch (array.type_id()) {
    case arrow::Type::LIST:
    // A map is a list whose child holds the key and value entries, so both take the same path.
    case arrow::Type::MAP: {
      KS_AS(list, arrow::ListArray, array);
      KS_TRY(add_child_records(budget, 1));
      return charge_array_structure(budget, *list.values());
    }
    case arrow::Type::LARGE_LIST: {
      KS_AS(list, arrow::LargeListArray, array);
      KS_TRY(add_child_records(budget, 1));
      return charge_array_structure(budget, *list.values());
    }
    case arrow::Type::LIST_VIEW: {
      KS_AS(list, arrow::ListViewArray, array);
      KS_TRY(add_child_records(budget, 1));
      return charge_array_structure(budget, *list.values());
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      KS_AS(list, arrow::LargeListViewArray, array);
      KS_TRY(add_child_records(budget, 1));
      return charge_array_structure(budget, *list.values());
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      KS_AS(list, arrow::FixedSizeListArray, array);
      KS_TRY(add_child_records(budget, 1));
      return charge_array_structure(budget, *list.values());
    }
    // The single handle charged above stands for the indices; the dictionary's values are walked
    // as a child.
    case arrow::Type::DICTIONARY: {
      KS_AS(dict, arrow::DictionaryArray, array);
      KS_TRY(add_child_records(budget, 1));
      return charge_array_structure(budget, *dict.dictionary());
    }
    case arrow::Type::STRUCT: {
      KS_AS(record, arrow::StructArray, array);
      // All records are charged before the first field is walked: three fields cost 408 bytes,
      // followed by whatever each field needs.
      KS_TRY(add_child_records(budget, static_cast<uint64_t>(record.num_fields())));
      for (int i = 0; i < record.num_fields(); ++i) KS_TRY(charge_array_structure(budget, *record.field(i)));
      return {};
    }
    case arrow::Type::SPARSE_UNION:
    // The two modes differ only in the handles counted above, because a dense union has an offsets
    // buffer as well.
    case arrow::Type::DENSE_UNION: {
      KS_AS(u, arrow::UnionArray, array);
      KS_TRY(add_child_records(budget, static_cast<uint64_t>(u.num_fields())));
      for (int i = 0; i < u.num_fields(); ++i) KS_TRY(charge_array_structure(budget, *u.field(i)));
      return {};
    }
    case arrow::Type::RUN_END_ENCODED: {
      KS_AS(ree, arrow::RunEndEncodedArray, array);
      // Run ends and values are both children. With plain integer values the total is 344 bytes:
      // 272 for two records, 24 for the handle here and 24 for each child's own buffer.
      KS_TRY(add_child_records(budget, 2));
      KS_TRY(add_handles(budget, 1));  // the run-ends buffer
      KS_TRY(charge_array_structure(budget, *ree.run_ends()));
      return charge_array_structure(budget, *ree.values());
    }
    default:
      return {};
  }
}

// ---- Rows under an own data type -------------------------------------------------------

ArrowStatus charge_arrow_array(SizeBudget& budget, const arrow::Array& array, const DataType& dtype) {
  const uint64_t length = static_cast<uint64_t>(array.length());
  // The branch follows the data type passed in, not the Arrow type; an array that does not fit the
  // branch is refused by the cast.
  switch (dtype.tag()) {
    case Tag::BinaryView:
    case Tag::LargeBinaryView: {
      KS_AS(views, arrow::BinaryViewArray, array);
      const auto& view_buffer = views.data()->buffers[1];
      // A view takes 16 bytes, and the count comes from the buffer, not from the array's length: a
      // buffer of 160 bytes is charged as 10 rows even under a slice of 4. Without a buffer the
      // count is 0.
      uint64_t rows = view_buffer ? static_cast<uint64_t>(view_buffer->size()) / 16 : 0;
      KS_TRY(charge_level(budget, dtype, rows, true));
      return charge_view_data_buffers(budget, views);
    }
    case Tag::Serie: {
      KS_AS(list, arrow::ListArray, array);
      return charge_offsets_list(budget, list, dtype, dtype.item_field()->dtype());
    }
    case Tag::LargeSerie: {
      KS_AS(list, arrow::LargeListArray, array);
      return charge_offsets_list(budget, list, dtype, dtype.item_field()->dtype());
    }
    // The child is charged whole. List views may point into it in any order, so there is no span
    // from a first to a last offset as in charge_offsets_list.
    case Tag::SerieView: {
      KS_AS(list, arrow::ListViewArray, array);
      KS_TRY(charge_level(budget, dtype, length, true));
      return charge_arrow_array(budget, *list.values(), dtype.item_field()->dtype());
    }
    case Tag::LargeSerieView: {
      KS_AS(list, arrow::LargeListViewArray, array);
      KS_TRY(charge_level(budget, dtype, length, true));
      return charge_arrow_array(budget, *list.values(), dtype.item_field()->dtype());
    }
    case Tag::FixedSizeSerie: {
      KS_AS(list, arrow::FixedSizeListArray, array);
      KS_TRY(charge_level(budget, dtype, length, true));
      return charge_arrow_array(budget, *list.values(), dtype.item_field()->dtype());
    }
    case Tag::Struct: {
      KS_AS(record, arrow::StructArray, array);
      KS_TRY(charge_level(budget, dtype, length, true));
      auto fields = dtype.struct_fields();
      // Stops at the shorter of the two field lists, so that neither is indexed past its end.
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(record.num_fields()), fields.size());
      for (std::size_t i = 0; i < n; ++i)
        KS_TRY(charge_arrow_array(budget, *record.field(static_cast<int>(i)), fields[i].dtype()));
      return {};
    }
    case Tag::Union: {
      KS_AS(u, arrow::UnionArray, array);
      KS_TRY(charge_level(budget, dtype, length, true));
      // The members of the data type drive the loop, so an Arrow child that no member names is not
      // charged.
      for (const UnionMember& member : dtype.union_members())
        KS_TRY(charge_arrow_array(budget, member_child(u, member.type_id), member.field.dtype()));
      return {};
    }
    // The cast only checks that the array is a dictionary; the walk does not go into the
    // dictionary's values.
    case Tag::Dictionary: {
      KS_AS(dict, arrow::DictionaryArray, array);
      (void)dict;
      return charge_level(budget, dtype, length, true);
    }
    case Tag::Map:
    case Tag::SortedMap: {
      KS_AS(map, arrow::MapArray, array);
      return charge_offsets_list(budget, map, dtype, dtype.map_type()->entries.dtype());
    }
    // Run ends and values are counted by run and not by row: 1000 rows stored in 3 runs are
    // charged with 3 run ends and 3 values.
    case Tag::RunEndEncoded: {
      KS_AS(ree, arrow::RunEndEncodedArray, array);
      auto width = arrow_run_end_width(*ree.run_ends(), "masked Arrow run-end type must be Int16, Int32, or Int64");
      if (!width) return std::move(width).error();
      KS_TRY(add_slots(budget, static_cast<uint64_t>(ree.values()->length())));
      const auto* run_type = dtype.run_end_type();
      KS_TRY(charge_expanded(budget, run_type->run_ends.dtype(), static_cast<uint64_t>(ree.run_ends()->length()),
                                true));
      return charge_arrow_array(budget, *ree.values(), run_type->values.dtype());
    }
    default:
      // Leaf types, plain strings and bytes among them, use the selected-rows path with all rows
      // chosen.
      return charge_selected_rows(budget, array, Selection::all(length), dtype, false);
  }
}

// ---- Selected rows ---------------------------------------------------------------------

namespace {

// Splits the selected rows by member, because the children of a dense union are packed and have
// row numbers of their own. With type ids 0, 1, 0 all selected, member 0 is charged for two rows
// and member 1 for one.
ArrowStatus charge_dense_union_rows(SizeBudget& budget, const arrow::UnionArray& u, const Selection& selection,
                                    const DataType& dtype, uint64_t rows, bool rowwise) {
  if (!rowwise) KS_TRY(charge_bitmap(budget, rows));
  // The index list is charged before it is reserved, so a refused charge ends the call before the
  // memory is taken.
  KS_TRY(charge_level(budget, DataType::of(Tag::UInt32), rows, true));
  std::vector<uint32_t> indices;
  try {
    // Room for all selected rows, since they may all belong to one member; the list is then reused
    // for the next member.
    indices.reserve(static_cast<std::size_t>(rows));
  } catch (const std::exception& e) {
    return incompatible(fmt::format("masked Arrow dense-union index allocation failed: {}", e.what()));
  }
  for (const UnionMember& member : dtype.union_members()) {
    indices.clear();
    KS_TRY(collect_member_rows(u, selection, static_cast<uint64_t>(u.length()), member.type_id, indices));
    // A member without selected rows adds nothing, not even an empty level.
    if (indices.empty()) continue;
    KS_TRY(charge_selected_rows(budget, member_child(u, member.type_id), Selection::indices(indices),
                                   member.field.dtype(), rowwise));
  }
  return {};
}

ArrowStatus charge_run_end_rows(SizeBudget& budget, const arrow::RunEndEncodedArray& ree, const Selection& selection,
                                const DataType& dtype, uint64_t rows, bool rowwise) {
  auto width = arrow_run_end_width(*ree.run_ends(), "masked Arrow run-end type must be Int16, Int32, or Int64");
  if (!width) return std::move(width).error();
  KS_TRY(check_run_end_rows(*width, rows));
  // These ranges number the stored runs, not the rows, which is why they can select directly from
  // the values child below.
  std::vector<RowRange> runs;
  uint64_t run_count = 0;
  auto step = run_end_step(ree, [&](uint64_t first, uint64_t last) -> ArrowStatus {
    runs.push_back({first, last});
    // Ranges from 0 to 2 and from 4 to 5 add up to 3 runs.
    run_count += last - first;
    return {};
  });
  KS_TRY(apply_selection(selection, static_cast<uint64_t>(ree.length()), rowwise, step));
  KS_TRY(add_buffer(budget, runs.size(), 16));  // the collected run ranges
  const auto* run_type = dtype.run_end_type();
  KS_TRY(charge_expanded(budget, run_type->run_ends.dtype(), run_count, true));
  // The list is moved away here, so its size has to be charged before this call.
  return charge_selected_rows(budget, *ree.values(), Selection::ranges(std::move(runs)), run_type->values.dtype(),
                              rowwise);
}

}  // namespace

ArrowStatus charge_selected_rows(SizeBudget& budget, const arrow::Array& array, const Selection& selection,
                                 const DataType& dtype, bool rowwise) {
  auto selected = selection_length(selection, static_cast<uint64_t>(array.length()));
  if (!selected) return std::move(selected).error();
  const uint64_t rows = *selected;

  // Plain byte and string arrays are charged in their own layout.
  std::optional<Tag> own;
  // The Arrow type is looked at before the data type, so a plain string array is charged as
  // Utf8String even when another type is asked for. View arrays are not listed and go on with the
  // type passed in.
  switch (array.type_id()) {
    case arrow::Type::BINARY:
      own = Tag::Binary;
      break;
    case arrow::Type::LARGE_BINARY:
      own = Tag::LargeBinary;
      break;
    case arrow::Type::STRING:
      own = Tag::Utf8String;
      break;
    case arrow::Type::LARGE_STRING:
      own = Tag::LargeUtf8String;
      break;
    default:
      break;
  }
  if (own) {
    KS_TRY(charge_level(budget, DataType::of(*own), rows, true));
    return charge_selected_payload(budget, array, selection);
  }

  // The remaining types pay for their own level first. Types such as integers then reach the
  // default at the end and add nothing more.
  KS_TRY(charge_level(budget, dtype, rows, true));
  if (is_byte_kind(dtype)) {
    // Refuses an unsupported width before the payload is walked.
    KS_TRY(check_byte_width(dtype));
    return charge_selected_payload(budget, array, selection);
  }
  if (is_string_kind(dtype)) return charge_selected_payload(budget, array, selection);

  switch (dtype.tag()) {
    case Tag::Serie:
    case Tag::LargeSerie:
    case Tag::Map:
    case Tag::SortedMap: {
      const bool is_map = dtype.tag() == Tag::Map || dtype.tag() == Tag::SortedMap;
      const arrow::Array* values = nullptr;
      // The array's own offset width picks the class, not the tag, so a LargeSerie type over a
      // list with 32-bit offsets is accepted.
      if (array.type_id() == arrow::Type::LARGE_LIST) {
        KS_AS(list, arrow::LargeListArray, array);
        // The bare pointer outlives the cast variable because the array itself holds the child.
        values = list.values().get();
      } else {
        KS_AS(list, arrow::ListArray, array);
        values = list.values().get();
      }
      std::vector<RowRange> ranges;
      // Turns list rows into child rows: with offsets 0, 2, 5, 9, selecting row 1 gives the child
      // rows from 2 up to 5.
      KS_TRY(collect_child_ranges(array, selection, static_cast<uint64_t>(values->length()), ranges));
      const DataType& child = is_map ? dtype.map_type()->entries.dtype() : dtype.item_field()->dtype();
      return charge_selected_rows(budget, *values, Selection::ranges(std::move(ranges)), child, rowwise);
    }
    case Tag::SerieView:
    case Tag::LargeSerieView: {
      std::vector<RowRange> ranges;
      const arrow::Array* values = nullptr;
      // A generic lambda, because the two list-view classes have different offset types. It also
      // sets the child pointer that the final call uses.
      auto collect_step = [&](const auto& list) -> ArrowStatus {
        values = list.values().get();
        // Goes row by row, whatever the caller asked for: neighbouring list views need not lie
        // next to each other in the child, so a range of rows has no single child range.
        return apply_selection(selection, static_cast<uint64_t>(list.length()), true,
                               list_step(list, [&](uint64_t first, uint64_t last) -> ArrowStatus {
                                 // Kept as they come, without merging, so views that overlap give
                                 // overlapping ranges.
                                 ranges.push_back({first, last});
                                 return {};
                               }));
      };
      if (dtype.tag() == Tag::SerieView) {
        KS_AS(list, arrow::ListViewArray, array);
        KS_TRY(collect_step(list));
      } else {
        KS_AS(list, arrow::LargeListViewArray, array);
        KS_TRY(collect_step(list));
      }
      // The row-by-row mode is passed on to the whole subtree below, even when the caller had it
      // off.
      return charge_selected_rows(budget, *values, Selection::ranges(std::move(ranges)),
                                  dtype.item_field()->dtype(), true);
    }
    case Tag::FixedSizeSerie: {
      KS_AS(list, arrow::FixedSizeListArray, array);
      // Tested before the child ranges are worked out, since a negative width gives no meaningful
      // range.
      if (list.value_length() < 0) return incompatible("masked Arrow fixed-size-list width is negative");
      std::vector<RowRange> ranges;
      KS_TRY(collect_child_ranges(list, selection, static_cast<uint64_t>(list.values()->length()), ranges));
      // Outside the row-by-row mode an index per child row is charged as well. With width 4 and
      // rows 0 and 2 selected, the ranges 0 to 4 and 8 to 12 make 8 indices.
      if (!rowwise) {
        uint64_t child_rows = 0;
        for (const RowRange& r : ranges) child_rows += r.end - r.start;
        KS_TRY(charge_level(budget, DataType::of(Tag::UInt32), child_rows, true));
      }
      return charge_selected_rows(budget, *list.values(), Selection::ranges(std::move(ranges)),
                                  dtype.item_field()->dtype(), rowwise);
    }
    case Tag::Struct: {
      KS_AS(record, arrow::StructArray, array);
      auto fields = dtype.struct_fields();
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(record.num_fields()), fields.size());
      // Struct fields line up with the struct row by row, so the selection is passed on unchanged;
      // field() already applies the struct's own slice.
      for (std::size_t i = 0; i < n; ++i)
        KS_TRY(charge_selected_rows(budget, *record.field(static_cast<int>(i)), selection, fields[i].dtype(),
                                       rowwise));
      return {};
    }
    case Tag::Union: {
      KS_AS(u, arrow::UnionArray, array);
      // The children of a sparse union are as long as the union and can share its selection, while
      // a dense union first has to find each member's rows.
      if (u.mode() == arrow::UnionMode::DENSE)
        return charge_dense_union_rows(budget, u, selection, dtype, rows, rowwise);
      for (const UnionMember& member : dtype.union_members())
        KS_TRY(charge_selected_rows(budget, member_child(u, member.type_id), selection, member.field.dtype(),
                                       rowwise));
      return {};
    }
    case Tag::RunEndEncoded: {
      KS_AS(ree, arrow::RunEndEncodedArray, array);
      return charge_run_end_rows(budget, ree, selection, dtype, rows, rowwise);
    }
    default:
      return {};
  }
}

// ---- Payloads ------------------------------------------------------------------------------

namespace {

// Sums the bytes between offsets for the selected ranges and charges them once at the end, so a
// failed walk adds nothing to the budget.
template <class Offsets>
ArrowStatus sum_payload(SizeBudget& budget, const Offsets* offsets, uint64_t length, const Selection& selection) {
  uint64_t total = 0;
  auto add = [&](uint64_t start, uint64_t end) -> ArrowStatus {
    // A range costs its end offset minus its start offset: with offsets 0, 3, 7, 12, rows 1 up to
    // 3 take 9 bytes. One subtraction covers a run of rows of any length.
    auto bytes = static_cast<uint64_t>(static_cast<int64_t>(offsets[end]) - static_cast<int64_t>(offsets[start]));
    if (__builtin_add_overflow(total, bytes, &total))
      return incompatible("masked Arrow selected source payload exceeds usize");
    return {};
  };
  KS_TRY(apply_selection(selection, length, false, add));
  return add_bytes(budget, total);
}

}  // namespace

ArrowStatus charge_selected_payload(SizeBudget& budget, const arrow::Array& array, const Selection& selection) {
  const uint64_t length = static_cast<uint64_t>(array.length());
  switch (array.type_id()) {
    case arrow::Type::BINARY:
    case arrow::Type::STRING: {
      // String arrays derive from the binary ones, so one cast serves both types.
      KS_AS(bytes, arrow::BinaryArray, array);
      return sum_payload(budget, bytes.raw_value_offsets(), length, selection);
    }
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING: {
      KS_AS(bytes, arrow::LargeBinaryArray, array);
      return sum_payload(budget, bytes.raw_value_offsets(), length, selection);
    }
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW: {
      KS_AS(views, arrow::BinaryViewArray, array);
      // The selection plays no part for views: the handles of all data buffers are charged,
      // whichever rows are chosen.
      return charge_view_data_buffers(budget, views);
    }
    default:
      return {};
  }
}

namespace {

// Two handles count as the same memory when start address and length both agree; slices with other
// bounds count separately. The default comparison orders by address, then length, and the sorting
// and searching below depend on it.
struct BufferIdentity {
  uintptr_t address;
  int64_t length;
  friend auto operator<=>(const BufferIdentity&, const BufferIdentity&) = default;
};

BufferIdentity identity(const std::shared_ptr<arrow::Buffer>& buffer) {
  // Absent buffers all share this identity and add no bytes to the sum.
  if (!buffer) return {0, 0};
  return {reinterpret_cast<uintptr_t>(buffer->data()), buffer->size()};
}

// A scratch list, charged 16 bytes per entry before it is reserved.
ArrowStatus reserve_scratch(SizeBudget& budget, std::vector<BufferIdentity>& list, uint64_t count,
                            std::string_view context) {
  // At 2 to the power of 60 entries, the multiplication by 16 below would wrap to 0.
  if (count >= (uint64_t{1} << 60)) return incompatible(kScratchExceeds);
  KS_TRY(add_bytes(budget, count * 16));
  try {
    list.reserve(static_cast<std::size_t>(count));
  } catch (const std::exception& e) {
    return incompatible(fmt::format("masked Arrow {} allocation failed: {}", context, e.what()));
  }
  return {};
}

}  // namespace

// Charges a handle for each incoming buffer, but contents only for buffers that are not held yet,
// each counted once.
ArrowStatus charge_byte_view_buffers(SizeBudget& budget, std::span<const std::shared_ptr<arrow::Buffer>> incoming,
                                     std::span<const std::shared_ptr<arrow::Buffer>> held) {
  KS_TRY(add_handles(budget, incoming.size()));
  // The same buffers in the same order bring no new bytes, so the scratch lists are not needed.
  if (incoming.size() == held.size() &&
      std::equal(incoming.begin(), incoming.end(), held.begin(),
                 [](const auto& a, const auto& b) { return identity(a) == identity(b); }))
    return {};
  // Copied after the handles were charged, so that restoring it drops the scratch charges and
  // keeps the handles.
  const SizeBudget after_handles = budget;

  std::vector<BufferIdentity> shared;
  KS_TRY(reserve_scratch(budget, shared, held.size(), "ByteView shared-buffer identities"));
  for (const auto& b : held) shared.push_back(identity(b));
  // Sorting serves both steps that follow: unique removes only neighbouring duplicates, and the
  // binary search needs an ordered list.
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());

  std::vector<BufferIdentity> fresh;
  KS_TRY(reserve_scratch(budget, fresh, incoming.size(), "ByteView new-buffer identities"));
  for (const auto& b : incoming) {
    BufferIdentity id = identity(b);
    if (!std::binary_search(shared.begin(), shared.end(), id)) fresh.push_back(id);
  }
  // A buffer that comes in twice is counted once. With A of 100 bytes incoming twice, B of 50
  // incoming and B already held, the total is 100.
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());

  uint64_t total = 0;
  for (const BufferIdentity& id : fresh)
    if (__builtin_add_overflow(total, static_cast<uint64_t>(id.length), &total))
      return incompatible("ByteView backing bytes exceed usize");
  // The scratch lists are gone once the sum is known.
  budget = after_handles;
  // The scratch charges had to fit while the lists were in use, so a tight budget may refuse
  // earlier even if this sum alone would fit.
  return add_bytes(budget, total);
}

// ---- Text casts ------------------------------------------------------------------------------

ArrowStatus charge_text_cast(SizeBudget& budget, const arrow::Array& array, const DataType& target,
                             const Selection& selection) {
  // Byte targets are charged like selected rows of that type; any other target that is not a
  // string adds nothing here.
  if (!target.is_string()) {
    if (is_byte_kind(target)) return charge_selected_rows(budget, array, selection, target, false);
    return {};
  }
  uint64_t total = 0;
  // Tracked next to the total because view targets are charged for the longest value once more.
  uint64_t longest = 0;
  auto count = [&](uint64_t payload) -> ArrowStatus {
    if (__builtin_add_overflow(total, payload, &total)) return incompatible("Arrow formatted payload exceeds usize");
    longest = std::max(longest, payload);
    return {};
  };
  // Holds the status of whichever walk runs, so that the totals are charged only after it
  // succeeded.
  ArrowStatus walked;
  switch (array.type_id()) {
    case arrow::Type::STRING: {
      KS_AS(text, arrow::StringArray, array);
      // The walk visits single rows, so only the first bound is needed. The source is already
      // text, and its byte length is read without formatting anything.
      walked = apply_selection(selection, static_cast<uint64_t>(array.length()), true,
                               [&](uint64_t row, uint64_t) { return count(static_cast<uint64_t>(text.value_length(static_cast<int64_t>(row)))); });
      break;
    }
    case arrow::Type::LARGE_STRING: {
      KS_AS(text, arrow::LargeStringArray, array);
      walked = apply_selection(selection, static_cast<uint64_t>(array.length()), true,
                               [&](uint64_t row, uint64_t) { return count(static_cast<uint64_t>(text.value_length(static_cast<int64_t>(row)))); });
      break;
    }
    case arrow::Type::STRING_VIEW: {
      KS_AS(text, arrow::StringViewArray, array);
      walked = apply_selection(selection, static_cast<uint64_t>(array.length()), true, [&](uint64_t row, uint64_t) {
        return count(static_cast<uint64_t>(text.GetView(static_cast<int64_t>(row)).size()));
      });
      break;
    }
    default:
      // Other types are formatted one row at a time to learn their length, which makes this the
      // slow path: the integer 1234 counts 4 bytes, and a null counts none.
      walked = apply_selection(selection, static_cast<uint64_t>(array.length()), true,
                               [&](uint64_t row, uint64_t) -> ArrowStatus {
                                 if (array.IsNull(static_cast<int64_t>(row))) return {};
                                 auto scalar = array.GetScalar(static_cast<int64_t>(row));
                                 if (!scalar.ok()) return ArrowRecordError::arrow(scalar.status());
                                 return count((*scalar)->ToString().size());
                               });
      break;
  }
  KS_TRY(std::move(walked));
  KS_TRY(add_bytes(budget, total));
  // Values of 3, 8 and 5 bytes cost 16 for a plain string target and 24 for a view target.
  if (is_view_string(target)) return add_bytes(budget, longest);
  return {};
}

ArrowStatus charge_repeated_text_cast(SizeBudget& budget, const arrow::Array& array, const Selection& selection,
                                      const DataType& target, uint64_t times) {
  // The source rows are charged under the type that the array itself has, not under the target.
  auto own = datatype::datatype_from_arrow(*array.type(), 0);
  if (!own) return ArrowRecordError::core(std::move(own).error());
  KS_TRY(charge_selected_rows(budget, array, selection, *own, false));
  // Each pass walks the array again and adds the same amount, so 16 bytes of text cast three times
  // cost 48. With times at 0 only the source rows are charged.
  for (uint64_t i = 0; i < times; ++i) KS_TRY(charge_text_cast(budget, array, target, selection));
  return {};
}

#undef KS_AS

}  // namespace kestrum::budget
