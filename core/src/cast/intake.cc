#include "kestrum/cast/intake.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <span>
#include <string>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/hidden.h"
#include "kestrum/budget/selection.h"
#include "kestrum/cast/map_keys.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/proven.h"

namespace kestrum::cast {
namespace {

using Tag = datatype::DataTypeKindTag;
using ArrayPtr = std::shared_ptr<arrow::Array>;
using Converted = ArrowResult<std::optional<ArrayPtr>>;

bool is_sequence(Tag tag) {
  return tag == Tag::Serie || tag == Tag::SerieView || tag == Tag::FixedSizeSerie || tag == Tag::LargeSerie ||
         tag == Tag::LargeSerieView;
}

// The validity of the visible rows: the array's own validity under the
// parent's exposure, charged when both count.
ArrowResult<Exposure> visible_rows(const arrow::Array& array, const Exposure& parent, budget::SizeBudget& budget) {
  if (array.null_count() != 0 && parent) {
    const auto bits = static_cast<uint64_t>(array.length());
    if (bits > UINT64_MAX - 7) return ArrowRecordError::physical_limit(budget::label::bitmap_bytes, budget::BYTE_BUDGET, bits);
    KS_TRY(budget::add_bytes(budget, (bits + 7) / 8));
  }
  return struct_child_exposure(array, parent);
}

std::optional<arrow_bridge::ParentValidity> parent_validity(const Exposure& visible) {
  if (!visible) return std::nullopt;
  const int64_t set = arrow::internal::CountSetBits(visible->bits->data(), visible->offset, visible->length);
  return arrow_bridge::ParentValidity{visible->bits->data(), visible->offset, visible->length, visible->length - set};
}

// The array's validity bitmap starting at its first row, for an array
// rebuilt at offset 0 (shared when it already starts there).
ArrowResult<std::shared_ptr<arrow::Buffer>> validity_from_start(const arrow::Array& array) {
  if (array.null_bitmap_data() == nullptr || array.null_count() == 0) return std::shared_ptr<arrow::Buffer>();
  if (array.offset() == 0) return array.null_bitmap();
  auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), array.null_bitmap_data(), array.offset(),
                                            array.length());
  if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
  return std::move(copied).ValueUnsafe();
}

// A struct array at offset 0 over its children seen from its first row.
ArrowResult<ArrayPtr> struct_from_start(const ArrayPtr& array) {
  const auto& structs = static_cast<const arrow::StructArray&>(*array);
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  for (int i = 0; i < structs.num_fields(); ++i) children.push_back(structs.field(i)->data());
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity_from_start(structs));
  return arrow::MakeArray(arrow::ArrayData::Make(structs.type(), structs.length(), {std::move(bitmap)},
                                                 std::move(children), structs.null_count(), 0));
}

