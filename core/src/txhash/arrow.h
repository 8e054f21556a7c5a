#pragma once
// Columns of instants and of txhash values: an instant column read as unix
// counts, instants coupled with digests into fixed-width canonical bytes,
// and such a column split back into instants and digests.
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/digest/digest.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/txhash/time.h"

namespace kestrum::xxhash {
class HashState;
}

namespace kestrum::txhash {

template <class T>
using ColumnResult = std::expected<T, ArrowRecordError>;

// An integer column (counts already in `unit`), a timestamp column of any
// unit and zone, date32 (days) or date64 (milliseconds), as an int64 column
// of unix counts of `unit` with the same nulls.
ColumnResult<std::shared_ptr<arrow::Array>> read_unix_counts(const arrow::Array& times, TimeUnit unit);

// Rows x coupled width bytes: each valid row the instant big-endian, then
// the digest's canonical bytes; a row is null where the instant is null or
// `digest_valid` (when given) says so.
ColumnResult<std::shared_ptr<arrow::Array>> couple_instants(const arrow::Array& unix_counts,
                                                            const std::vector<digest::Digest>& digests,
                                                            const arrow::Array* digest_validity, TimeUnit unit,
                                                            digest::DigestAlgorithm algorithm);

// The instants of a coupled holder: the column `path` reaches from the
// level's columns through struct columns, read at the holder's `unit`; a
// row is null unless its fill flag is set and the column and every struct
// on the way hold a value there. `holder` names the holder in messages.
ColumnResult<std::shared_ptr<arrow::Array>> holder_instants(std::span<const std::shared_ptr<arrow::Array>> columns,
                                                            std::span<const uint32_t> path, TimeUnit unit,
                                                            std::string_view holder, int64_t rows,
                                                            std::span<const uint8_t> flags);

// An instant column and a digest column (uint32/int32, uint64/int64 or
// fixed_size_binary(16) by algorithm) coupled.
ColumnResult<std::shared_ptr<arrow::Array>> compose_txhashes(const arrow::Array& times, const arrow::Array& digests,
                                                             TimeUnit unit, digest::DigestAlgorithm algorithm);

// A coupled column split into a UTC timestamp column of `unit` and the
// digest column of the algorithm, both with the input's nulls.
ColumnResult<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>> decompose_txhashes(
    const arrow::Array& coupled, TimeUnit unit, digest::DigestAlgorithm algorithm);

// Row and cell digests coupled with the instants beside them.
ColumnResult<std::shared_ptr<arrow::Array>> row_txhashes(const xxhash::HashState& prototype,
                                                         const arrow::RecordBatch& batch, const arrow::Array& times,
                                                         TimeUnit unit);
ColumnResult<std::shared_ptr<arrow::Array>> column_txhashes(const xxhash::HashState& prototype,
                                                            const arrow::Array& times, const arrow::Array& values,
                                                            const field::Field* field, TimeUnit unit);

}  // namespace kestrum::txhash
