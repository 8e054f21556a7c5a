#pragma once
// String data types by layout code: readers that carry a string kind as one
// small code (6 x charset + layout; charsets utf-8, us-ascii, windows-1252;
// layouts plain, large, view, large view, fixed, sized) and a byte width.
#include <cstdint>
#include <optional>
#include <utility>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::datatype {

// The string kind of a code (0 to 17) with that width; the fixed and sized
// layouts refuse a width of 0 (InvalidDataType "string"). A code above 17 is
// a broken invariant.
Result<DataType> string_datatype_of_layout(uint8_t code, uint32_t width);

// The layout code (0 to 17) of a string kind, with its parameter unchanged;
// none for any other kind.
std::optional<std::pair<uint8_t, uint32_t>> string_layout_code(DataTypeKindTag kind, uint32_t parameter) noexcept;

}  // namespace kestrum::datatype
