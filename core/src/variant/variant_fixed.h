#pragma once
// Fixed-width reads of Variant value payloads: 4, 8 or 16 bytes at the
// reader's position, copied out.
#include <array>
#include <cstdint>
#include <cstring>

#include "kestrum/error/error.h"
#include "kestrum/error/try.h"
#include "kestrum/variant/reader.h"

namespace kestrum::datatype {

// The N bytes at the reader's position; the reader moves past them. Too few
// bytes left is Codec "variant" at the position, "{N} bytes announced, fewer
// held", and the reader stays where it was.
template <std::size_t N>
  requires(N == 4 || N == 8 || N == 16)
Result<std::array<uint8_t, N>> read_variant_fixed(variant::VariantReader& reader) {
  KS_ASSIGN_OR_RETURN(std::string_view bytes, variant::read_variant_bytes(reader, N));
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

}  // namespace kestrum::datatype
