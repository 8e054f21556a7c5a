#pragma once
// The module functions that digest pyarrow data row by row or cell by cell.
#include "kspy/glue/args.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

PyResult<Ref> xxhash_row_digests(Call& c);
PyResult<Ref> xxhash_column_digests(Call& c);

}  // namespace kestrum::py
