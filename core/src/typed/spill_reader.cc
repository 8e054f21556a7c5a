/*
 * Hands out prepared batches, then gathers runs of row references from the spill file with Arrow's
 * Take. The position moves one way: next_ref_ only grows, and once ended_ is set ReadNext answers
 * a null batch. The spill reader is dropped after the last run, at the end or on Close, whichever
 * comes first.
 */
#include "kestrum/typed/spill_reader.h"

#include <arrow/array/array_primitive.h>
#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/ipc/reader.h>

#include <string>
#include <utility>

#include "kestrum/error/record_error.h"

namespace kestrum::typed {

SpillBatchReader::SpillBatchReader(std::shared_ptr<arrow::Schema> schema,
                                   std::deque<std::shared_ptr<arrow::RecordBatch>> prepared,
                                   std::vector<SpillRowRef> refs,
                                   std::shared_ptr<arrow::ipc::RecordBatchFileReader> spill)
    : schema_(std::move(schema)),
      prepared_(std::move(prepared)),
      refs_(std::move(refs)),
      spill_(std::move(spill)),
      batch_count_(spill_ == nullptr ? 0 : static_cast<uint64_t>(spill_->num_record_batches())) {}

SpillBatchReader::~SpillBatchReader() = default;

arrow::Status SpillBatchReader::ReadNext(std::shared_ptr<arrow::RecordBatch>* out) {
  *out = nullptr;
  if (ended_) return arrow::Status::OK();
  if (!prepared_.empty()) {
    std::shared_ptr<arrow::RecordBatch> entry = std::move(prepared_.front());
    prepared_.pop_front();
    // A null entry is used up and falls through to the references: with references left, {A, null,
    // B} gives A, one run, then B.
    if (entry != nullptr) {
      *out = std::move(entry);
      return arrow::Status::OK();
    }
  }
  if (next_ref_ >= refs_.size()) {
    ended_ = true;
    prepared_.clear();
    release();
    return arrow::Status::OK();
  }
  // The run: this reference and every following one into the same batch.
  const uint64_t index = refs_[next_ref_].batch;
  // References into batches 0, 0, 2, 0 make three runs, of 2, 1 and 1 rows.
  size_t end = next_ref_;
  while (end < refs_.size() && refs_[end].batch == index) ++end;
  std::vector<uint32_t> rows;
  rows.reserve(end - next_ref_);
  for (size_t at = next_ref_; at < end; ++at) rows.push_back(refs_[at].row);
  // Moved on before the steps that can fail; advancing after them would repeat the same error on
  // the next call.
  next_ref_ = end;

  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::RecordBatch> batch, batch_at(index));
  // Taken before rows is moved into the buffer below.
  const auto count = static_cast<int64_t>(rows.size());
  std::shared_ptr<arrow::Array> indices = std::make_shared<arrow::UInt32Array>(count, arrow::Buffer::FromVector(std::move(rows)));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum taken, arrow::compute::Take(arrow::Datum(batch), arrow::Datum(indices)));
  *out = taken.record_batch();
  // The take copied the rows out: with no reference left the file can go.
  if (next_ref_ >= refs_.size()) release();
  return arrow::Status::OK();
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> SpillBatchReader::batch_at(uint64_t index) {
  if (current_ != nullptr && current_index_ == index) return current_;
  // Without a spill file the count is 0, so any index stops here and a null spill_ is not
  // dereferenced. release() resets both together to keep that true.
  if (index >= batch_count_) {
    return arrow::Status::Invalid("Cannot set batch to index ", index, " from ", batch_count_, " total batches");
  }
  // Held one at a time: the previous batch goes before the next is read.
  current_.reset();
  // Cleared before the read, so a failed read leaves no index for a batch that is gone.
  current_index_.reset();
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::RecordBatch> batch, spill_->ReadRecordBatch(static_cast<int>(index)));
  if (batch == nullptr) return ipc_status("merge spill ended before record batch " + std::to_string(index));
  current_ = batch;
  current_index_ = index;
  return batch;
}

// May be called again; a later ReadNext reports the end, not an error.
arrow::Status SpillBatchReader::Close() {
  ended_ = true;
  prepared_.clear();
  release();
  return arrow::Status::OK();
}

void SpillBatchReader::release() noexcept {
  current_.reset();
  current_index_.reset();
  spill_.reset();
  batch_count_ = 0;
}

}  // namespace kestrum::typed
