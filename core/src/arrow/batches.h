#pragma once
// Sizes, projections and assembly of Arrow arrays and record batches, shared
// by the record readers and writers.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::arrow_bridge {

// The bytes an array (possibly a slice) really references: its validity bits,
// 16 bytes per view plus the out-of-line view bytes, the offsets a list or map
// views plus the child rows they reach, struct children and dictionary keys
// and values summed; any other layout the smaller of its total buffers and
// the bytes its slice views.
uint64_t array_kind_bytes(const arrow::Array& array);

// The bytes a list-like array with 32-bit offsets (list, map) references: the
// offsets of its rows (one more than the rows, 4 bytes each) and the child
// rows from its first offset to its last (none when the last is below the
// first), measured by array_kind_bytes.
uint64_t list_array_bytes(const arrow::Array& array);

// The bytes of a batch's columns (0 for none).
uint64_t batch_byte_size(std::span<const std::shared_ptr<arrow::Array>> columns);

// Whether the two field lists have the same length and, position by position,
// names equal ignoring ASCII case.
bool column_names_match(std::span<const std::shared_ptr<arrow::Field>> a,
                        std::span<const std::shared_ptr<arrow::Field>> b);

// A record batch of `rows` rows under the fields given (the source schema's
// metadata kept), its columns checked against the fields.
Result<std::shared_ptr<arrow::RecordBatch>> record_batch_from_columns(const arrow::Schema& source, int64_t rows,
                                                                      std::vector<std::shared_ptr<arrow::Field>> fields,
                                                                      std::vector<std::shared_ptr<arrow::Array>> columns);

}  // namespace kestrum::arrow_bridge
