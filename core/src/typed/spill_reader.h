#pragma once
// The reader that turns a merge's spill file back into record batches.
//
// A keyed merge keeps the written rows of new keys in an Arrow IPC file and
// records each output row as a reference into it: its output ordinal, the
// spilled batch that holds it and its row there. The reader walks the
// references in their order, takes each run of consecutive references into
// one spilled batch as one output batch (the rows in reference order,
// duplicates kept), and never joins runs. Entries prepared before the walk
// (the merge's stored batches) are handed out first.
//
// One decoded spilled batch is held at a time: references that come back to
// a batch after another one was read read and decode it again.
//
// Thread-safety: a reader is stepped by one thread at a time.
#include <arrow/record_batch.h>
#include <arrow/ipc/type_fwd.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace kestrum::typed {

// One output row: its place in the output (the reader does not read it), the
// spilled batch that holds it and its row within that batch.
struct SpillRowRef {
  uint64_t ordinal = 0;
  uint64_t batch = 0;
  uint32_t row = 0;
};
static_assert(sizeof(SpillRowRef) == 24, "a row reference is 24 bytes");

class SpillBatchReader final : public arrow::RecordBatchReader {
 public:
  // `prepared` is handed out first, one entry per step; a null entry walks
  // one run of references instead. `refs` are walked in the order given.
  // `spill` is the opened spill file (null when nothing was spilled: any
  // reference then points past its zero batches); it is let go once the
  // last reference is used, or on Close.
  SpillBatchReader(std::shared_ptr<arrow::Schema> schema, std::deque<std::shared_ptr<arrow::RecordBatch>> prepared,
                   std::vector<SpillRowRef> refs, std::shared_ptr<arrow::ipc::RecordBatchFileReader> spill);
  ~SpillBatchReader() override;

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  // The next prepared batch, else the rows of the next run of references;
  // at the end a null batch, then always the end again. A failed run is used
  // up: the next step goes on with the following one.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override;

  arrow::Status Close() override;

 private:
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> batch_at(uint64_t index);
  void release() noexcept;

  std::shared_ptr<arrow::Schema> schema_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> prepared_;
  std::vector<SpillRowRef> refs_;
  size_t next_ref_ = 0;  // the reference looked at next
  std::shared_ptr<arrow::ipc::RecordBatchFileReader> spill_;
  uint64_t batch_count_ = 0;
  std::optional<uint64_t> current_index_;
  std::shared_ptr<arrow::RecordBatch> current_;
  bool ended_ = false;
};

}  // namespace kestrum::typed
