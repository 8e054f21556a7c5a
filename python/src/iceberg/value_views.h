#pragma once
// The immutable Python views of Iceberg records: Snapshot, PartitionSpec,
// PartitionField and ManifestFile. Each holds one record by value, has no
// constructor, pickles through its rebuild member and orders and hashes by
// the record's stable feed.
#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/snapshot.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

TypeCell& snapshot_view_cell();
TypeCell& partition_spec_view_cell();
TypeCell& partition_field_view_cell();
TypeCell& manifest_file_view_cell();

PyResult<Ref> new_snapshot_view(::kestrum::iceberg::Snapshot snapshot);
PyResult<Ref> new_partition_spec_view(::kestrum::iceberg::PartitionSpec spec);
PyResult<Ref> new_manifest_file_view(::kestrum::iceberg::ManifestFile manifest);

// The partition layout a PartitionSpec object holds, or null for any other object.
const ::kestrum::iceberg::PartitionSpec* held_partition_spec(Borrowed o);

}  // namespace kestrum::py
