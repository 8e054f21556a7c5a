#pragma once
// Loose reading of values that come from documents and records: walking a
// dotted path through nested values, and the truth of any value.
#include <optional>
#include <string_view>

#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// The value at a dotted path ("a.1.b"): empty segments are dropped; no
// segment answers the value itself. A copy owned by the caller, or nothing.
std::optional<Scalar> scalar_path(const Scalar& value, std::string_view path);

// One step: a sequence takes an unsigned decimal position (one leading "+"
// allowed), a record a member name (exact bytes), a map or sorted map the
// first entry whose key text equals the segment. Anything else answers
// nothing.
std::optional<Scalar> scalar_path_step(const Scalar& value, std::string_view segment);

// The truth of a value: null never; numbers when not zero (NaN is true);
// texts unless, trimmed and lower-cased, they are "", "0", "f", "n", "no",
// "off" or "false"; bytes when not empty; containers when one item (or
// mapped value) is true; every other kind always.
bool scalar_is_truthy(const Scalar& value) noexcept;

}  // namespace kestrum::scalar
