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
// A stored-row value of `dtype` in the form a read hands out.
Result<Scalar> read_row_form(const DataType& dtype, Scalar stored);

}  // namespace kestrum::serie
