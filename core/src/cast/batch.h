#pragma once
// Compiled plans applied to whole inputs: Arrow record batches, columns and
// chunked columns, and the plan a stream of batches needs from its schema.
//
// A batch plan is compiled once per batch schema (the source is the
// non-nullable Struct "row" over the schema's fields) and then applied to
// every batch of that schema: the batch's columns are joined into one Struct
// array without a copy, cast under a fresh size budget and split into the
// result batch. A batch whose every column comes back unchanged under an
// equal schema is handed back itself.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <vector>

#include "kestrum/cast/plan.h"
#include "kestrum/chunked_serie/chunked_serie.h"
#include "kestrum/serie/serie.h"

namespace kestrum::cast {

ArrowResult<std::shared_ptr<ArrowCastPlan>> compile_batch_cast_plan(const std::shared_ptr<arrow::Schema>& schema,
                                                                    const Field& target, const CastOptions& options);

ArrowResult<std::shared_ptr<arrow::RecordBatch>> apply_cast_plan_to_batch(
    const ArrowCastPlan& plan, const std::shared_ptr<arrow::RecordBatch>& batch);

// Whether a column of `field` lays out as the plan's source.
ArrowStatus check_serie_layout(const ArrowCastPlan& plan, const Field& field);

ArrowResult<serie::Serie> cast_serie(const ArrowCastPlan& plan, const serie::Serie& column);
ArrowResult<chunked_serie::ChunkedSerie> cast_chunked_serie(const ArrowCastPlan& plan,
                                                            const chunked_serie::ChunkedSerie& column);

// Runs the plan over an empty array of its source type: what the plan
// refuses before it sees a value fails here.
ArrowStatus preflight(const ArrowCastPlan& plan);

// Two field lists are equal when they have the same length and every pair is
// one shared field or agrees in name, Arrow type, nullability and metadata.
bool same_fields(const arrow::FieldVector& a, const arrow::FieldVector& b);

}  // namespace kestrum::cast
