#pragma once
// The children of nested data types: which kinds hold fields, reading them by
// position, name and path, rebuilding a nested type around a new child list,
// editing one child, and flattening a schema into its leaves.
//
// Children by kind: the serie kinds hold their item field; the map kinds
// their entries field; a struct its fields; a union its members' fields;
// run_end_encoded its run_ends then values field; every other kind (the
// dictionary and the decimals included) none.
//
// Edits build a new child list and a new DataType and then replace the
// edited value whole; a failed edit leaves it exactly as it was. Untouched
// parameter blocks stay shared.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/string/word.h"

namespace kestrum::datatype {

// ---- Reading (never fails; a miss is null or none) ----

std::size_t child_count(const DataType& t) noexcept;
std::size_t child_count(const Field& f) noexcept;
const Field* child_at(const DataType& t, std::size_t position) noexcept;
const Field* child_at(const Field& f, std::size_t position) noexcept;
// The first child of that name (compared byte for byte).
const Field* child_field_by_name(const DataType& t, std::string_view name) noexcept;
std::optional<std::size_t> child_position_by_name(const DataType& t, std::string_view name) noexcept;
// The field a path text resolves to: a plain identifier is one name; any
// other text is read as a field path. Name segments look through series.
std::optional<Field> field_by_path(const DataType& t, std::string_view path);

// The leaves of a schema under dotted path names; a leaf under a nullable
// struct is nullable.
std::vector<Field> unnest_fields(const DataType& t);
// One level into each collection child: series and maps give their item or
// entries type, dictionaries their value type, run-end types their values.
std::vector<Field> explode_fields(const DataType& t);
// The same, one child at a time: the state borrows the parent, which must
// outlive it, and fixes the child count when made.
struct ExplodeState {
  const DataType* parent;
  std::size_t next;
  std::size_t count;
};
ExplodeState explode_state(const DataType& parent) noexcept;
// The next child unwrapped one level, or nothing after the last.
std::optional<Field> next_exploded_field(ExplodeState& state);

// Whether the type spans more than kDatatypeNestingLimit levels (a
// dictionary's key and value count one level below it). Looks no deeper
// than the limit.
bool exceeds_nesting_limit(const DataType& t) noexcept;
// "datatype nesting exceeds the limit of 64", the one wording of the limit.
std::string_view nesting_limit_message() noexcept;

// ---- Rebuilding and checking ----

// The same kind around a new child list of the same length.
Result<DataType> with_children(const DataType& t, std::vector<Field> children);
Status check_unique_child_names(std::span<const Field> children, Word label);
Status check_children(std::span<const Field> children, Word label);
std::vector<Field> clone_children(const DataType& t);
Result<std::vector<Field>> struct_children_for_edit(const DataType& t);
Result<std::vector<Field>> struct_field_children_for_edit(const Field& f);
// A struct of the fields; refuses repeated names ("StructType").
Result<DataType> struct_type_from_fields(std::vector<Field> fields);

// ---- Editing ----

Status set_child_at(DataType& t, std::size_t position, Field child);
Result<Field> remove_child_at(DataType& t, std::size_t position);
Status replace_child_at(Field& f, std::size_t position, Field child);
Result<Field> pop_child_at(Field& f, std::size_t position);
Status set_field_by_path(DataType& t, std::string_view path, Field child);
Result<Field> remove_field_by_path(DataType& t, std::string_view path);
Status set_field_by_path(Field& f, std::string_view path, Field child);
Result<Field> remove_field_by_path(Field& f, std::string_view path);

// ---- Debug form ----

}  // namespace kestrum::datatype
