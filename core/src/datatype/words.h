#pragma once
// Small words of data types: reading a union mode word, the text of a time
// type, and the display form of a data type (the one-line text or, asked for
// the alternate form, the tree).
#include <string>
#include <optional>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::datatype {

// "sparse" or "dense", ASCII case ignored, Unicode white space around
// dropped; anything else is Parse "union mode" at 0 quoting the text as
// given.
Result<UnionMode> parse_union_mode(std::string_view text);

// A temporal resolution or interval layout by its name: trimmed, separators
// (tab, line feed, form feed, carriage return, space, "-", "_") ignored and
// ASCII letters folded ("us", "micros", "month_day_nano"); "µs" and "μs" are
// microseconds; nothing for another word.
std::optional<TimeUnit> time_unit_by_name(std::string_view text);


// The display form of a data type: the one-line text the type grammar reads
// back, or with `alternate` the multi-line tree form.
void datatype_to_text(std::string& out, const DataType& t, bool alternate = false);

}  // namespace kestrum::datatype
