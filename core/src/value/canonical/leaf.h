#pragma once
// The leaf rules of canonical values for the number, boolean, null, byte and
// UUID data types: a validation that says whether a value is acceptable
// (answering the reason when it is not) and a canonicalization that restates
// an accepted value in the one form the data type stores.
#include <optional>
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::value {

using scalar::Scalar;

// The canonical scalar and whether it differs from the input; an unchanged
// result is the input itself, shared.
struct CanonicalValue {
  Scalar value;
  bool changed = false;
};

// "expected {what}, got {kind name}".
std::string expected_kind_reason(std::string_view what, const Scalar& value);

// Nothing when the value is acceptable for the leaf data type, else the
// reason. Data types these rules do not cover are answered as acceptable.
std::optional<std::string> validate_leaf_value(const datatype::DataType& type, const Scalar& value);

// The canonical form of a value that validation accepted; refusals are
// InvalidRecord at "$".
Result<CanonicalValue> canonicalize_leaf_value(const datatype::DataType& type, const Scalar& value);

// A text under a code kind as validation and canonicalization together
// answer it, read once; nothing when either would refuse it (the walks then
// say why) or the type is no code kind.
std::optional<Scalar> read_code_leaf(const datatype::DataType& type, const Scalar& value);

// The count of a value in `unit`: an integer is the count itself; a
// temporal value of the family ("date", "time", "instant", "duration") with
// the matching zone is restated exactly. Refusals are InvalidRecord at "$".
enum class TemporalFamily : uint8_t { Date, Time, Instant, Duration };
Result<int64_t> temporal_count(const Scalar& value, TimeUnit unit, TemporalFamily family,
                               std::optional<uint32_t> zone);

}  // namespace kestrum::value
