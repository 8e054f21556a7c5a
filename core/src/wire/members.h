#pragma once
// Member readers of data type and field documents held as values: mappings
// that came from JSON, YAML, TOML or Python dictionaries, looked up member by
// member (a struct or map scalar; a member that is not there is absent).
//
// Every refusal is InvalidRecord at the member's path ("$.unit",
// "$.metadata[\"a\"]") with the reason "expected {what}, got {found}", where
// found is "nothing" for an absent member, "an out-of-range value" for a
// number outside the allowed range, or the member's short kind name.
// Thread-safety: pure functions; a document is only read.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::wire {

using scalar::Scalar;

// The document readers a member is handed to.
using FieldDocumentReader = Result<field::Field> (*)(const Scalar& document);
using DataTypeDocumentReader = Result<DataType> (*)(const Scalar& document);

// "unit" through the temporal unit parser; absent or without text:
// "a time unit" / "nothing".
Result<datatype::TimeUnit> read_time_unit_member(const Scalar& document);
// A present member handed to the reader (its result or error returned);
// absent: "a field mapping" / "a datatype mapping" / "nothing".
Result<field::Field> read_field_member(const Scalar& document, std::string_view name, FieldDocumentReader reader);
Result<DataType> read_datatype_member(const Scalar& document, std::string_view name, DataTypeDocumentReader reader);
// The same with the structural readers of data types and fields.
Result<field::Field> read_field_member(const Scalar& document, std::string_view name);
Result<DataType> read_datatype_member(const Scalar& document, std::string_view name);
// Absent: nothing; a text: the text; another kind: "a name" / its kind.
Result<std::optional<Text>> read_optional_name_member(const Scalar& document, std::string_view name);

// ---- Refusals the document readers raise ----------------------------------------

Error error_field_mapping_absent(std::string_view member);
Error error_metadata_value_not_text(const Text& key, std::string_view kind);
Error error_metadata_value_not_text(std::string_view key, std::string_view kind);
Error error_metadata_keys_not_text(std::string_view kind);

}  // namespace kestrum::wire
