#pragma once
// Parquet field identifiers over a field's tree: the field itself and,
// recursively, the children of its data type (struct fields, union members, a
// serie's item, a map's entries, a run-end layout's two fields). Each field
// carries its identifier under "PARQUET:field_id" as a signed 32-bit decimal.
#include <cstdint>
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::field {

// The largest identifier in the tree, pre-order; the first stored value that
// does not read is its error.
Result<std::optional<int32_t>> max_parquet_field_id(const Field& root);

// The first field of the tree, pre-order and the root included, that carries
// `id`; a value that does not read counts as none.
std::optional<Field> field_by_parquet_field_id(const Field& root, int32_t id);

// Numbers every field below the root that carries no identifier, depth first
// in child order, from `start` up; identifiers already stored are kept.
// Answers the next free identifier. 2147483647 is never handed out: reaching
// it is InvalidRecord at the child. On any refusal the root is unchanged.
Result<int32_t> assign_parquet_field_ids(Field& root, int32_t start);

// Removes the identifier of the field and of every descendant; on a refusal
// (an identifier that does not read) the field is unchanged.
Status strip_parquet_field_ids(Field& field);

}  // namespace kestrum::field