// Lists of 32-bit (list, map) or 64-bit (large list) offsets over `child`.
template <class ListArray>
ArrowResult<ArrayPtr> lists_from_arrow(const Field& child, const ArrayPtr& array, const Exposure& parent,
                                       budget::SizeBudget& budget) {
  using Offset = typename ListArray::offset_type;
  const auto& lists = static_cast<const ListArray&>(*array);
  const int64_t rows = lists.length();
  ArrayPtr values = lists.values();
  const ArrayPtr source_values = values;
  std::span<const Offset> offsets(lists.raw_value_offsets(), static_cast<std::size_t>(rows) + 1);
  std::shared_ptr<arrow::Buffer> fresh;
  // Rebase offsets that do not start at 0: offsets from 0 in a fresh buffer,
  // the child cut to the items they reach.
  const Offset first = offsets.front();
  const Offset last = offsets.back();
  if (first < 0 || last < first || static_cast<int64_t>(last) > values->length()) {
    return budget::incompatible("nested Arrow offsets select values outside their child array");
  }
  // An Arrow window over lists (an array offset into offsets that start at
  // 0) keeps its buffers: the rows it leaves out are the rows of the lists it
  // was cut from, never read through it.
  const Offset buffer_first = *(lists.raw_value_offsets() - lists.offset());
  if (buffer_first != 0) {
    KS_TRY(budget::add_bytes(budget, (static_cast<uint64_t>(rows) + 1) * sizeof(Offset)));
    auto made = arrow::AllocateBuffer((rows + 1) * static_cast<int64_t>(sizeof(Offset)));
    if (!made.ok()) return ArrowRecordError::arrow(made.status());
    fresh = std::move(made).ValueUnsafe();
    auto* out = reinterpret_cast<Offset*>(fresh->mutable_data());
    for (int64_t r = 0; r <= rows; ++r) out[r] = offsets[static_cast<std::size_t>(r)] - first;
    offsets = std::span<const Offset>(out, static_cast<std::size_t>(rows) + 1);
    values = values->Slice(first, last - first);
  } else if (lists.offset() == 0 && static_cast<int64_t>(last) < values->length()) {
    // Items past the last row's end belong to no row: the child ends where
    // the rows do.
    values = values->Slice(0, last);
  }
  KS_ASSIGN_OR_RETURN(Exposure visible, visible_rows(lists, parent, budget));
  std::optional<arrow_bridge::ParentValidity> validity = parent_validity(visible);
  const arrow_bridge::ParentValidity* v = validity ? &*validity : nullptr;
  // Items behind the array's own null rows leave a child that could not
  // hold them. Rows an enclosing column hides (its nulls, or the rows a
  // window over it leaves out) only mask their items: they are never read,
  // and dropping them would copy every window over nested lists.
  std::optional<arrow_bridge::ParentValidity> own;
  if (lists.null_count() != 0 && lists.null_bitmap_data() != nullptr) {
    own = arrow_bridge::ParentValidity{lists.null_bitmap_data(), lists.offset(), rows, lists.null_count()};
  }
  KS_ASSIGN_OR_RETURN(std::optional<arrow_bridge::HiddenDrop> dropped,
                      arrow_bridge::drop_hidden_values(offsets, values, child.dtype(), own ? &*own : nullptr,
                                                       budget));
  if (dropped) {
    fresh = std::move(dropped->offsets);
    offsets = std::span<const Offset>(reinterpret_cast<const Offset*>(fresh->data()), static_cast<std::size_t>(rows) + 1);
    values = std::move(dropped->child);
  }
  // A map reads its keys and items from the entries' children as they
  // stand, past any offset of the entries themselves: the entries start at 0.
  if (lists.type_id() == arrow::Type::MAP && values->offset() != 0) {
    KS_ASSIGN_OR_RETURN(values, struct_from_start(values));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> exposed,
                      arrow_bridge::child_validity_from_parent(offsets, static_cast<uint64_t>(values->length()), v,
                                                               budget));
  Exposure child_mask;
  if (exposed) child_mask = ExposureMask{std::move(exposed), 0, values->length()};
  KS_ASSIGN_OR_RETURN(ArrayPtr converted, serie_column_from_arrow(child, values, child_mask, budget));
  if (!fresh && converted == source_values) return array;
  std::shared_ptr<arrow::ArrayData> data;
  if (fresh) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity_from_start(lists));
    data = arrow::ArrayData::Make(lists.type(), rows, {std::move(bitmap), std::move(fresh)},
                                  {converted->data()}, lists.null_count(), 0);
  } else {
    data = lists.data()->Copy();
    data->child_data[0] = converted->data();
  }
  return arrow::MakeArray(std::move(data));
}

