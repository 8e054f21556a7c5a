#pragma once
// A book state's own columns laid straight into typed builders kept from
// batch to batch, with no row of scalars between: the book's event and
// market facts, each side's own facts, the executions of its instant and
// the partitions its snapshots restated. Each side's live lists and deltas
// are written as empty lists, for the caller to replace with its own layout.
#include <arrow/array/data.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "kestrum/graph/book.h"

namespace kestrum::py {

class StateColumns {
 public:
  // Builders for `type`, the "book" struct as the schema states it, whose
  // sides list operations of type `operation` (an execution is one without
  // its kind and its own executions).
  static arrow::Result<std::unique_ptr<StateColumns>> make(const std::shared_ptr<arrow::DataType>& type,
                                                           const std::shared_ptr<arrow::DataType>& operation);
  ~StateColumns();

  // Appends the state's row; after a failure the rows are no longer whole
  // and the writers are not to be finished.
  arrow::Status append(const graph::Book& state);
  // The size the row estimate of a batch counts for the state's row
  // without its live entries and deltas (what the byte size of that row
  // value comes to).
  uint64_t byte_size(const graph::Book& state) const;
  int64_t length() const noexcept { return length_; }
  // The rows appended since the last finish, as an array of the storage
  // layout of `type`; the builders start again empty.
  arrow::Result<std::shared_ptr<arrow::ArrayData>> finish();

  struct Writers;

 private:
  StateColumns();
  std::unique_ptr<Writers> writers_;
  int64_t length_ = 0;
};

}  // namespace kestrum::py
