/*
 * Converts between a struct root field and an Arrow schema in both directions, and refuses schemas
 * whose dictionaries could not be read back from storage. Going out, the root's children become
 * the schema's fields and its metadata the schema's metadata; dictionary ids travel as one extra
 * metadata entry under a reserved key. Coming in, that entry is parsed, kept out of the root's
 * metadata and applied to the rebuilt datatype, so a schema written here can be read and written
 * again. Failures come back as record errors, with core errors wrapped. The storage check stands
 * apart and walks Arrow types alone.
 */
#include "kestrum/arrow/schema.h"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <arrow/extension_type.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/dictionary_ids.h"
#include "kestrum/metadata/metadata.h"

namespace kestrum::arrow_bridge {

using datatype::DataTypeKindTag;
using field::DictionaryIdSidecar;
using field::kDictionaryIdsKey;
using field::PositionalPath;

namespace {

ArrowRecordError not_a_struct_root(const Field& root) {
  std::string detail = "tabular field ";
  write_quoted(detail, root.name().view());
  detail += " must have a Struct datatype";
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(detail));
}

// The children's shared Arrow fields and the root's metadata, for a root
// already known to be a struct.
ArrowResult<std::shared_ptr<arrow::Schema>> struct_root_schema(const Field& root) {
  // Reading the struct's children is only valid on a struct datatype, so both callers test the
  // root's tag before they come here. The first child without a projection fails the whole schema.
  std::vector<std::shared_ptr<arrow::Field>> fields;
  fields.reserve(root.dtype().struct_fields().size());
  for (const Field& child : root.dtype().struct_fields()) {
    Result<const field::Projection*> projection = field::arrow_projection(child);
    if (!projection) return ArrowRecordError::core(std::move(projection.error()));
    fields.push_back((*projection)->field);
  }
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (const auto& [key, value] : root.metadata()) {
    keys.emplace_back(key.view());
    values.emplace_back(value.view());
  }
  return arrow::schema(std::move(fields), arrow::key_value_metadata(std::move(keys), std::move(values)));
}

// The schema with the transport entry for the root's dictionary ids, when any.
ArrowResult<std::shared_ptr<arrow::Schema>> with_dictionary_ids(const Field& root,
                                                                std::shared_ptr<arrow::Schema> schema) {
  const std::shared_ptr<const arrow::KeyValueMetadata>& metadata = schema->metadata();
  // Tested before any ids are collected, so a root carrying the reserved key is refused even when
  // it has no dictionary ids. Appending beside such an entry would leave two values under one key.
  if (metadata && metadata->FindKey(std::string(kDictionaryIdsKey)) >= 0) {
    return ArrowRecordError::core(Error::invalid_metadata_value(
        Text::copy_unchecked(kDictionaryIdsKey),
        Text::from_static("this key is transport-owned; remove the caller-set root metadata entry")));
  }
  DictionaryIdSidecar sidecar;
  PositionalPath path;
  field::collect_dictionary_ids(root.dtype(), path, sidecar);
  // Without ids the schema goes back as it came, with no empty transport entry added.
  if (sidecar.empty()) return schema;
  // The schema's metadata is shared and const, so the entry is added to a copy and a new schema
  // carries it.
  std::shared_ptr<arrow::KeyValueMetadata> with_entry =
      metadata ? metadata->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  with_entry->Append(std::string(kDictionaryIdsKey), field::dictionary_id_sidecar_text(sidecar));
  return schema->WithMetadata(std::move(with_entry));
}

}  // namespace

// Builds the root in steps: ids parsed from the metadata, children read, struct type made, root
// made, ids applied last. The ids wait until the end because their positional paths refer to the
// finished datatype.
ArrowResult<Field> field_from_arrow_schema(std::string_view name, const arrow::Schema& schema) {
  DictionaryIdSidecar sidecar;
  const std::shared_ptr<const arrow::KeyValueMetadata>& metadata = schema.metadata();
  if (metadata) {
    if (int at = metadata->FindKey(std::string(kDictionaryIdsKey)); at >= 0) {
      Result<DictionaryIdSidecar> parsed = field::parse_dictionary_id_sidecar(metadata->value(at));
      if (!parsed) return ArrowRecordError::core(std::move(parsed.error()));
      sidecar = std::move(*parsed);
    }
  }
  std::vector<Field> children;
  children.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (const std::shared_ptr<arrow::Field>& child : schema.fields()) {
    Result<Field> read = field::field_from_arrow_field(child, 0, 1);
    if (!read) return ArrowRecordError::core(std::move(read.error()));
    children.push_back(std::move(*read));
  }
  Result<DataType> dtype = datatype::struct_type_from_fields(std::move(children));
  if (!dtype) return ArrowRecordError::core(std::move(dtype.error()));
  std::vector<std::pair<Text, Text>> pairs;
  if (metadata) {
    for (int64_t i = 0; i < metadata->size(); ++i) {
      // The transport entry must not become root metadata: `with_dictionary_ids` would then refuse
      // the field on its way back out.
      if (metadata->key(i) == kDictionaryIdsKey) continue;
      // Entries read from outside are decoded as every field's are: bytes
      // that are no UTF-8 become U+FFFD, so every member of the field answers.
      pairs.emplace_back(Text::from_lossy(metadata->key(i)), Text::from_lossy(metadata->value(i)));
    }
  }
  Result<Field> root = field::try_new_field(name, std::move(*dtype), false, pairs);
  if (!root) return ArrowRecordError::core(std::move(root.error()));
  if (!sidecar.empty()) {
    PositionalPath path;
    Result<DataType> with_ids = field::apply_dictionary_ids(root->dtype(), path, sidecar);
    if (!with_ids) return ArrowRecordError::core(std::move(with_ids.error()));
    // Applying the ids takes the used entries out of `sidecar`; one still there points at a place
    // with no dictionary. The error names the first such path, and the root is not returned with
    // part of its ids.
    if (!sidecar.empty()) {
      std::string reason = "positional path " + field::positional_path_text(sidecar.begin()->first) +
                           " does not name an existing dictionary field";
      return ArrowRecordError::core(
          Error::invalid_metadata_value(Text::copy_unchecked(kDictionaryIdsKey), Text::copy_unchecked(reason)));
    }
    if (Status set = field::set_field_dtype(*root, std::move(*with_ids)); !set)
      return ArrowRecordError::core(std::move(set.error()));
  }
  return std::move(*root);
}