// List views of 32-bit (list view) or 64-bit (large list view) offsets and
// sizes, laid out as a view column keeps them: rows back to back in row
// order from the child's first item to its last, a null row empty. Views
// already so keep their buffers (cut to the items they reach, unless they
// are a window over a longer array); any others (rows out of order, over
// one another, or null rows holding items) are gathered into that order.
// The items then go through their own field, masked where no visible row
// shows them.
template <class ViewArray>
ArrowResult<ArrayPtr> views_from_arrow(const Field& child, const ArrayPtr& array, const Exposure& parent,
                                       budget::SizeBudget& budget) {
  using Offset = typename ViewArray::offset_type;
  const auto& views = static_cast<const ViewArray&>(*array);
  const int64_t rows = views.length();
  if (rows == 0) return array;
  std::optional<arrow_bridge::ParentValidity> own;
  if (views.null_count() != 0 && views.null_bitmap_data() != nullptr) {
    own = arrow_bridge::ParentValidity{views.null_bitmap_data(), views.offset(), rows, views.null_count()};
  }
  std::span<const Offset> offsets(views.raw_value_offsets(), static_cast<std::size_t>(rows));
  std::span<const Offset> sizes(views.raw_value_sizes(), static_cast<std::size_t>(rows));
  KS_ASSIGN_OR_RETURN(std::optional<arrow_bridge::HiddenViewDrop> dropped,
                      arrow_bridge::drop_hidden_views(offsets, sizes, views.values(), child.dtype(),
                                                      own ? &*own : nullptr, budget));
  std::shared_ptr<arrow::Buffer> new_offsets;
  std::shared_ptr<arrow::Buffer> new_sizes;
  ArrayPtr values = views.values();
  // An Arrow window over views in order keeps its buffers, as a window over
  // lists does: the rows it leaves out are never read through it.
  bool kept = false;
  if (dropped) {
    new_offsets = std::move(dropped->offsets);
    new_sizes = std::move(dropped->sizes);
    values = std::move(dropped->child);
  } else {
    // Back to back already: the rows reach the items from the first row's
    // start to the last row's end.
    const Offset first = offsets.front();
    Offset end = 0;
    const bool past = __builtin_add_overflow(offsets.back(), sizes.back(), &end);
    if (past || first < 0 || end < first || static_cast<int64_t>(end) > values->length()) {
      return budget::incompatible("nested Arrow offsets select values outside their child array");
    }
    kept = views.offset() != 0 || (first == 0 && static_cast<int64_t>(end) == values->length());
    if (!kept) values = values->Slice(first, end - first);
    if (kept || first == 0) {
      new_offsets = views.data()->buffers[1];
      new_sizes = views.data()->buffers[2];
    } else {
      KS_TRY(budget::add_bytes(budget, 2 * static_cast<uint64_t>(rows) * sizeof(Offset)));
      auto made_offsets = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(Offset)));
      auto made_sizes = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(Offset)));
      if (!made_offsets.ok()) return ArrowRecordError::arrow(made_offsets.status());
      if (!made_sizes.ok()) return ArrowRecordError::arrow(made_sizes.status());
      auto* out_offsets = reinterpret_cast<Offset*>((*made_offsets)->mutable_data());
      auto* out_sizes = reinterpret_cast<Offset*>((*made_sizes)->mutable_data());
      for (int64_t r = 0; r < rows; ++r) {
        out_offsets[r] = offsets[static_cast<std::size_t>(r)] - first;
        out_sizes[r] = sizes[static_cast<std::size_t>(r)];
      }
      new_offsets = std::move(made_offsets).ValueUnsafe();
      new_sizes = std::move(made_sizes).ValueUnsafe();
    }
  }
  // The rows now lie back to back: as list offsets they are each row's
  // start and the last row's end, which the child's exposure is read from.
  const auto* laid = kept ? views.raw_value_offsets() : reinterpret_cast<const Offset*>(new_offsets->data());
  const auto* lengths = kept ? views.raw_value_sizes() : reinterpret_cast<const Offset*>(new_sizes->data());
  KS_ASSIGN_OR_RETURN(Exposure visible, visible_rows(views, parent, budget));
  std::optional<arrow_bridge::ParentValidity> validity = parent_validity(visible);
  Exposure child_mask;
  if (validity && validity->null_count != 0) {
    KS_TRY(budget::add_bytes(budget, (static_cast<uint64_t>(rows) + 1) * sizeof(Offset)));
    std::vector<Offset> bounds(laid, laid + rows);
    bounds.push_back(static_cast<Offset>(laid[rows - 1] + lengths[rows - 1]));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> exposed,
                        arrow_bridge::child_validity_from_parent(std::span<const Offset>(bounds),
                                                                 static_cast<uint64_t>(values->length()), &*validity,
                                                                 budget));
    if (exposed) child_mask = ExposureMask{std::move(exposed), 0, values->length()};
  }
  KS_ASSIGN_OR_RETURN(ArrayPtr converted, serie_column_from_arrow(child, values, child_mask, budget));
  if (kept) {
    if (converted == values) return array;
    std::shared_ptr<arrow::ArrayData> data = views.data()->Copy();
    data->child_data[0] = converted->data();
    return arrow::MakeArray(std::move(data));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity_from_start(views));
  return arrow::MakeArray(arrow::ArrayData::Make(views.type(), rows,
                                                 {std::move(bitmap), std::move(new_offsets), std::move(new_sizes)},
                                                 {converted->data()}, views.null_count(), 0));
}

