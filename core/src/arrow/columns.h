#pragma once
// Columns over Arrow arrays and record batches, and back.
//
// Arrow data coming in (from Python, readers, casts) becomes the column of a
// declared field over its own buffers; a record batch is taken as one struct
// array whose children are its columns. A struct column goes back out as a
// record batch under a given schema, its children shared as the batch's
// columns.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/serie/proven.h"
#include "kestrum/serie/serie.h"

namespace kestrum::arrow_bridge {

// Rows a caller has already decided are absent: one bit per row of the
// array (set = present), read from `offset`.
struct RowMask {
  std::shared_ptr<arrow::Buffer> bits;
  int64_t offset = 0;
  int64_t length = 0;
};

// The column of `field` over `array` (no copy). The array must lay out as the
// field's Arrow projection and hold only rows the field accepts; the first
// refused row is named.
//
// A mask (of the array's length) makes the rows it clears absent: the
// array's own validity and the mask are combined into a new bitmap, charged
// to the byte budget (union and run-end layouts, which hold no validity of
// their own, keep theirs). `proven` says which positions the caller's values
// are known to satisfy: those are not read back; every other position whose
// reads can be refused is read once for its present rows. Data from outside
// the process comes with an unknown entry. `check` as serie::serie_from_arrow.
ArrowResult<Serie> serie_from_arrow_array(const Field& field, std::shared_ptr<arrow::Array> array,
                                          const std::optional<RowMask>& mask = std::nullopt,
                                          const serie::ProvenValues& proven = serie::ProvenValues::unknown(),
                                          serie::BufferCheck check = serie::BufferCheck::Full);

// The column of `field` over the batch taken as one struct array (its columns
// the children; a batch without columns keeps its row count).
ArrowResult<Serie> serie_from_record_batch(const Field& field, const arrow::RecordBatch& batch,
                                           serie::BufferCheck check = serie::BufferCheck::Full);

// A record batch under `schema`: the struct column's children as its columns,
// or a column of any other field as the batch's one column. A struct column
// with absent rows is refused (a table cannot state them), and so is a run.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> record_batch_from_serie(std::shared_ptr<arrow::Schema> schema,
                                                                         const Serie& column);

}  // namespace kestrum::arrow_bridge
