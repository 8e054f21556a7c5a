#pragma once
// Leaf rules of the text-shaped kinds.
#include <optional>
#include <string>

#include "kestrum/value/canonical/leaf.h"

namespace kestrum::value {

// The rules of the string layouts, code kinds, version, url, urn, timezone,
// mimetype, mediatype, geometry, geography and variant; nothing (validation)
// or an empty result (canonicalization) for other kinds.
std::optional<std::optional<std::string>> validate_text_leaf(const datatype::DataType& type, const Scalar& value);
std::optional<Result<CanonicalValue>> canonicalize_text_leaf(const datatype::DataType& type, const Scalar& value);

}  // namespace kestrum::value