// Fixed-size lists: row r holds the N items from (offset + r) * N, so the
// child is cut to the rows' items and hides the items of rows that are not
// visible (they cannot be dropped from a fixed width), before the items go
// through their own field.
ArrowResult<ArrayPtr> fixed_lists_from_arrow(const Field& child, const ArrayPtr& array, const Exposure& parent,
                                             budget::SizeBudget& budget) {
  const auto& lists = static_cast<const arrow::FixedSizeListArray&>(*array);
  const int64_t rows = lists.length();
  const int64_t width = lists.list_type()->list_size();
  const ArrayPtr& items = lists.values();
  const int64_t first = lists.offset() * width;
  const int64_t count = rows * width;
  if (first + count > items->length()) {
    return budget::incompatible("nested Arrow offsets select values outside their child array");
  }
  const bool whole = first == 0 && count == items->length();
  ArrayPtr values = whole ? items : items->Slice(first, count);
  KS_ASSIGN_OR_RETURN(Exposure visible, visible_rows(lists, parent, budget));
  std::optional<arrow_bridge::ParentValidity> validity = parent_validity(visible);
  Exposure child_mask;
  if (validity && validity->null_count != 0 && count != 0) {
    const auto bits = static_cast<uint64_t>(count);
    if (bits > UINT64_MAX - 7) return ArrowRecordError::physical_limit(budget::label::bitmap_bytes, budget::BYTE_BUDGET, bits);
    KS_TRY(budget::add_bytes(budget, (bits + 7) / 8));
    auto made = arrow::AllocateEmptyBitmap(count);
    if (!made.ok()) return ArrowRecordError::arrow(made.status());
    uint8_t* out = (*made)->mutable_data();
    for (int64_t r = 0; r < rows; ++r) {
      if (arrow::bit_util::GetBit(validity->bits, validity->offset + r)) {
        arrow::bit_util::SetBitsTo(out, r * width, width, true);
      }
    }
    child_mask = ExposureMask{std::shared_ptr<arrow::Buffer>(std::move(made).ValueUnsafe()), 0, count};
  }
  KS_ASSIGN_OR_RETURN(ArrayPtr converted, serie_column_from_arrow(child, values, child_mask, budget));
  if (converted == values) return array;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity_from_start(lists));
  return arrow::MakeArray(arrow::ArrayData::Make(lists.type(), rows, {std::move(bitmap)}, {converted->data()},
                                                 lists.null_count(), 0));
}

ArrowResult<ArrayPtr> structs_from_arrow(const Field& field, const ArrayPtr& array, const Exposure& parent,
                                         budget::SizeBudget& budget) {
  const auto& structs = static_cast<const arrow::StructArray&>(*array);
  std::span<const Field> children = field.dtype().struct_fields();
  if (static_cast<std::size_t>(structs.num_fields()) != children.size()) return array;
  KS_ASSIGN_OR_RETURN(Exposure visible, visible_rows(structs, parent, budget));
  std::vector<std::shared_ptr<arrow::ArrayData>> converted(children.size());
  bool changed = false;
  for (std::size_t i = 0; i < children.size(); ++i) {
    ArrayPtr child = structs.field(static_cast<int>(i));
    KS_ASSIGN_OR_RETURN(ArrayPtr kept, serie_column_from_arrow(children[i], child, visible, budget));
    changed = changed || kept != child;
    converted[i] = kept->data();
  }
  if (!changed) return array;
  // The children are seen from the struct's first row: the struct starts there too.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity_from_start(structs));
  return arrow::MakeArray(arrow::ArrayData::Make(structs.type(), structs.length(), {std::move(bitmap)},
                                                 std::move(converted), structs.null_count(), 0));
}

}  // namespace

Converted map_column_from_arrow(const Field& field, const ArrayPtr& array, const Exposure& parent,
                                budget::SizeBudget& budget) {
  const Tag tag = field.dtype().tag();
  if ((tag != Tag::Map && tag != Tag::SortedMap) || array->type_id() != arrow::Type::MAP) return std::optional<ArrayPtr>();
  const Field& entries = field.dtype().map_type()->entries;
  ArrowStatus keys = validate_map_keys(tag == Tag::SortedMap, entries, *array, parent, budget);
  if (!keys) {
    // The column is named inside the key check's own detail, so the error's
    // kind is said once; any other failure is named by its whole message.
    const Text* detail = keys.error().incompatible_detail();
    const std::string said = detail != nullptr ? std::string(detail->view()) : keys.error().message();
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("column " + std::string(field.name().view()) + ": " + said));
  }
  KS_ASSIGN_OR_RETURN(ArrayPtr kept, lists_from_arrow<arrow::MapArray>(entries, array, parent, budget));
  return std::optional<ArrayPtr>(std::move(kept));
}

