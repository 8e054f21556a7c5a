/*
 * Edits one field's metadata, data type and cached projection, and reads back settings that live
 * as metadata entries. Changes go through set_metadata_entry or FieldEditor::change, and the
 * latter drops the cached projection, so no projection of the old state outlives an edit.
 * Partition and init store only their non-default value; the missing key stands for the default.
 */
#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/validation.h"

namespace kestrum::field {

namespace {
Status discard(Result<std::optional<Text>> r) {
  if (!r) return std::move(r).error();
  return ok();
}
}  // namespace

std::optional<Text> remove_field_metadata(Field& field, std::string_view key) {
  // Looking first keeps a missing key free of cost: change would detach a shared rep and drop the
  // projection for nothing.
  if (!metadata::metadata_get(field.metadata_map(), key)) return std::nullopt;
  FieldRep& rep = FieldEditor::change(field);
  return metadata::metadata_remove(rep.metadata, Text::copy_unchecked(key));
}

void clear_field_metadata(Field& field) {
  if (field.metadata().empty()) return;
  FieldEditor::change(field).metadata = Metadata();
}

Status set_field_partition(Field& field, bool partition) {
  if (partition) return discard(set_metadata_entry(field, "FIELD:partition", "true"));
  (void)remove_field_metadata(field, "FIELD:partition");
  return ok();
}

Result<bool> field_is_init(const Field& field) {
  static const Text kKey = Text::from_static("FIELD:init");
  auto value = metadata::metadata_get(field.metadata_map(), kKey);
  // No entry means true, which is why set_field_init(true) removes the key instead of writing
  // "true".
  if (!value) return true;
  return metadata::parse_metadata_bool(kKey, value->view());
}

Status set_field_init(Field& field, bool init) {
  if (init) {
    (void)remove_field_metadata(field, "FIELD:init");
    return ok();
  }
  return discard(set_metadata_entry(field, "FIELD:init", "false"));
}

Result<std::optional<int32_t>> field_parquet_field_id(const Field& field) {
  auto value = metadata::metadata_get(field.metadata_map(), std::string_view("PARQUET:field_id"));
  if (!value) return std::optional<int32_t>();
  KS_ASSIGN_OR_RETURN(int32_t id, metadata::parse_field_id(value->view()));
  return std::optional<int32_t>(id);
}

Status set_field_parquet_field_id(Field& field, int32_t id) {
  return discard(set_metadata_entry(field, "PARQUET:field_id", fmt::format("{}", id)));
}

Result<std::optional<int32_t>> remove_field_parquet_field_id(Field& field) {
  // Read before removing: a stored text that is no id is refused and kept,
  // so a failed call neither changes the field nor loses the value.
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field_parquet_field_id(field));
  if (id) (void)remove_field_metadata(field, "PARQUET:field_id");
  return id;
}

void prime_field_cache(Field& field, Arc<const Projection> projection) {
  FieldRep& rep = FieldEditor::change(field);
  // change has just emptied the cell, so this projection is stored even when an older one was
  // there.
  rep.projection.fill(std::move(projection));
}

Status set_field_dtype(Field& field, DataType dtype) {
  // The check runs on a throwaway field holding a copy of the type, so a refused type leaves the
  // field as it was.
  KS_TRY(check_field_parameters(new_field(Text(), dtype, true)));
  // Must be read before the type is replaced. Options survive only from dictionary to dictionary;
  // an id of 7 becomes 0 when the new type is a struct.
  const bool keep_options = field.tag() == DataTypeKindTag::Dictionary && dtype.tag() == DataTypeKindTag::Dictionary;
  FieldRep& rep = FieldEditor::change(field);
  if (!keep_options) {
    rep.dictionary_id = 0;
    rep.dictionary_ordered = false;
  }
  rep.dtype = std::move(dtype);
  return ok();
}

}  // namespace kestrum::field
