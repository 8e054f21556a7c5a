#pragma once
// Market operations laid straight into the columns of a book's live lists
// and deltas (the "marketoperation" struct), one typed builder per column,
// with no row of scalars between: a book batch meets a few new entries per
// state, each of about fifty values.
#include <arrow/array/data.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "kestrum/graph/book.h"

namespace kestrum::py {

class OperationColumns {
 public:
  // Builders for `type`, the item of a side's live list.
  static arrow::Result<std::unique_ptr<OperationColumns>> make(const std::shared_ptr<arrow::DataType>& type);
  ~OperationColumns();

  // Appends the operation's row.
  arrow::Status append(const graph::MarketOperation& op);
  // The size the row estimate of a batch counts for the operation's row
  // (what the byte size of its row value comes to).
  uint64_t byte_size(const graph::MarketOperation& op) const;
  int64_t length() const noexcept { return length_; }
  // The rows appended since the last finish, as an array of the storage
  // layout of `type`; the builders start again empty.
  arrow::Result<std::shared_ptr<arrow::ArrayData>> finish();

  struct Builders;

 private:
  OperationColumns();
  std::unique_ptr<Builders> builders_;
  int64_t length_ = 0;
};

}  // namespace kestrum::py
