#pragma once
// Leaf rules of the temporal kinds.
#include <optional>
#include <string>

#include "kestrum/value/canonical/leaf.h"

namespace kestrum::value {

// The rules of the seven temporal kinds (date32 to duration64): nothing (validation)
// or an empty result (canonicalization) for other kinds.
std::optional<std::optional<std::string>> validate_temporal_leaf(const datatype::DataType& type,
                                                                 const Scalar& value);
std::optional<Result<CanonicalValue>> canonicalize_temporal_leaf(const datatype::DataType& type,
                                                                 const Scalar& value);

}  // namespace kestrum::value
