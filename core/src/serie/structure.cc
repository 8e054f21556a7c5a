/*
 * Changes struct columns by taking them apart and putting them together again. Arrow arrays are
 * immutable, so a change collects the child arrays, swaps, drops or adds one, and has rebuild make
 * a new struct array with the old length and validity. without_child wraps the result in a new
 * column, while set_child and set_cell store it through make_unique as their last step. set_cell
 * calls itself for longer paths, so a deep write rebuilds one struct array per level. A child's
 * position in the field list is also its position in the array, so both lists must change
 * together.
 */
#include "kestrum/serie/structure.h"

#include <arrow/array.h>
#include <arrow/util/bitmap_ops.h>

#include <fmt/format.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/mutation.h"

namespace kestrum::serie {
namespace {

constexpr std::string_view kAlignedPanic = "a record column's children hold its rows: no public path misaligns them";

Error struct_error(std::string_view name, std::string reason) {
  return Error::invalid_record(Text::copy_unchecked(name), Text::copy_unchecked(reason));
}

// With duplicate names the first match wins, so a later one can't be reached by name.
std::optional<std::size_t> child_position(const Field& field, std::string_view name) {
  std::span<const Field> children = field.dtype().struct_fields();
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].name() == name) return i;
  }
  return std::nullopt;
}

Error no_child_error(const Field& field, std::string_view name) {
  return struct_error(field.name().view(),
                      fmt::format("{} has no child named {}", field.name().view(), quoted(name)));
}

// The cast is unchecked, so the column must be typed and hold a struct array. set_child and
// set_cell test the variant first; struct_children and without_child leave that to their callers.
const arrow::StructArray& struct_array(const Serie& column) {
  return static_cast<const arrow::StructArray&>(*column.typed()->array);
}

// The struct column of `field` over `children` (one array per child field)
// keeping `old`'s row count and validity.
std::shared_ptr<arrow::Array> rebuild(const arrow::StructArray& old, const Field& field,
                                      const std::vector<std::shared_ptr<arrow::Array>>& children) {
  // The type comes from the field and not from the old array, because the child list may have
  // changed. `children` must match the field's children in number, order and type.
  Result<std::shared_ptr<arrow::DataType>> type = datatype::datatype_to_arrow(field.dtype());
  if (!type) panic(kAlignedPanic);
  std::shared_ptr<arrow::Buffer> bitmap;
  int64_t nulls = 0;
  // Without nulls the bitmap stays unset, which Arrow reads as every row present. Otherwise the
  // copy moves the bits to start at zero: with an offset of 3 and a length of 5, bits 3 to 7
  // become bits 0 to 4.
  if (old.null_bitmap_data() != nullptr && old.null_count() > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), old.null_bitmap_data(), old.offset(),
                                              old.length());
    if (!copied.ok()) panic(kAlignedPanic);
    bitmap = std::move(copied).ValueUnsafe();
    nulls = old.null_count();
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> child_data;
  child_data.reserve(children.size());
  for (const auto& c : children) child_data.push_back(c->data());
  // The length is taken from the old array, so a struct left with no children still has its rows.
  // Offset 0 fits because the bitmap was realigned and field() hands out children already cut to
  // the struct's own offset and length.
  auto data = arrow::ArrayData::Make(*type, old.length(), {bitmap}, std::move(child_data), nulls, 0);
  return arrow::MakeArray(data);
}

std::vector<std::shared_ptr<arrow::Array>> child_arrays(const arrow::StructArray& a) {
  std::vector<std::shared_ptr<arrow::Array>> out;
  out.reserve(static_cast<std::size_t>(a.num_fields()));
  for (int i = 0; i < a.num_fields(); ++i) out.push_back(a.field(i));
  return out;
}

}  // namespace

std::vector<Serie> struct_children(const Serie& column) {
  const TypedSerie& t = *column.typed();
  std::span<const Field> fields = t.field.dtype().struct_fields();
  const arrow::StructArray& a = struct_array(column);
  std::vector<Serie> out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Result<SerieVariant> v = serie_variant_of(fields[i]);
    if (!v) panic(kAlignedPanic);
    // The struct's validity is not merged into the child, so at an absent row the child shows
    // whatever its own array holds.
    out.push_back(Serie::from_typed(
        *v, Arc<TypedSerie>::make(TypedSerie{fields[i], a.field(static_cast<int>(i)), t.to_scalar})));
  }
  return out;
}

