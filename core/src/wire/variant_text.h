#pragma once
// The text a variant value is written as: its decoded value as compact
// JSON, or "variant(N bytes)" (N the value bytes) when the bytes do not
// decode exactly or the value has no JSON form.
//
// Thread-safety: pure function.
#include <string>

#include "kestrum/scalar/scalar.h"

namespace kestrum::wire {

// Appends the text of `value` (a Scalar of kind variant) to `out`.
void write_variant_value_text(std::string& out, const Scalar& value);

}  // namespace kestrum::wire
