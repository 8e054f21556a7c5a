#pragma once
// Variant value bytes to one Scalar. Decoding and validation are one pass
// (the walk of reader.h): the first fault ends it with a Codec error of
// format "variant" whose position counts from the first byte of the top
// value, or from the first byte of the metadata for a metadata fault.
//
// Encoded types become Scalars as follows: null, boolean, i8 to i64, f32 and
// f64 (every NaN rewritten to the one quiet NaN), d32/d64/d128, date32 of
// days, datetime64 in microseconds or nanoseconds (zone UTC for the instant
// types, naive for the wall-clock ones), time64 in microseconds, bytes,
// string, uuid, struct for an object (members in ascending key order) and
// serie for an array. The Scalars own their data: nothing points into the
// value bytes. Pure; safe on any thread.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/variant/reader.h"
#include "kestrum/variant/variant.h"

namespace kestrum::variant {

// Checks the metadata (its error unchanged), decodes the value at depth 0
// and refuses bytes left after it.
Result<Scalar> decode_variant_exact(const Variant& value);
// The same over the two byte strings of a variant (a Scalar of kind
// variant holds them without a check).
Result<Scalar> decode_variant_exact(std::string_view metadata, std::string_view value);

}  // namespace kestrum::variant