Converted sequence_column_from_arrow(const Field& field, const ArrayPtr& array, const Exposure& parent,
                                     budget::SizeBudget& budget) {
  if (!is_sequence(field.dtype().tag()) || field.dtype().item_field() == nullptr) return std::optional<ArrayPtr>();
  const Field& item = *field.dtype().item_field();
  switch (array->type_id()) {
    case arrow::Type::LIST: {
      KS_ASSIGN_OR_RETURN(ArrayPtr kept, lists_from_arrow<arrow::ListArray>(item, array, parent, budget));
      return std::optional<ArrayPtr>(std::move(kept));
    }
    case arrow::Type::LARGE_LIST: {
      KS_ASSIGN_OR_RETURN(ArrayPtr kept, lists_from_arrow<arrow::LargeListArray>(item, array, parent, budget));
      return std::optional<ArrayPtr>(std::move(kept));
    }
    case arrow::Type::LIST_VIEW: {
      KS_ASSIGN_OR_RETURN(ArrayPtr kept, views_from_arrow<arrow::ListViewArray>(item, array, parent, budget));
      return std::optional<ArrayPtr>(std::move(kept));
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      KS_ASSIGN_OR_RETURN(ArrayPtr kept, views_from_arrow<arrow::LargeListViewArray>(item, array, parent, budget));
      return std::optional<ArrayPtr>(std::move(kept));
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      KS_ASSIGN_OR_RETURN(ArrayPtr kept, fixed_lists_from_arrow(item, array, parent, budget));
      return std::optional<ArrayPtr>(std::move(kept));
    }
    default:
      return std::optional<ArrayPtr>(array);
  }
}

ArrowResult<ArrayPtr> serie_column_from_arrow(const Field& field, const ArrayPtr& array, const Exposure& parent,
                                              budget::SizeBudget& budget) {
  KS_ASSIGN_OR_RETURN(std::optional<ArrayPtr> map, map_column_from_arrow(field, array, parent, budget));
  if (map) return std::move(*map);
  KS_ASSIGN_OR_RETURN(std::optional<ArrayPtr> sequence, sequence_column_from_arrow(field, array, parent, budget));
  if (sequence) return std::move(*sequence);
  if (field.dtype().tag() == Tag::Struct && array->type_id() == arrow::Type::STRUCT) {
    return structs_from_arrow(field, array, parent, budget);
  }
  return array;
}

ArrowResult<serie::Serie> serie_from_outside_arrow(Field field, std::shared_ptr<arrow::Array> array,
                                                   serie::BufferCheck check) {
  KS_ASSIGN_OR_RETURN(serie::Serie column, arrow_bridge::serie_from_arrow_array(field, std::move(array), std::nullopt,
                                                                               serie::ProvenValues::unknown(), check));
  if (column.is_run()) return column;
  const serie::TypedSerie& typed = *column.typed();
  budget::SizeBudget budget;
  KS_ASSIGN_OR_RETURN(ArrayPtr kept, serie_column_from_arrow(typed.field, typed.array, std::nullopt, budget));
  if (kept == typed.array) return column;
  Result<serie::Serie> rebuilt = serie::serie_from_arrow(typed.field, std::move(kept), serie::BufferCheck::Done);
  if (!rebuilt) return ArrowRecordError::core(std::move(rebuilt.error()));
  return std::move(*rebuilt);
}

ArrowResult<serie::Serie> serie_from_outside_arrow_inferred(Field field, std::shared_ptr<arrow::Array> array,
                                                            serie::BufferCheck check) {
  field.set_nullable(true);
  KS_ASSIGN_OR_RETURN(serie::Serie column, serie_from_outside_arrow(std::move(field), std::move(array), check));
  if (serie::serie_null_count(column) == 0) column.make_unique().field.set_nullable(false);
  return column;
}

}  // namespace kestrum::cast
