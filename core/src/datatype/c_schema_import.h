#pragma once
// Fields imported from an Arrow C data interface schema (ArrowSchema), the
// form pyarrow, pandas and polars hand their types over in.
//
// Before Arrow's importer reads the schema, the tree is checked here: every
// node has a format, a child count of zero or more and its children, and the
// tree nests at most kArrowImportDepthLimit levels (so a schema too deep is
// refused with this system's message, not the importer's). Arrow's importer
// renames the children of every map to "entries", "key" and "value" and drops
// their metadata; the names, nullability of the values and metadata the
// schema gives are put back, so a map over an entries field "ent" with
// children "k" and "v" comes back as written.
//
// Thread-safety: pure; the schema is consumed by the call that imports it.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"

struct ArrowSchema;

namespace kestrum::datatype {

// Imports the field a C schema describes and releases the schema, whether
// the import succeeds or fails. Refusals of the checks are InvalidDataType
// "ArrowImport"; the importer's own refusals come back as Arrow errors.
Result<std::shared_ptr<arrow::Field>> import_c_schema_field(ArrowSchema* schema);

// The field a C schema describes, as `field_from_arrow` reads the imported
// Arrow field, and releases the schema. The metadata of every node is decoded
// once, straight into its field's entries, unless it names an extension
// (which Arrow's importer may resolve into a type): such entries never pass
// through Arrow's importer, and the fields that hold them are read with them.
Result<Field> field_from_c_schema(ArrowSchema* schema);

// The entries of one node decoded from its C schema bytes, in their own
// order: `exact` when no text needed mending.
struct DecodedNode {
  std::vector<std::pair<Text, Text>> entries;
  bool exact = true;
};

// While `field_from_c_schema` reads the imported field: the entries decoded
// for `field` (one of the imported tree's, which holds none of them itself),
// handed over once; else nothing.
std::optional<DecodedNode> take_decoded_entries(const arrow::Field& field);

// `field_from_arrow` over entries read apart from the Arrow field (whose own
// metadata is not looked at). With `verbatim` (true on entry when the
// entries stand as they were given), it is left true only when the field's
// metadata holds exactly those entries.
Result<Field> field_from_arrow_entries(const arrow::Field& field, std::vector<std::pair<Text, Text>>&& entries,
                                       uint32_t depth, bool* verbatim = nullptr);

// The checks above alone, for callers that hand the schema to another
// importer: InvalidDataType "ArrowImport" on the first node refused.
Status check_c_schema(const ArrowSchema& schema);

// The nested Arrow type of the same kind and parameters over new child fields
// (as many as it had): lists, list views, fixed-size lists, maps (the entries
// field), structs, unions (same type codes) and run-end types (their run-end
// and value types); any other type is handed back as it is.
std::shared_ptr<arrow::DataType> arrow_type_with_fields(const std::shared_ptr<arrow::DataType>& type,
                                                        const std::vector<std::shared_ptr<arrow::Field>>& fields);

}  // namespace kestrum::datatype
