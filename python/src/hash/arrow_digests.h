#pragma once
// The module functions that digest pyarrow data row by row or cell by cell.
#include "kspy/glue/args.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

PyResult<Ref> xxhash_row_digests(Call& c);
PyResult<Ref> xxhash_column_digests(Call& c);
PyResult<Ref> txhash_unix_array(Call& c);
PyResult<Ref> txhash_compose(Call& c);
PyResult<Ref> txhash_decompose(Call& c);
PyResult<Ref> txhash_row_txhashes(Call& c);
PyResult<Ref> txhash_column_txhashes(Call& c);

}  // namespace kestrum::py
