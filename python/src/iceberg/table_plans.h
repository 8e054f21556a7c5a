#pragma once
// The members of the Python Table that plan, inspect and compact: plan,
// plan_at, plan_matching, data_files, inspect_history, inspect_snapshots,
// inspect_files, compact and target_file_size. The Table class lists them in
// its members.
#include "kspy/glue/args.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

PyResult<Ref> iceberg_table_plan(Call& c);
PyResult<Ref> iceberg_table_plan_at(Call& c);
PyResult<Ref> iceberg_table_plan_matching(Call& c);
PyResult<Ref> iceberg_table_data_files(Borrowed self);
PyResult<Ref> iceberg_table_inspect_history(Borrowed self);
PyResult<Ref> iceberg_table_inspect_snapshots(Borrowed self);
PyResult<Ref> iceberg_table_inspect_files(Borrowed self);
PyResult<Ref> iceberg_table_compact(Borrowed self);
// The resolved write.target-file-size-bytes: override, property, schema, default.
PyResult<Ref> iceberg_table_target_file_size(Borrowed self);

}  // namespace kestrum::py
