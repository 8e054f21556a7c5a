#pragma once
// Rows as a read hands them out: `serie_get`'s row with every struct value
// in it (a struct row itself, or one nested in members, items, map entries
// or union payloads) a record of its members by name. `serie_get` keeps the
// stored-row form, a struct row as its member values in field order, which
// the column builders and the row digests take.
#include <cstdint>

#include "kestrum/serie/serie.h"

namespace kestrum::serie {

Result<Scalar> serie_read(const Serie& column, uint64_t row);
// Every row as `serie_read` answers it.
Arc<Run> serie_read_rows(const Serie& column);
// The sequence value of a column's rows as `serie_read_rows` answers them;
// a typed column is held beside them, so the value keeps its field and
// layout.
Scalar serie_value_of(const Serie& column);
// The typed column a sequence value was read from, or null.
const Serie* held_column_of_value(const Scalar& value);
// The column a sequence value holds: the typed column it was read from, else
// its stored values as a run.
Serie serie_of_value(const Scalar& value);
// A stored-row value of `dtype` in the form a read hands out.
Result<Scalar> read_row_form(const DataType& dtype, Scalar stored);

}  // namespace kestrum::serie