// The strict check for tabular roots: the field must validate, be non-nullable and be a struct,
// tested in that order, so a nullable non-struct root reports its nullability. The schema returned
// has no dictionary id entry.
ArrowResult<std::shared_ptr<arrow::Schema>> expect_tabular_field(const Field& root) {
  if (Status valid = field::validate_field(root); !valid) return ArrowRecordError::core(std::move(valid.error()));
  if (root.nullable()) {
    return ArrowRecordError::incompatible_schema(
        Text::from_static("tabular root Struct Field must be non-nullable"));
  }
  if (root.tag() != DataTypeKindTag::Struct) return not_a_struct_root(root);
  return struct_root_schema(root);
}

ArrowResult<std::shared_ptr<arrow::Schema>> arrow_schema_with_dictionary_ids(const Field& root) {
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = expect_tabular_field(root);
  if (!schema) return schema;
  return with_dictionary_ids(root, std::move(*schema));
}

// Unlike `arrow_schema_with_dictionary_ids`, this neither validates the root nor refuses a
// nullable one. An Arrow schema has no nullability of its own, so that flag is absent from the
// result.
ArrowResult<std::shared_ptr<arrow::Schema>> root_into_arrow_schema(const Field& root) {
  if (root.tag() != DataTypeKindTag::Struct) return not_a_struct_root(root);
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = struct_root_schema(root);
  if (!schema) return schema;
  return with_dictionary_ids(root, std::move(*schema));
}

namespace {

// The extension name a dictionary node at or below `field` would lose in a
// stored file, with the path of that node, or nothing.
std::optional<std::pair<std::string, std::string>> unstorable_dictionary(const arrow::Field& field, std::string path) {
  // `type` is moved down to the type whose children are searched. The raw pointer stays valid
  // because `field` owns its type, which in turn owns its value or storage type.
  const arrow::DataType* type = field.type().get();
  if (type->id() == arrow::Type::DICTIONARY) {
    const arrow::DataType& values = *static_cast<const arrow::DictionaryType&>(*type).value_type();
    if (values.id() == arrow::Type::EXTENSION) {
      return std::pair{path, static_cast<const arrow::ExtensionType&>(values).extension_name()};
    }
    // A dictionary field of this system's projection names the values'
    // extension on itself; its crossing form is the dictionary of extension
    // values above.
    if (field::c_crossing_form(field)) return std::pair{path, std::string("arrow.uuid")};
    // A dictionary type lists no child fields, so the search goes on in its values: a dictionary
    // of structs may hold another dictionary deeper down. The path does not grow for this step.
    type = &values;
  }
  // An extension type's children sit on its storage type, so without this step a dictionary inside
  // an extension over a struct would be missed.
  if (type->id() == arrow::Type::EXTENSION) type = static_cast<const arrow::ExtensionType&>(*type).storage_type().get();
  for (const std::shared_ptr<arrow::Field>& child : type->fields()) {
    // Depth first, stopping at the first hit. For a column `a` with a struct child `b` that is
    // such a dictionary, the path starts as `$.a` and is reported as `$.a.b`.
    if (auto found = unstorable_dictionary(*child, path + "." + child->name())) return found;
  }
  return std::nullopt;
}

}  // namespace

// Reports only the first offending column in schema order; a schema without columns passes.
ArrowStatus check_storable_dictionaries(const arrow::Schema& schema) {
  for (const std::shared_ptr<arrow::Field>& field : schema.fields()) {
    auto found = unstorable_dictionary(*field, "$." + field->name());
    if (!found) continue;
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "column " + found->first + " is a dictionary of " + found->second +
        " values, which Arrow IPC and Parquet readers cannot read back (they take the extension for the "
        "dictionary's own storage); store the values decoded, or the dictionary over the extension's storage"));
  }
  return {};
}

}  // namespace kestrum::arrow_bridge
