#pragma once
// A record-batch reader whose every batch is another reader's batch turned by
// a function: the end and the inner reader's errors pass as they are, and a
// failure of the function travels as an external Arrow error boxing it.
#include <arrow/type_fwd.h>

#include <functional>
#include <memory>

#include "kestrum/error/record_error.h"

namespace kestrum::arrow_bridge {

using BatchMap =
    std::function<ArrowResult<std::shared_ptr<arrow::RecordBatch>>(const std::shared_ptr<arrow::RecordBatch>&)>;

std::shared_ptr<arrow::RecordBatchReader> mapped_reader(std::shared_ptr<arrow::RecordBatchReader> inner,
                                                        std::shared_ptr<arrow::Schema> schema, BatchMap map);

}  // namespace kestrum::arrow_bridge
