#pragma once
// Size charges that walk a data type: what building `rows` rows of a type
// (null rows, default rows, fully expanded rows) will cost, charged against
// the operation's SizeBudget before anything is reserved. Every charge stops
// at its first failure; 0 rows charge nothing and always succeed.
#include <cstdint>

#include "kestrum/budget/budget.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {

// The layout descriptor of one level of a data type. Fails for an interval
// layout that is not one of the three and for a non-integer dictionary key.
[[nodiscard]] ArrowResult<LevelLayout> level_layout(const DataType& dtype);

// One level of `dtype` for `rows` rows: slots (when count_slots), the
// validity bitmap, then the level's own buffers; no child field.
[[nodiscard]] ArrowStatus charge_level(SizeBudget& budget, const DataType& dtype, uint64_t rows,
                                       bool count_slots);

// The fully expanded form of `rows` rows: every level, dictionaries decoded,
// run-end values one run per row. The levels below the top count slots.
[[nodiscard]] ArrowStatus charge_expanded(SizeBudget& budget, const DataType& dtype, uint64_t rows,
                                          bool count_slots);

// `rows` null rows in the smallest valid layout: a dictionary charges its
// keys only, a run-end encoded column one run.
[[nodiscard]] ArrowStatus charge_nulls(SizeBudget& budget, const DataType& dtype, uint64_t rows,
                                       bool count_slots);

// `rows` rows of the type's default value at the top, nullable children left
// null. Every level counts slots. With `with_dictionary_values`, a dictionary
// also charges its one stored value unless the value type's default is null.
[[nodiscard]] ArrowStatus charge_defaults(SizeBudget& budget, const DataType& dtype, uint64_t rows,
                                          bool with_dictionary_values);

// One default value, without counting its top slot.
[[nodiscard]] ArrowStatus charge_default_value(SizeBudget& budget, const DataType& dtype);

// A column of `field`: `value_rows` placeholder rows (null when the field is
// nullable, else the default) followed by `null_rows` null rows.
[[nodiscard]] ArrowStatus charge_field_fill(const Field& field, uint64_t value_rows, uint64_t null_rows,
                                            SizeBudget& budget);

// One placeholder value of `field`, without counting its top slot.
[[nodiscard]] ArrowStatus charge_field_placeholder(const Field& field, SizeBudget& budget);

}  // namespace kestrum::budget
