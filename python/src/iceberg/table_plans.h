#pragma once
// The members of the Python Table that plan, inspect and compact: plan,
// plan_at, plan_matching, data_files, inspect_history, inspect_snapshots,
// inspect_files, compact and target_file_size. The Table class lists them in
// its members.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kspy/glue/args.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The (column, value) filter pairs of argument `index`, collected as the
// scans collect them (defined with the Table class).
PyResult<std::vector<std::pair<std::string, std::string>>> iceberg_filter_pairs(Call& c, std::size_t index);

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
