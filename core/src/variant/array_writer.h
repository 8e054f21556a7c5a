#pragma once
// The array form of a Variant value: header, element count, offsets and the
// elements' values, each element written by encode_variant_value one level
// deeper than the array. The offset width is the smallest that holds the
// values section; more than 255 elements take the large form (a four-byte
// count). On failure nothing is appended to the output.
#include <cstdint>
#include <span>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/variant/encode.h"

namespace kestrum::variant {

// The array of `elements` at `depth`, appended to `out`.
Status write_variant_array(std::span<const Scalar> elements, const VariantDictionary& dictionary,
                           uint64_t depth, std::string& out);

// The smallest width (1 to 4) that holds `value` (below 2^32).
uint8_t variant_width_of(uint64_t value) noexcept;
// `value` in `width` little-endian bytes, appended.
void append_variant_le(std::string& out, uint64_t value, uint8_t width);

}  // namespace kestrum::variant
