#pragma once
// Leaf rules of the text-shaped kinds.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/value/canonical/leaf.h"

namespace kestrum::value {

// The rules of the string layouts, code kinds, version, url, urn, timezone,
// mimetype, mediatype, geometry, geography and variant; nothing (validation)
// or an empty result (canonicalization) for other kinds.
std::optional<std::optional<std::string>> validate_text_leaf(const datatype::DataType& type, const Scalar& value);
std::optional<Result<CanonicalValue>> canonicalize_text_leaf(const datatype::DataType& type, const Scalar& value);

// The value of a version, url, urn, timezone, mimetype or mediatype that a
// text spells, read by the kind's own reader (a URL or URN names its scheme),
// or that reader's refusal.
Result<Scalar> parse_text_kind(const datatype::DataType& type, std::string_view text);

}  // namespace kestrum::value
