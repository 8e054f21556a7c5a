#pragma once
// One Arrow array grown column-wise by ranges of rows: ranges of a source
// array of the same type, or ranges of rows the array already holds (a book
// state repeating most of the state before it copies those rows buffer by
// buffer instead of encoding them again).
#include <arrow/array/data.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kestrum::py {

class BatchBlocks;

class RowRanges {
 public:
  virtual ~RowRanges() = default;
  // An appender for the layout of `type`; nested types get one per child.
  // Its buffers are blocks of `blocks`.
  static arrow::Result<std::unique_ptr<RowRanges>> make(const std::shared_ptr<arrow::DataType>& type,
                                                        const std::shared_ptr<BatchBlocks>& blocks);

  // Rows [start, start + count) of a source array (counted from its
  // offset), or with `own` of what this array already holds when the range
  // comes (rows of the ranges before it in the same call included; the range
  // ends at or before the array's length then, so it never reads itself).
  struct Range {
    int64_t start = 0;
    int64_t count = 0;
    bool own = false;
  };

  // The ranges in order, each column walking all of them in one pass and
  // making room for exactly what they hold.
  virtual arrow::Status append(const arrow::ArrayData& source, std::span<const Range> ranges) = 0;
  // The rows appended since the last finish; the appender starts again
  // empty.
  virtual arrow::Result<std::shared_ptr<arrow::ArrayData>> finish() = 0;
  int64_t length() const noexcept { return length_; }

 protected:
  int64_t length_ = 0;
};

}  // namespace kestrum::py
