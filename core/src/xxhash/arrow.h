#pragma once
// Column hashing: cells of Arrow columns fed into a hash sink with exactly
// the bytes of the canonical value feed, read straight from the column's
// buffers, and the per-row and per-cell digests built on it.
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/digest/digest.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/wire/hash_sink.h"

namespace kestrum::xxhash {

class HashState;

using FeedResult = std::expected<void, ArrowRecordError>;

// Feeds the cell of `column` (declared by `field`, which may be null) at
// `row`. A null cell feeds the null tag; text stored in a declared charset
// feeds its UTF-8 text. Cells whose value is not the plain reading of their
// storage (temporal, decimal, nested, dictionary, declared kinds ...) feed
// the value the column reads under the field (or the Arrow type's own field):
// the same bytes as the equal Scalar.
FeedResult feed_cell(wire::HashSink& sink, const arrow::Array& column, const field::Field* field, int64_t row);

// One digest per row of `batch`: a fresh copy of `prototype` per row, fed a
// sequence header with the count of the non-holder columns, then each of
// their cells. Holder columns (field metadata "DIGEST:role" = "holder") are
// left out.
std::expected<std::vector<digest::Digest>, ArrowRecordError> row_digests(const HashState& prototype,
                                                                         const arrow::RecordBatch& batch);
// One digest per cell of `column`, each cell's own feed with no framing.
std::expected<std::vector<digest::Digest>, ArrowRecordError> column_digests(const HashState& prototype,
                                                                            const arrow::Array& column,
                                                                            const field::Field* field);

// The digests as the digest column of their algorithm: uint32 for XXH32,
// uint64 for XXH64 and XXH3-64, fixed_size_binary(16) (big-endian) for
// XXH3-128.
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> digest_column(
    digest::DigestAlgorithm algorithm, const std::vector<digest::Digest>& digests);

}  // namespace kestrum::xxhash
