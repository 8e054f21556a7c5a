#pragma once
// The stable hashes and the total orders of the Iceberg value records the
// Python views hand out: snapshots, partition fields and specs, and
// manifest-list rows. Every hash is XXH3-64 (seed 0) of a canonical feed
// written field by field in the record's field order; the order compares
// the same fields in the same order, so equal records hash alike.
//
// Thread-safety: pure functions over the caller's values.
#include <cstdint>

#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/snapshot.h"

namespace kestrum::iceberg {

// A snapshot's summary takes part as its entries sorted by key, so the order
// in which they were recorded changes neither answer.
uint64_t snapshot_stable_hash(const Snapshot& snapshot);
int compare_snapshots(const Snapshot& a, const Snapshot& b);

uint64_t partition_field_stable_hash(const PartitionField& field);
int compare_partition_fields(const PartitionField& a, const PartitionField& b);
// The view's hash: spec id, then the fields as a list (see
// partition_spec_stable_hash for the metadata layer's own hash).
uint64_t partition_spec_view_hash(const PartitionSpec& spec);
int compare_partition_specs(const PartitionSpec& a, const PartitionSpec& b);

uint64_t manifest_file_stable_hash(const ManifestFile& manifest);
int compare_manifest_files(const ManifestFile& a, const ManifestFile& b);

}  // namespace kestrum::iceberg
