#pragma once
// Reading and editing one field after it was built: its name, nullability,
// location, the typed well-known metadata keys, the properties of one
// protocol, the builder forms, and the validation of its parameters.
//
// Edits follow the field's cache rule: an edit that changes the
// nullability, the metadata or the dictionary options empties the cached
// Arrow projection; one that leaves the stored value as it was keeps it.
// Reads of typed keys fail only on a stored value of the wrong form, and a
// remover that answers with the removed value reads it before removing, so a
// value that does not read stays where it was.
// Thread-safety: readers may run on shared fields; edits need the field
// held by one caller.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/uri/uri.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kestrum/string/text.h"

namespace kestrum::field {

// ---- Location --------------------------------------------------------------------

// The URL a field's "location" holds; the reader lives with the metadata
// gate, which checks every "location" value on its way in.
using LocationUrl = uri::Url;

// ---- Reads -----------------------------------------------------------------------

std::string_view field_name(const Field& field) noexcept;
// "location" read as a URL; nothing when absent.
Result<std::optional<LocationUrl>> field_location(const Field& field);

// ---- Protocol views ----------------------------------------------------------------

// One field seen through one protocol: its properties are the entries under
// the protocol's key word, ":" and a name. The view borrows the field.
struct ProtocolField {
  metadata::UriScheme protocol;
  const Field* field;
};
ProtocolField protocol_view(const Field& field, metadata::UriScheme protocol);
std::optional<Text> get_protocol_key(const ProtocolField& view, std::string_view name);
// The protocol's own property first, else the field's plain key.
std::optional<Text> protocol_comment(const ProtocolField& view);
std::optional<Text> protocol_display(const ProtocolField& view);

// ---- Edits -------------------------------------------------------------------------

void set_field_nullable(Field& field, bool nullable);
// Removes the protocol's key for `name`; answers the removed value.
std::optional<Text> remove_field_property(Field& field, const metadata::UriScheme& protocol, std::string_view name);
// Removes every key of the protocol; answers whether any was removed.
bool clear_field_properties(Field& field, const metadata::UriScheme& protocol);
// Stores the URL's text under "location".
Status store_field_location(Field& field, const LocationUrl& url);
// Reads "location" as a URL and then removes it; a stored text that is no
// URL is refused and stays.
Result<std::optional<LocationUrl>> remove_field_location(Field& field);

// ---- Validation ----------------------------------------------------------------------

// The kind parameters of the field and, recursively, of its children; the
// first refusal wins.
Status validate_field(const Field& field);

}  // namespace kestrum::field
