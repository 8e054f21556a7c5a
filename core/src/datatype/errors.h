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

}  // namespace kestrum::datatype
