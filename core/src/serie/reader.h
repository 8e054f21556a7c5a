#pragma once
// SerieReader: the system's stream of record columns. Every item is one
// column whose field is the reader's root, a non-null record field. The
// source is either an Arrow record-batch reader (each batch turned into a
// record column by the reader's batch step) or record columns already held
// in memory. After its last item, or after a failed pull, the reader is
// finished: it keeps its root and schema and yields nothing more.
//
// The batch step is given by the layer that compiles casts; this area only
// drives it.
//
// Thread-safety: may move between threads; never used from two at once.
#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kestrum/error/record_error.h"
#include "kestrum/serie/serie.h"

namespace kestrum::serie {

// How a reader turns Arrow batches of its source schema into its root's
// records, and its records back into batches.
class ReaderBatchStep {
 public:
  virtual ~ReaderBatchStep() = default;
  // A source batch as a batch of the reader's schema.
  virtual ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast_batch(
      const std::shared_ptr<arrow::RecordBatch>& batch) const = 0;
  // A source batch as a record column of the root.
  virtual ArrowResult<Serie> column_of_batch(const std::shared_ptr<arrow::RecordBatch>& batch) const = 0;
  // A record column of the root as a batch of the reader's schema.
  virtual ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_of_column(const Serie& column) const = 0;
  // Whether every source batch comes back as it is.
  virtual bool is_identity() const noexcept = 0;
};

class SerieReader {
 public:
  // Reading an Arrow reader.
  struct OverArrow {
    std::shared_ptr<arrow::RecordBatchReader> inner;
  };
  // Reading held record columns, `next` the position of the next one.
  struct OverColumns {
    std::vector<Serie> columns;
    std::size_t next = 0;
  };
  using Source = std::variant<std::monostate, OverArrow, OverColumns>;

  SerieReader(Field root, std::shared_ptr<arrow::Schema> schema, std::shared_ptr<const ReaderBatchStep> step,
              Source source);
  SerieReader(SerieReader&&) noexcept = default;
  SerieReader& operator=(SerieReader&&) noexcept = default;
  SerieReader(const SerieReader&) = delete;
  SerieReader& operator=(const SerieReader&) = delete;

  const Field& root() const noexcept { return root_; }
  const std::shared_ptr<arrow::Schema>& schema() const noexcept { return schema_; }
  const std::shared_ptr<const ReaderBatchStep>& step() const noexcept { return step_; }
  bool finished() const noexcept { return std::holds_alternative<std::monostate>(source_); }
  // Hands the source out (the Arrow reader or the columns not yet yielded);
  // the reader is finished afterwards.
  Source take_source() noexcept;

  // The next record column, none at the end. A failed pull finishes the
  // reader and releases its source.
  ArrowResult<std::optional<Serie>> next();

 private:
  Field root_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<const ReaderBatchStep> step_;
  Source source_;
};


}  // namespace kestrum::serie
