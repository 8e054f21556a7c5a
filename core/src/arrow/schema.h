#pragma once
// Arrow schemas and the system's struct roots.
//
// A record is described by a root field: a non-nullable Struct whose children
// are the record's fields. Arrow data enters through `field_from_arrow_schema`
// and leaves under the schema `expect_tabular_field` gives. The dictionary ids
// of the dictionary fields beneath a root travel in the schema metadata under
// `field::kDictionaryIdsKey` (see field/dictionary_ids.h): consumed on the way
// in, added only on the way out, never kept in a root's own metadata.
#include <arrow/type_fwd.h>

#include <memory>
#include <string_view>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::arrow_bridge {

// The struct root an Arrow schema describes: a non-nullable struct field named
// `name` whose children are the schema's fields, in order, and whose metadata
// is the schema's (validated, canonical keys), the transport key left out and
// its ids set on the dictionary fields it names. Failures, in this order: the
// transport entry's text, the first field in schema order, two children of
// one name, the metadata, then transport entries that name no dictionary
// field (the smallest path is named).
ArrowResult<Field> field_from_arrow_schema(std::string_view name, const arrow::Schema& schema);

// The Arrow schema of a tabular root: its children's shared Arrow fields and
// its metadata as it stands (no transport entry added). A nullable root or one
// whose data type is not a Struct is IncompatibleSchema.
ArrowResult<std::shared_ptr<arrow::Schema>> expect_tabular_field(const Field& root);

// The schema of `expect_tabular_field` as it leaves the system: with the
// transport entry naming the ids of the dictionary fields beneath the root
// when any carries one. A root whose own metadata holds the transport key is
// refused.
ArrowResult<std::shared_ptr<arrow::Schema>> arrow_schema_with_dictionary_ids(const Field& root);

// The schema of any struct field, nullable or not, with the transport entry as
// `arrow_schema_with_dictionary_ids` adds it (the Python field's export).
ArrowResult<std::shared_ptr<arrow::Schema>> root_into_arrow_schema(const Field& root);

// Refuses a schema that an Arrow IPC stream or a Parquet file cannot store
// as it is: a dictionary whose values are of an extension type (or a
// dictionary field naming "arrow.uuid" over uuid storage, the same column in
// this system's projection). Both formats state such an extension on the
// dictionary's own field, and the Arrow readers then take the dictionary
// itself for the extension's storage and refuse the whole schema, so the
// stored bytes would open nowhere. IncompatibleSchema names the first such
// column by its path and the extension.
ArrowStatus check_storable_dictionaries(const arrow::Schema& schema);

}  // namespace kestrum::arrow_bridge
