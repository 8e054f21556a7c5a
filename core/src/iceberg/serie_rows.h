#pragma once
// One row of a column repeated: the column of `count` rows that all hold
// that row. Default-value columns and constant columns of a scan are laid
// out this way.
//
// Thread-safety: a pure function over values the caller owns.
#include <cstdint>

#include "kestrum/error/record_error.h"
#include "kestrum/serie/serie.h"

namespace kestrum::iceberg {

// A typed column is laid out by one take over a 32-bit index array, so the
// result shares the source's layout and field; the row must exist ("column
// {} has {} rows, so row {} cannot repeat") and fit the take's index ("column
// {} row {} is past what one take can index"), both refusals of the schema
// kind. A schema-free run answers a run of `count` copies of the row.
ArrowResult<serie::Serie> repeat_serie_row(const serie::Serie& column, uint64_t row, uint64_t count);

}  // namespace kestrum::iceberg
