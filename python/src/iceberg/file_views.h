#pragma once
// The immutable Python views of a table's data files, scan plans and
// compactions: DataFile, ScanPlan and Compaction. Each holds its record by
// value, has no constructor, pickles through `_from_pickle` and orders and
// hashes by the record's stable feed.
#include "kestrum/iceberg/data_file_record.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_plan.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

TypeCell& data_file_view_cell();
TypeCell& scan_plan_view_cell();
TypeCell& compaction_view_cell();

PyResult<Ref> new_data_file_view(::kestrum::iceberg::DataFileRecord file);
PyResult<Ref> new_scan_plan_view(::kestrum::iceberg::ScanCounts counts);
PyResult<Ref> new_compaction_view(::kestrum::iceberg::Compaction compaction);

}  // namespace kestrum::py
