#pragma once
// Row digests of batches whose columns all feed their cells straight from
// their buffers (integers, floats, booleans, nulls, byte and text layouts):
// a block of rows is laid out row after row in one buffer, column by column
// in tight loops, and each row's bytes are then digested in one shot. The
// bytes of a row are exactly those the cell-at-a-time feed gives.
#include <arrow/type_fwd.h>

#include <optional>
#include <span>
#include <vector>

#include "kestrum/digest/digest.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::xxhash {

// One column: its cells, and whether its byte cells are text.
struct PlainColumn {
  const arrow::Array* array = nullptr;
  bool text = false;
};

// Whether every cell of the column can be laid by the block path.
bool is_plain_column(const arrow::Array& array);

// The digest of each row of the columns (all of one length): the sequence
// header with the column count, then each column's cell.
std::vector<digest::Digest> plain_row_digests(const HashState& prototype, std::span<const PlainColumn> columns,
                                              int64_t rows);

// The same digests written as the values of their digest column: 4 native
// bytes per row for XXH32, 8 for XXH64 and XXH3-64, the 16 big-endian bytes
// of XXH3-128; `out` holds a row's width times `rows`.
void plain_row_digest_values(const HashState& prototype, std::span<const PlainColumn> columns, int64_t rows,
                             uint8_t* out);

}  // namespace kestrum::xxhash
