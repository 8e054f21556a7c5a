#pragma once
// Iceberg schema documents over the root Field. A schema is a non-null struct
// root whose members are the columns; each column carries its field id as its
// Parquet field id and its Iceberg-only attributes as ICEBERG: properties
// ("doc", "initial-default", "write-default"); the root carries "schema-id"
// and "identifier-field-ids". Reading and writing are the one place where the
// schema JSON form lives.
//
// Thread-safety: pure functions over the caller's values.
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/json/parser.h"

namespace kestrum::iceberg {

using json::DocumentNode;

// Reads a schema document into a root field named `name`.
Result<Field> schema_from_json(std::string_view name, const DocumentNode& document);
// Writes a root field as a schema document; every member must carry a field id.
Result<DocumentNode> schema_into_json(const Field& root);

// The struct field `name` whose members are the "fields" of `object`.
Result<Field> read_iceberg_fields(std::string_view name, const DocumentNode& object, bool nullable);
// The field `name` whose data type is `type`: a primitive name or a type object.
Result<Field> read_iceberg_type(std::string_view name, const DocumentNode& type, bool nullable);
// The field objects of a struct field's members (none for another kind).
Result<DocumentNode> write_iceberg_fields(const Field& field);
// A field's type: a primitive name or a type object.
Result<DocumentNode> write_iceberg_type(const Field& field);

// Nothing when a column of type `from` may become `to` in Iceberg: equal
// types, int32 to int64, float32 to float64, and a 32-, 64- or 128-bit
// decimal to one of those of the same scale, no lower precision and at most
// 38 digits; otherwise the refusal naming both types.
Status can_promote(const DataType& from, const DataType& to);

// The schema id of a root: its ICEBERG:schema-id read as a signed 32-bit
// decimal, 0 when absent or unreadable.
int32_t schema_id_of(const Field& root);
// A field's ICEBERG: property ("doc", "initial-default", "write-default").
std::optional<Text> iceberg_field_property(const Field& field, std::string_view name);
// Stores `id` as the root's ICEBERG:schema-id.
Status set_schema_id(Field& root, int32_t id);

// The descendant of a struct field that carries `id`, searched depth first
// through struct members only; the names on the way end in `path` (the
// found field's last) and are popped from subtrees that do not hold it.
std::optional<Field> find_field_by_parquet_id(const Field& root, int32_t id, std::vector<Text>& path);

// The integer a document node holds when it is one that fits a signed
// 64-bit integer.
std::optional<int64_t> document_i64(const DocumentNode& node);
// The node kind's name as refusals show it ("utf8", "serie", "struct").
std::string_view document_kind_name(const DocumentNode& node) noexcept;

}  // namespace kestrum::iceberg