Result<Serie> without_child(const Serie& column, std::string_view name) {
  const Field& field = column.typed()->field;
  std::optional<std::size_t> at = child_position(field, name);
  if (!at) return no_child_error(field, name);
  std::span<const Field> fields = field.dtype().struct_fields();
  std::vector<Field> kept(fields.begin(), fields.end());
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*at));
  Field shortened = field.with_dtype(datatype::struct_datatype(std::move(kept)));
  const arrow::StructArray& a = struct_array(column);
  std::vector<std::shared_ptr<arrow::Array>> children = child_arrays(a);
  // The same position leaves the field list and the array list, which keeps each remaining array
  // beside its field.
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(*at));
  std::shared_ptr<arrow::Array> array = rebuild(a, shortened, children);
  return Serie::from_typed(column.variant(),
                           Arc<TypedSerie>::make(TypedSerie{std::move(shortened), std::move(array), column.typed()->to_scalar}));
}

Status set_child(Serie& column, Serie child) {
  if (column.variant() != SerieVariant::Struct) return error_not_record_column(column, "holds no child");
  // Tested before child.typed()->field is read, since a run has no field to store.
  if (child.is_run()) {
    return Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field"));
  }
  const Field& field = column.typed()->field;
  uint64_t rows = serie_len(column);
  uint64_t child_rows = serie_len(child);
  // All children of a struct array share its length, so a child of another length is refused, not
  // padded or cut.
  if (child_rows != rows) {
    return struct_error(field.name().view(), fmt::format("a child of {} rows does not fit the {} rows {} holds",
                                                         child_rows, rows, field.name().view()));
  }
  const Field& child_field = child.typed()->field;
  std::span<const Field> fields = field.dtype().struct_fields();
  std::vector<Field> next(fields.begin(), fields.end());
  const arrow::StructArray& a = struct_array(column);
  std::vector<std::shared_ptr<arrow::Array>> children = child_arrays(a);
  std::optional<std::size_t> at = child_position(field, child_field.name().view());
  // The field goes in with its array, so a replacement may also change the child's type. With
  // children a and b, a new b overwrites position 1, while a c lands at position 2.
  if (at) {
    next[*at] = child_field;
    children[*at] = child.typed()->array;
  } else {
    next.push_back(child_field);
    children.push_back(child.typed()->array);
  }
  // The type is set on a copy, so a refusal here returns with the column untouched.
  Field changed = field;
  KS_TRY(field::set_field_dtype(changed, datatype::struct_datatype(std::move(next))));
  std::shared_ptr<arrow::Array> array = rebuild(a, changed, children);
  // `field` and `a` refer into the column, so everything that reads them has to come before this
  // point.
  TypedSerie& t = column.make_unique();
  t.field = std::move(changed);
  t.array = std::move(array);
  return {};
}

Status set_cell(Serie& column, std::span<const datatype::PathSegment> path, uint64_t row, Scalar value) {
  if (column.variant() != SerieVariant::Struct) return error_not_record_column(column, "holds no cell");
  const Field& field = column.typed()->field;
  std::string_view name = field.name().view();
  // Must precede the null test, because IsNull does no bounds check.
  KS_TRY(check_row_index(name, row, serie_len(column)));
  const arrow::StructArray& a = struct_array(column);
  // A value written under an absent row would stay hidden behind the struct's null bit. Nested
  // calls repeat this test, so an absent inner struct is refused too.
  if (a.IsNull(static_cast<int64_t>(row))) {
    return struct_error(name, fmt::format("row {} of {} is absent; set the whole row", row, name));
  }
  if (path.empty()) return struct_error(name, fmt::format("a cell of {} is a child's name, got an empty path", name));
  const auto* segment = std::get_if<datatype::NameSegment>(&path.front());
  if (segment == nullptr) {
    std::string written;
    datatype::write_path_segment(written, path.front());
    return struct_error(name, fmt::format("a cell of {} is a child's name, got {}", name, written));
  }
  std::optional<std::size_t> at = child_position(field, segment->name.view());
  if (!at) return no_child_error(field, segment->name.view());
  // `child` is a separate column object, so the array it holds after the write has to be put back
  // into the struct below.
  Serie child = struct_children(column)[*at];
  if (path.size() > 1) {
    if (child.variant() != SerieVariant::Struct) {
      return struct_error(name, fmt::format("{} of {} is not a record column, so it holds no cell {}",
                                            quoted(segment->name.view()), name,
                                            child.typed()->field.name().view()));
    }
    // For the path a, b this call writes b inside the local a, and the code below then builds that
    // a into the column.
    KS_TRY(set_cell(child, path.subspan(1), row, std::move(value)));
  } else {
    KS_TRY(serie_set_row(child, row, std::move(value)));
  }
  std::vector<std::shared_ptr<arrow::Array>> children = child_arrays(a);
  children[*at] = child.typed()->array;
  // The field is reused as it is, so the write must have left the child's type and row count
  // unchanged.
  std::shared_ptr<arrow::Array> array = rebuild(a, field, children);
  column.make_unique().array = std::move(array);
  return {};
}

}  // namespace kestrum::serie
