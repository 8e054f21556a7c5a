#pragma once
// The maintenance members of the Python Table (branches and tags, snapshot
// expiry, schema evolution) and the class SchemaUpdate.
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"

namespace kestrum::py {

TypeCell& schema_update_cell();

PyResult<Ref> table_create_branch(Call& c);
PyResult<Ref> table_create_tag(Call& c);
PyResult<Ref> table_remove_ref(Call& c);
PyResult<Ref> table_fast_forward(Call& c);
PyResult<Ref> table_snapshot_by_ref(Call& c);
PyResult<Ref> table_expire_snapshots(Call& c);
PyResult<Ref> table_evolve_schema(Call& c);
PyResult<Ref> table_update_schema(Borrowed self);

}  // namespace kestrum::py
