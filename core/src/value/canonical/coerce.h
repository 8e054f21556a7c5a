#pragma once
// Conversion between value families before the canonical walks look at a
// value: a number spelled as text, a UUID where bytes are stored, a record
// where a map is stored, a variant's decoded payload. Widths, layouts,
// ranges, units and scales are left to the walks.
#include <optional>
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::value {

// Nothing when the value is kept as it is, else its replacement; an error
// only from the variant decoder, the byte-to-text decoding of string
// layouts, the record-to-map conversion and the temporal and decimal text
// readers.
Result<std::optional<Scalar>> coerce_value_kind(const DataType& type, const Scalar& value);

// The bytes a value stands for: a byte kind's bytes, a uuid's 16 bytes
// (most significant first), geometry WKB, the UTF-8 of a text form.
std::optional<std::string> scalar_as_bytes(const Scalar& value);

// The text form a string field takes of a value of another family, or
// nothing (null, interval, timezone, MIME and media types, containers).
std::optional<std::string> scalar_text_form(const Scalar& value);

// The display text of a URI value: scheme, ":", "//" and the authority
// when present, the path, "?" and the query, "#" and the fragment.
std::string uri_text(const scalar::UriParts& uri);
// "major.minor", with ".patch" when the patch is not 0.
std::string version_text(const scalar::Version& version);

// The scalar a variant's bytes encode; trailing bytes are refused.
Result<Scalar> decode_variant_exact(std::string_view metadata, std::string_view value);

}  // namespace kestrum::value
