#pragma once
// The module functions that digest pyarrow data row by row or cell by cell.
#include <memory>

#include <arrow/type_fwd.h>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kspy/glue/args.h"
#include "kspy/glue/result.h"

namespace kestrum::xxhash {
class HashState;
}

namespace kestrum::py {

// Arrays and record batches from `__arrow_c_array__` exporters.
PyResult<std::shared_ptr<arrow::Array>> import_array(Borrowed o);
PyResult<std::shared_ptr<arrow::RecordBatch>> import_batch(Borrowed o);
// The field argument `i`, with the argument's note on a refusal.
PyResult<Field> field_argument(const Call& c, std::size_t i);
// A column answer as a pyarrow array, or its error as ValueError.
PyResult<Ref> column_answer(std::expected<std::shared_ptr<arrow::Array>, ArrowRecordError> column);

// apply_arrow_batch(root, batch, *, force=False) of the hashing classes,
// with `prototype` as the state every holder row starts from.
PyResult<Ref> apply_holders_to_batch(const xxhash::HashState& prototype, Call& c);

PyResult<Ref> xxhash_row_digests(Call& c);
PyResult<Ref> xxhash_column_digests(Call& c);
PyResult<Ref> txhash_unix_array(Call& c);
PyResult<Ref> txhash_compose(Call& c);
PyResult<Ref> txhash_decompose(Call& c);
PyResult<Ref> txhash_row_txhashes(Call& c);
PyResult<Ref> txhash_column_txhashes(Call& c);

}  // namespace kestrum::py
