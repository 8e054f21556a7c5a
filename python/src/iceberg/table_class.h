#pragma once
// The Python classes Table over one Iceberg table and IcebergOptions.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::iceberg {
struct Table;
struct IcebergOptions;
}  // namespace kestrum::iceberg

namespace kestrum::py {

TypeCell& iceberg_table_cell();
TypeCell& iceberg_options_cell();

// A new Table object holding `table`.
PyResult<Ref> new_iceberg_table_object(::kestrum::iceberg::Table table);
// The (column, value) filter pairs of argument `index`, collected as the
// scans, overwrites and plans collect them.
PyResult<std::vector<std::pair<std::string, std::string>>> iceberg_filter_pairs(Call& c, std::size_t index);
// The rows a table write takes, as one record batch stream.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> iceberg_rows_from_python(Borrowed value);
// An `options` argument: a copy of an IcebergOptions object; None or a
// missing argument is nothing.
PyResult<std::optional<::kestrum::iceberg::IcebergOptions>> iceberg_options_from_python(Borrowed value);

}  // namespace kestrum::py
