#pragma once
// Column hashing: cells of Arrow columns fed into a hash sink with exactly
// the bytes of the canonical value feed, read straight from the column's
// buffers, and the per-row and per-cell digests built on it.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/digest/digest.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/wire/hash_sink.h"
#include "kestrum/xxhash/short_copy.h"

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

// The columns of one struct level that a holder's selections start at,
// each with its declaring field; the other slots stay empty. Cells that need
// their value read are read through a column kept here for later rows.
class SelectionColumns {
 public:
  struct Column {
    std::shared_ptr<arrow::Array> array;
    field::Field field;
  };
  explicit SelectionColumns(std::size_t slots);
  ~SelectionColumns();
  SelectionColumns(SelectionColumns&&) noexcept;
  SelectionColumns& operator=(SelectionColumns&&) noexcept;

  std::vector<std::optional<Column>> slots;

  struct Cache;
  Cache& cache();

 private:
  std::unique_ptr<Cache> cache_;
};

// The slots the selections start at, filled from the level's columns and
// fields.
SelectionColumns build_selection(std::span<const std::shared_ptr<arrow::Array>> columns,
                                 std::span<const field::Field> fields,
                                 std::span<const std::vector<uint32_t>> selections);

// Feeds the value `selection` reaches at `row`: a null struct on the way
// feeds one null tag. A holder kept in a signed integer column feeds the
// unsigned number with the same bits, as the same digest kept unsigned does.
FeedResult feed_selection(wire::HashSink& sink, SelectionColumns& columns, std::span<const uint32_t> selection,
                          int64_t row);

// A sink gathering the bytes of one row, to be digested in one shot.
class RowBytes final : public wire::HashSink {
 public:
  void write(std::string_view b) override {
    if (b.size() > buffer_.size() - size_) grow(b.size());
    copy_short_bytes(buffer_.data() + size_, b);
    size_ += b.size();
  }
  void clear() noexcept { size_ = 0; }
  std::string_view view() const noexcept { return {buffer_.data(), size_}; }

 private:
  void grow(std::size_t more) { buffer_.resize(std::max(buffer_.size() * 2, size_ + more + 256)); }
  std::string buffer_;
  std::size_t size_ = 0;
};

// One digest per row of `batch`: a fresh copy of `prototype` per row, fed a
// sequence header with the count of the non-holder columns, then each of
// their cells. Holder columns (field metadata "DIGEST:role" = "holder") are
// left out.
std::expected<std::vector<digest::Digest>, ArrowRecordError> row_digests(const HashState& prototype,
                                                                         const arrow::RecordBatch& batch);
// The same row digests as their digest column (digest_column).
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> row_digest_array(const HashState& prototype,
                                                                                const arrow::RecordBatch& batch);
// One digest per cell of `column`, each cell's own feed with no framing.
std::expected<std::vector<digest::Digest>, ArrowRecordError> column_digests(const HashState& prototype,
                                                                            const arrow::Array& column,
                                                                            const field::Field* field);

// The same digests as their digest column (digest_column), the common
// layouts read in one typed pass.
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> column_digest_array(const HashState& prototype,
                                                                                   const arrow::Array& column,
                                                                                   const field::Field* field);

// The digests as the digest column of their algorithm: uint32 for XXH32,
// uint64 for XXH64 and XXH3-64, fixed_size_binary(16) (big-endian) for
// XXH3-128.
std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> digest_column(
    digest::DigestAlgorithm algorithm, const std::vector<digest::Digest>& digests);

}  // namespace kestrum::xxhash
