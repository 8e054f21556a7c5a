#pragma once
// The error constructors of data types, and of the values whose messages
// name a data type. Each takes the facts of one failure and builds one Error;
// none of them fails. A constructor that takes an inner Error consumes it.
#include <cstdint>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/string/word.h"

namespace kestrum::datatype {

class DatatypeParser;

// ---- Data type text ----------------------------------------------------------

// A parameter reader refused the parameter text at `position`: Parse
// "datatype" at that position, the inner message as the reason, followed by
// "; near " and the excerpt of `text`.
Error error_near_wrapped(std::string_view text, std::size_t position, Error inner);

// A type text read on its own inside another (a quoted nested type starting
// at `position` + 1) failed. Its positions count from the nested text's
// start, so a Parse error is moved into the outer text (position + inner
// position + 1) and keeps its own reason; any other error is wrapped at
// position + 1.
Error error_near_reanchored(std::string_view text, std::size_t position, Error inner);

// The explicit field form ended without a data type, or without a name where
// no enclosing child supplies one; reported at the current token (or the end
// of the text when every token is consumed).
Error error_arrow_field_missing_dtype(const DatatypeParser& p);
Error error_arrow_field_missing_name(const DatatypeParser& p);

// InvalidDataType of `kind` ("bytes" or "string"): a fixed width that Arrow's
// signed 32-bit byte width cannot count.
Error error_fixed_width(Word kind, uint64_t width);
// Whether a fixed width fits Arrow's signed 32-bit byte width.
constexpr bool fixed_width_fits_arrow(uint64_t width) noexcept { return width <= 2147483647u; }

// ---- Values that name data types ---------------------------------------------

// The arithmetic operation names by code: 0 "addition", 1 "subtraction",
// 2 "multiplication", 3 "division", 4 "remainder". Any other code is a broken
// invariant.
Word arithmetic_operation_name(uint8_t code);

// The kind a temporal overflow names: the id name of datetime64, date32,
// date64, time32, time64, duration32 and duration64, else "temporal".
Word temporal_kind_name(const DataType& t) noexcept;

// ArithmeticOverflow of an addition (or, when `subtract`, a subtraction) on a
// temporal value of type `t`; the inner error is only released.
Error error_temporal_shift_overflow(const DataType& t, bool subtract, Error inner);
// ArithmeticOverflow of the operation `code` on temporal values of type `t`.
Error error_temporal_operation_overflow(const DataType& t, uint8_t code, Error inner);

// InvalidArithmetic naming the operation `code` and the kinds of its two
// values; the operation's own error message is the reason.
Error error_value_operation(uint8_t code, Word left_kind, Word right_kind, Error inner);

// Codec "value" at `position`: "{id name} holds no value of its own".
Error error_value_without_payload(DataTypeId id, uint64_t position);

// InvalidRecord at "$": "expected {bound}, got {length} bytes", where the
// bound reads "exactly {n} bytes" or "at most {n} bytes".
Error error_byte_length(std::string_view bound, uint64_t length);
// InvalidRecord at "$": "payload is not UTF-8: {utf8_error}".
Error error_payload_utf8(std::string_view utf8_error);
// Parse "decimal" at 0: "{problem}: " and the quoted text.
Error error_decimal_text(std::string_view problem, std::string_view text);
// Codec "variant" at `position`.
Error error_variant_dictionary_key_utf8(uint64_t key, uint64_t position);
Error error_variant_decimal_scale(int8_t scale, uint64_t position);

// A time32 or duration32 count narrowed from a 64-bit count read from a
// document; outside the signed 32-bit range, InvalidRecord at "$".
Result<int32_t> time32_from_count(int64_t count);
Result<int32_t> duration32_from_count(int64_t count);

}  // namespace kestrum::datatype
