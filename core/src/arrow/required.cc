/*
 * Finds the first null that a required field may not hold, and builds the schema that says which
 * stored fields are required. The check goes column by column and down through structs, lists and
 * maps. A pass over null counts decides whether rows need visiting, and a flag per row carries
 * down which values are visible under their parents, while the path text grows with each level to
 * name the place in the error. The second half rebuilds stored types with nullability looked up in
 * a declaration. Fields and values are passed separately, so a batch can be checked against
 * nullabilities other than its own.
 */
#include "kestrum/arrow/required.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/serie/value_path.h"
#include "kestrum/string/fold.h"

namespace kestrum::arrow_bridge {

Error error_required_null(std::string_view path) {
  return Error::invalid_record(Text::copy_unchecked(std::string(path)),
                               Text::from_static("expected a value for a required column, got null"));
}

// Recognises the error by its kind and the end of its message, so the path in front does not
// matter. The wording must stay the same as in error_required_null, or such errors are no longer
// recognised.
bool is_required_null(const Error& error) {
  return error.kind() == ErrorKind::InvalidRecord &&
         error.message().ends_with(": expected a value for a required column, got null");
}

namespace {

// Per row of the array at hand, whether every enclosing struct holds a value
// there and every enclosing list reaches it; absent, every row is shown.
using Shown = std::vector<bool>;

// The bitmap pointer is not moved for a slice, so the array's offset is added: row 0 of an array
// sliced at 3 reads bit 3. Without a bitmap the row counts as valid.
bool valid_at(const arrow::Array& array, int64_t row) {
  const uint8_t* bits = array.null_bitmap_data();
  return bits == nullptr || arrow::bit_util::GetBit(bits, array.offset() + row);
}

bool shown_at(const Shown* shown, int64_t row) { return shown == nullptr || (*shown)[static_cast<std::size_t>(row)]; }

// Extends a copy, so sibling fields all start from the same parent path.
std::string with_segment(const std::string& parent, const serie::ValuePath& segment) {
  std::string path = parent;
  serie::write_value_path_segment(path, segment);
  return path;
}

// The value array of a list-like column and the field of its items; nothing
// for any other column.
struct Items {
  // Both pointers are borrowed, from the field's type and from the array, and are valid only while
  // those live. They are set together or both null.
  const arrow::Field* field = nullptr;
  const arrow::Array* values = nullptr;
};

// `field`'s type has the array's layout; the nullability of the fields below
// is read from it, the values from the array.
Items items_of(const arrow::Field& field, const arrow::Array& array) {
  const arrow::DataType& type = *field.type();
  // The array's type id picks the cast for the type as well. The casts are unchecked, so a field
  // whose type has another layout must not get here.
  switch (array.type_id()) {
    case arrow::Type::LIST:
    // Arrow's map classes derive from its list classes, so one cast serves both. A map's items are
    // its entries, a struct of key and value.
    case arrow::Type::MAP: {
      // `values()` is the whole child array, even when the list is a slice; the list's offsets
      // index into it.
      const auto& list = static_cast<const arrow::ListArray&>(array);
      return {static_cast<const arrow::ListType&>(type).value_field().get(), list.values().get()};
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      return {static_cast<const arrow::LargeListType&>(type).value_field().get(), list.values().get()};
    }
    case arrow::Type::LIST_VIEW: {
      const auto& list = static_cast<const arrow::ListViewArray&>(array);
      return {static_cast<const arrow::ListViewType&>(type).value_field().get(), list.values().get()};
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      const auto& list = static_cast<const arrow::LargeListViewArray&>(array);
      return {static_cast<const arrow::LargeListViewType&>(type).value_field().get(), list.values().get()};
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      return {static_cast<const arrow::FixedSizeListType&>(type).value_field().get(), list.values().get()};
    }
    default: return {};
  }
}

// Whether a field at or below `field` that is not nullable holds a null
// anywhere in its array: only then are rows visited.
bool may_refuse(const arrow::Field& field, const arrow::Array& array) {
  if (array.type_id() == arrow::Type::NA) return false;
  // True means only that rows must be looked at. The null may still sit under a null struct or in
  // an item no row reaches, which check_column sorts out.
  if (!field.nullable() && array.null_count() > 0) return true;
  if (array.type_id() == arrow::Type::STRUCT) {
    const auto& record = static_cast<const arrow::StructArray&>(array);
    const auto& type = static_cast<const arrow::StructType&>(*field.type());
    for (int i = 0; i < type.num_fields(); ++i) {
      if (may_refuse(*type.field(i), *record.field(i))) return true;
    }
    return false;
  }
  Items items = items_of(field, array);
  return items.values != nullptr && may_refuse(*items.field, *items.values);
}

// Per item of a list-like column, whether a shown row that holds a value
// reaches it.
template <class List>
Shown reached_items(const List& list, const Shown* shown, int64_t items) {
  // Starts with every item hidden; rows then mark what they reach. Lists that share items, as list
  // views may, just mark them again.
  Shown reached(static_cast<std::size_t>(items), false);
  for (int64_t row = 0; row < list.length(); ++row) {
    // A null row can still span items by its offsets, and those must not count as reached.
    if (!shown_at(shown, row) || !valid_at(list, row)) continue;
    // Offsets are positions in the whole child array. With offsets 0, 2, 5, 6 and the first row
    // sliced away, the row now first marks items 2, 3 and 4, while 0 and 1 stay hidden.
    const int64_t first = list.value_offset(row);
    const int64_t end = first + list.value_length(row);
    for (int64_t item = first; item < end; ++item) reached[static_cast<std::size_t>(item)] = true;
  }
  return reached;
}

Shown reached_items_of(const arrow::Array& array, const Shown* shown, int64_t items) {
  switch (array.type_id()) {
    case arrow::Type::LIST:
    case arrow::Type::MAP: return reached_items(static_cast<const arrow::ListArray&>(array), shown, items);
    case arrow::Type::LARGE_LIST: return reached_items(static_cast<const arrow::LargeListArray&>(array), shown, items);
    case arrow::Type::LIST_VIEW: return reached_items(static_cast<const arrow::ListViewArray&>(array), shown, items);
    case arrow::Type::LARGE_LIST_VIEW:
      return reached_items(static_cast<const arrow::LargeListViewArray&>(array), shown, items);
    // Fixed-size lists are the one kind left here, since the caller returns earlier for arrays
    // that items_of finds no values in.
    default: return reached_items(static_cast<const arrow::FixedSizeListArray&>(array), shown, items);
  }
}

// The first shown null of a field that is not nullable, at `path` (the
// field's own place) or below it: struct children where the struct holds a
// value, list items and map entries their shown rows reach.
Status check_column(const arrow::Field& field, const arrow::Array& array, const Shown* shown, const std::string& path) {
  // Asked again at each level, so a branch without a suspect null is left before any flags are
  // built for it.
  if (!may_refuse(field, array)) return {};
  const bool has_nulls = array.null_count() > 0;
  if (!field.nullable() && has_nulls) {
    for (int64_t row = 0; row < array.length(); ++row) {
      // A null under a hidden parent is passed over, and the search goes on to later rows and then
      // to the fields below.
      if (shown_at(shown, row) && !valid_at(array, row)) return error_required_null(path);
    }
  }
  const serie::ValuePath root = serie::ValuePath::root();
  if (array.type_id() == arrow::Type::STRUCT) {
    const auto& record = static_cast<const arrow::StructArray&>(array);
    std::optional<Shown> below;
    // When the struct has no nulls and every row is shown, its children are fully shown too, and a
    // null pointer says so without a vector.
    if (has_nulls || shown != nullptr) {
      below.emplace(static_cast<std::size_t>(array.length()));
      for (int64_t row = 0; row < array.length(); ++row) {
        (*below)[static_cast<std::size_t>(row)] = shown_at(shown, row) && valid_at(array, row);
      }
    }
    const auto& type = static_cast<const arrow::StructType&>(*field.type());
    for (int i = 0; i < type.num_fields(); ++i) {
      // Arrow cuts a struct's children to the struct's own rows, so the flags fit them index for
      // index. If `$.s` is valid, null, valid and its required child x holds 1, null, null, the
      // flags are true, false, true: row 1 is passed over and row 2 is refused at `$.s.x`.
      KS_TRY(check_column(*type.field(i), *record.field(i), below ? &*below : nullptr,
                          with_segment(path, root.child_name(type.field(i)->name()))));
    }
    return {};
  }
  Items items = items_of(field, array);
  if (items.values == nullptr) return {};
  // A sliced list holds items no row reaches: only the reached ones count.
  const Shown reached = reached_items_of(array, shown, items.values->length());
  const serie::ValuePath segment =
      array.type_id() == arrow::Type::MAP ? root.child(serie::ValuePathKind::MapEntries)
                                          : root.child(serie::ValuePathKind::AllItems);
  // From here the flags count items instead of rows, and the items are checked like a column of
  // their own.
  return check_column(*items.field, *items.values, &reached, with_segment(path, segment));
}

}  // namespace

// The batch's own schema serves as the declaration.
Status check_required_values(const arrow::RecordBatch& batch) { return check_required_values(*batch.schema(), batch); }

Status check_required_values(const arrow::Schema& fields, const arrow::RecordBatch& batch) {
  const serie::ValuePath root = serie::ValuePath::root();
  // Fields and columns are paired by position, not by name, and the check ends with the shorter of
  // the two.
  for (int i = 0; i < batch.num_columns() && i < fields.num_fields(); ++i) {
    const arrow::Field& field = *fields.field(i);
    KS_TRY(check_column(field, *batch.column(i), nullptr, with_segment("$", root.child_name(field.name()))));
  }
  return {};
}

namespace {

const arrow::Field* declared_child(const arrow::StructType& declared, const std::string& name) {
  // Arrow answers null both for a missing name and for one that several fields share; either way
  // the loop below then takes the first field that matches without regard to case. An exact match
  // wins over an earlier one in other case.
  if (const std::shared_ptr<arrow::Field>& exact = declared.GetFieldByName(name)) return exact.get();
  for (const auto& child : declared.fields()) {
    if (string::equal_ignoring_ascii_case(child->name(), name)) return child.get();
  }
  return nullptr;
}

std::shared_ptr<arrow::Field> as_declared(const std::shared_ptr<arrow::Field>& stored, const arrow::Field* declared);

// The stored type with the nullability of the fields below it as declared;
// a kind the declaration does not share keeps its children nullable.
std::shared_ptr<arrow::DataType> type_as_declared(const arrow::DataType& stored, const arrow::DataType* declared) {
  // When the kinds differ, as with a stored list declared as a large list, the declaration's
  // children are not consulted.
  const bool same_kind = declared != nullptr && declared->id() == stored.id();
  auto item = [&](const std::shared_ptr<arrow::Field>& stored_item) {
    const arrow::Field* declared_item = same_kind && declared->num_fields() == 1 ? declared->field(0).get() : nullptr;
    return as_declared(stored_item, declared_item);
  };
  switch (stored.id()) {
    case arrow::Type::STRUCT: {
      const auto* within = same_kind ? static_cast<const arrow::StructType*>(declared) : nullptr;
      arrow::FieldVector children;
      for (const auto& child : stored.fields()) {
        // Children follow the stored order and are matched by name, so a declaration in another
        // order still applies.
        children.push_back(as_declared(child, within != nullptr ? declared_child(*within, child->name()) : nullptr));
      }
      return arrow::struct_(std::move(children));
    }
    case arrow::Type::LIST: return arrow::list(item(stored.field(0)));
    case arrow::Type::LARGE_LIST: return arrow::large_list(item(stored.field(0)));
    case arrow::Type::LIST_VIEW: return arrow::list_view(item(stored.field(0)));
    case arrow::Type::LARGE_LIST_VIEW: return arrow::large_list_view(item(stored.field(0)));
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(item(stored.field(0)),
                                    static_cast<const arrow::FixedSizeListType&>(stored).list_size());
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(stored);
      // Key and value are matched by their role, so the names the two sides give them do not
      // matter.
      const auto* within = same_kind ? static_cast<const arrow::MapType*>(declared) : nullptr;
      return std::make_shared<arrow::MapType>(
          as_declared(map.key_field(), within != nullptr ? within->key_field().get() : nullptr),
          as_declared(map.item_field(), within != nullptr ? within->item_field().get() : nullptr), map.keys_sorted());
    }
    // Null tells as_declared that there is nothing to rebuild and the stored type can be kept.
    default: return nullptr;
  }
}

// Calls type_as_declared, which calls back here for each child, so the declaration is followed
// down one level at a time. Once a field has no declaration, all the fields below it have none
// either.
std::shared_ptr<arrow::Field> as_declared(const std::shared_ptr<arrow::Field>& stored, const arrow::Field* declared) {
  const bool nullable = declared == nullptr || declared->nullable();
  std::shared_ptr<arrow::DataType> type =
      type_as_declared(*stored->type(), declared != nullptr ? declared->type().get() : nullptr);
  // Only name, type and nullability go into the new field; the stored field's metadata is not
  // carried over.
  return arrow::field(stored->name(), type != nullptr ? std::move(type) : stored->type(), nullable);
}

}  // namespace

std::shared_ptr<arrow::Schema> nullability_as_declared(const arrow::Schema& stored, const arrow::Schema& declared) {
  // Wraps the declared columns in a struct type so that top-level columns use the same name lookup
  // as struct children. It must outlive the loop, which uses pointers to its fields.
  const arrow::StructType within(declared.fields());
  arrow::FieldVector fields;
  for (const auto& column : stored.fields()) fields.push_back(as_declared(column, declared_child(within, column->name())));
  return arrow::schema(std::move(fields));
}

}  // namespace kestrum::arrow_bridge
