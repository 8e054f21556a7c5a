#pragma once
// One record batch through the reader form of an operation: the batch as a
// reader of itself, a reader drained back into one batch, and a struct array
// taken as the batch of its children.
#include <arrow/type_fwd.h>

#include <memory>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::expression {

// A reader that yields the batch (its columns shared) once, then ends.
std::shared_ptr<arrow::RecordBatchReader> batch_as_reader(std::shared_ptr<arrow::RecordBatch> batch);

// Every batch of the reader as one: none gives an empty batch of its schema,
// one is handed back as it is, several are concatenated in order. A failed
// pull ends the drain with that failure.
Result<std::shared_ptr<arrow::RecordBatch>> drain_reader_to_batch(arrow::RecordBatchReader& reader);

// The Arrow refusal of an array that is not `what` ("a struct array"):
// "expected {what} to {purpose}, got {type}".
Error struct_array_refusal(const arrow::DataType& type, std::string_view what, std::string_view purpose);

// The batch of a struct array's children; `purpose` completes "expected a
// struct array to {purpose}, got {type}". A struct array with null rows has
// no batch form and is refused.
Result<std::shared_ptr<arrow::RecordBatch>> struct_array_batch(const std::shared_ptr<arrow::Array>& array,
                                                               std::string_view purpose);

}  // namespace kestrum::expression
