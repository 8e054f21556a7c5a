#pragma once
// Avro datums decoded straight into Arrow columns: one builder per column,
// made once from the column's Avro node and the Arrow type the column must
// have, fed one datum per row from the block bytes and finished into an
// Arrow array every batch; after a finish the builder starts again empty
// and keeps its shape. Nested nodes hold nested builders, so no value object
// is made per cell.
//
// A failed decode leaves a partial row behind; the caller abandons the
// builder (and the whole read) after any failure.
//
// Thread-safety: a builder belongs to one thread.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"

namespace kestrum::avro {

class AvroColumnBuilder {
 public:
  virtual ~AvroColumnBuilder();
  // Reads exactly one datum of the builder's node and appends it; every
  // node walked is charged against the row's `remaining` count.
  virtual Status decode(AvroCursor& cursor, uint64_t node_limit, uint64_t& remaining) = 0;
  // One null row (the null branch of a union, or a null parent).
  virtual Status append_null() = 0;
  // The rows appended since the builder was made or last finished.
  virtual Result<std::shared_ptr<arrow::Array>> finish() = 0;
};

// The builder of `node` (a node of `schema`) whose arrays have the Arrow
// type `type`. Shapes that do not agree are refused with avro_shape_error.
Result<std::unique_ptr<AvroColumnBuilder>> new_avro_column_builder(const AvroNode& node, const AvroSchema& schema,
                                                                   const std::shared_ptr<arrow::DataType>& type);

// "expected the arrow shape of an Avro {kind}, got {type}".
Error avro_shape_error(AvroKind kind, const arrow::DataType& type);

// The largest item count one list or map column may hold in a batch: its
// offsets are signed 32-bit.
inline constexpr uint64_t kAvroMaxColumnItems = 2'147'483'647;

}  // namespace kestrum::avro
