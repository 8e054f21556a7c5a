/*
 * Pulls record columns one at a time from a source held as a variant, either an Arrow reader whose
 * batches pass through the batch step or a vector of ready columns. The empty variant state is the
 * one mark of a finished reader, so the end of the source, a failed pull and a failed conversion
 * each store it, which also drops the source.
 */
#include "kestrum/serie/reader.h"

#include <arrow/record_batch.h>

#include <utility>

namespace kestrum::serie {

SerieReader::SerieReader(Field root, std::shared_ptr<arrow::Schema> schema,
                         std::shared_ptr<const ReaderBatchStep> step, Source source)
    : root_(std::move(root)), schema_(std::move(schema)), step_(std::move(step)), source_(std::move(source)) {}

SerieReader::Source SerieReader::take_source() noexcept { return std::exchange(source_, std::monostate{}); }

ArrowResult<std::optional<Serie>> SerieReader::next() {
  if (auto* held = std::get_if<OverColumns>(&source_)) {
    if (held->next < held->columns.size()) return std::optional<Serie>(held->columns[held->next++]);
    source_ = std::monostate{};
    return std::optional<Serie>();
  }
  auto* arrow_source = std::get_if<OverArrow>(&source_);
  if (arrow_source == nullptr) return std::optional<Serie>();
  std::shared_ptr<arrow::RecordBatch> batch;
  if (arrow::Status pulled = arrow_source->inner->ReadNext(&batch); !pulled.ok()) {
    source_ = std::monostate{};
    return ArrowRecordError::arrow(pulled);
  }
  // Arrow reports the end of a stream as an OK status with a null batch.
  if (batch == nullptr) {
    source_ = std::monostate{};
    return std::optional<Serie>();
  }
  ArrowResult<Serie> column = step_->column_of_batch(batch);
  if (!column) {
    source_ = std::monostate{};
    return std::move(column.error());
  }
  return std::optional<Serie>(std::move(*column));
}

}  // namespace kestrum::serie
