#pragma once
// Filling the digest holders a struct root declares, over one Arrow record
// batch. The caller's state is the prototype: every row is digested from a
// reset copy of it (its seed and secret, nothing fed), or, for a holder of
// another algorithm, from a fresh state of that algorithm with seed 0. Only
// cells holding the holder's canonical default are written, unless forced;
// rows under a null struct are never written. The input is only read.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/digest/plan.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::xxhash {
class HashState;
}

namespace kestrum::txhash {

struct FilledLevel {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  bool changed = false;
};

// Fills the holders of one struct level (nested levels first, so an outer
// holder reads the inner holders as they will be answered). `parent_valid`
// holds one byte per row, 0 where a struct above is null; none means every
// row is valid.
ArrowResult<FilledLevel> fill_holders(const xxhash::HashState& prototype, const digest::DigestPlan& plan,
                                      std::span<const field::Field> fields,
                                      std::span<const std::shared_ptr<arrow::Array>> columns,
                                      const std::vector<uint8_t>* parent_valid, bool force, int64_t rows);

// Plans `root`'s holders for the prototype's algorithm, casts the batch to
// the root (safe, nullability "default", representation "value"), fills the holders and answers the batch (the brought
// batch itself when nothing was written).
ArrowResult<std::shared_ptr<arrow::RecordBatch>> apply_digest_holders(const xxhash::HashState& prototype,
                                                                      const field::Field& root,
                                                                      const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                      bool force);

// fill_holders over a record batch whose columns are `fields` (the root's
// children): the batch itself when nothing was written, else a new batch of
// its schema.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> fill_batch_holders(const xxhash::HashState& prototype,
                                                                    const digest::DigestPlan& plan,
                                                                    std::span<const field::Field> fields,
                                                                    const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                    bool force);

}  // namespace kestrum::txhash
