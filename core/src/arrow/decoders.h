#pragma once
// The decoders of text and byte cells: the text or bytes an Arrow array
// stores for one row, read as a value of the column's data type and checked
// on the way in. The text decoders serve the string and code data types, the
// byte decoders the byte, string, UUID and geometry data types; a failed check
// is the checker's own error (as Core) and nothing is kept.
#include <cstdint>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::arrow_bridge {

// A stored text as a value of `dtype` (the string layouts, the code kinds,
// version, url, urn, timezone, mimetype and mediatype); any other data type
// has no text decoder ("a text cell").
ArrowResult<Scalar> decode_text_cell(const DataType& dtype, std::string_view text);

// Stored bytes as a value of `dtype`: the six byte layouts (fixed and sized
// keeping the type's width), the string layouts (the bytes decoded as their
// text), uuid, geometry and geography; any other data type has no byte
// decoder ("a byte run").
ArrowResult<Scalar> decode_byte_cell(const DataType& dtype, std::string_view bytes);

// The values of date32 and date64 cells: days, and milliseconds.
Scalar date32_cell(int32_t days);
Scalar date64_cell(int64_t milliseconds);

}  // namespace kestrum::arrow_bridge
