#pragma once
// Identifier maps: the identifiers under which one business object is known
// (ORDERID, CLORDID, ACCOUNT ...), each under a key naming its kind. Keys are
// 1 to 32 printable ASCII bytes, trimmed and upper-cased; values 1 to 64
// printable ASCII bytes, trimmed, case kept. A message keeps its maps itself;
// this holds the checks of a value and the Arrow type the maps are written as.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::idmap {

inline constexpr std::size_t kMaxKeyBytes = 32;
inline constexpr std::size_t kMaxValueBytes = 64;

// Why an identifier text was refused.
struct IdentifierTextFailure {
  enum class Kind : uint8_t { Empty, NonAscii, Control, TooLong };
  Kind kind = Kind::Empty;
  uint8_t byte = 0;        // NonAscii, Control
  std::size_t offset = 0;  // NonAscii, Control: from the first kept byte
  std::size_t length = 0;  // TooLong: the trimmed length
};

// Trims tab, line feed, form feed, carriage return and space from both ends,
// then refuses an empty text, a byte at or above 0x80 or below 0x20 or 0x7F
// (the first one met), and then a text longer than `maximum`. Answers the
// trimmed text, borrowed from `raw`.
std::expected<std::string_view, IdentifierTextFailure> check_identifier_text(std::string_view raw,
                                                                            std::size_t maximum) noexcept;

// The InvalidRecord error of a refused key (label "a key", maximum 32) or
// value (label "a value", maximum 64), at the raw key as the caller gave it.
Error identifier_text_error(std::string_view raw_key, std::string_view label, std::size_t maximum,
                            const IdentifierTextFailure& failure);

// The trimmed value (borrowed from `raw_value`), nothing for an empty value or
// a null marker ("n/a", "null", "none", "[n/a]", any letter case), or the
// error of a refused value at `raw_key`.
Result<std::optional<std::string_view>> idmap_value_text(std::string_view raw_key, std::string_view raw_value);

// sorted_map with a non-null "entries" struct of non-null utf8 "key" and
// "value".
datatype::DataType idmap_datatype();

}  // namespace kestrum::idmap
