#pragma once
// Readers of the arguments that the data type constructors share: temporal
// unit and edge algorithm spellings, the integer-like precision and scale of
// the decimal constructors, and the string and byte parameters.
#include <cstdint>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/error/error.h"
#include "kestrum/leaf/string_leaf.h"
#include "kspy/glue/args.h"

namespace kestrum::py {

// A temporal unit spelled loosely: letters compared ignoring case, spaces,
// hyphens and underscores ("ms", "Milliseconds", "year_month", "day-time").
Result<TimeUnit> parse_temporal_unit(std::string_view text);

// One of the five edge algorithms, its name compared ignoring ASCII case;
// otherwise a Parse error of target "edge algorithm".
Result<EdgeAlgorithm> parse_edge_algorithm(std::string_view text);

// An int (not a bool) or a str of an optional sign and decimal digits, as a
// signed 128-bit value; the refusals name the argument `name`.
PyResult<__int128> integer_from_python(Borrowed o, std::string_view name);

// The precision of a decimal constructor: an integer-like value from 0 to
// 255 ("precision must fit in an unsigned byte: N" otherwise). The failure
// gains the note naming the argument.
PyResult<uint8_t> extract_precision_argument(Borrowed o);
// The scale: an integer-like value from -128 to 127.
PyResult<int8_t> extract_scale_argument(Borrowed o);

// The string parameters of arguments 0 to 2 (layout, charset, bound) of the
// string constructors; the layout defaults to "string".
PyResult<string::StringParameters> string_parameters_argument(const Call& c);
// The byte parameters of arguments 0 and 1 (layout, bound) of the binary
// constructors; the layout defaults to "binary".
PyResult<bytes::BytesParameters> bytes_parameters_argument(const Call& c);

}  // namespace kestrum::py
