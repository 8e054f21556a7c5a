/*
 * Reads and edits a field's metadata entries, either under plain keys or under keys that belong to
 * one protocol. Location reads and removals share one parser, so both refuse the same stored
 * texts. Protocol lookups go through a view that keeps a bare pointer to the field, so the field
 * must outlive it. Removals by protocol build the full key first or work on a copy of the whole
 * map.
 */
#include "kestrum/field/accessors.h"

#include <string>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/error/try.h"

namespace kestrum::field {

// ---- Reads -----------------------------------------------------------------------

namespace {
// Built on the first call, which C++ makes safe across threads; the reference stays valid until
// static destruction.
const Text& location_key() {
  static const Text key = Text::from_static("location");
  return key;
}

// An absent entry is a success with an empty optional; only a stored text that does not parse
// gives an error.
Result<std::optional<LocationUrl>> read_location(const std::optional<Text>& stored) {
  if (!stored) return std::optional<LocationUrl>();
  KS_ASSIGN_OR_RETURN(LocationUrl url, uri::Url::from_str(stored->view()));
  return std::optional<LocationUrl>(std::move(url));
}
}  // namespace

std::string_view field_name(const Field& field) noexcept { return field.name().view(); }

Result<std::optional<LocationUrl>> field_location(const Field& field) {
  return read_location(metadata::metadata_get(field.metadata_map(), location_key()));
}

// ---- Protocol views ----------------------------------------------------------------

ProtocolField protocol_view(const Field& field, metadata::UriScheme protocol) {
  return ProtocolField{std::move(protocol), &field};
}

std::optional<Text> get_protocol_key(const ProtocolField& view, std::string_view name) {
  return metadata::metadata_get_text(view.field->metadata_map(), view.protocol, name);
}

// For a protocol with key word "pg", "pg:comment" is tried first, then "comment". An own entry
// with empty text still wins, since the test is for presence.
std::optional<Text> protocol_comment(const ProtocolField& view) {
  if (auto own = get_protocol_key(view, "comment")) return own;
  return metadata::metadata_get(view.field->metadata_map(), std::string_view("comment"));
}

std::optional<Text> protocol_display(const ProtocolField& view) {
  if (auto own = get_protocol_key(view, "display")) return own;
  return metadata::metadata_get(view.field->metadata_map(), std::string_view("display"));
}

// ---- Edits -------------------------------------------------------------------------

void set_field_nullable(Field& field, bool nullable) { field.set_nullable(nullable); }

std::optional<Text> remove_field_property(Field& field, const metadata::UriScheme& protocol, std::string_view name) {
  Text key = metadata::protocol_metadata_key(protocol, name);
  return remove_field_metadata(field, key.view());
}

bool clear_field_properties(Field& field, const metadata::UriScheme& protocol) {
  // Removing from a copy of the handle leaves the field (its map and its
  // cached projection) untouched when the protocol has no property.
  Metadata map = field.metadata_map();
  if (!metadata::remove_protocol_metadata(map, protocol)) return false;
  FieldEditor::change(field).metadata = std::move(map);
  return true;
}

Status store_field_location(Field& field, const LocationUrl& url) {
  KS_TRY(set_metadata_entry(field, location_key().view(), url.to_string()));
  return ok();
}

Result<std::optional<LocationUrl>> remove_field_location(Field& field) {
  auto stored = metadata::metadata_get(field.metadata_map(), location_key());
  // A parse error returns here, before the removal below.
  KS_ASSIGN_OR_RETURN(std::optional<LocationUrl> url, read_location(stored));
  // An empty url means there was no entry, so the field is not edited at all.
  if (url) (void)remove_field_metadata(field, location_key().view());
  return url;
}

// ---- Validation ----------------------------------------------------------------------

Status validate_field(const Field& field) { return datatype::check_field_kind(field); }

}  // namespace kestrum::field
