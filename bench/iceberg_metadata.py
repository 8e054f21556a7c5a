"""Iceberg metadata documents and manifests against pyiceberg 0.12.

- A v2 metadata document of 1,000 and 10,000 snapshots: ours reads and
  validates it (`iceberg_metadata_read`), and reads and writes it back
  (`iceberg_metadata_rewrite`), against pyiceberg's
  `TableMetadataUtil.parse_raw` and `parse_raw` plus `model_dump_json`.
- A manifest of 10,000 and 100,000 entries: ours writes it from a request
  and reads it back from its bytes, against pyiceberg's `write_manifest`
  and `ManifestFile.fetch_manifest_entry` over a local file.

The sides alternate pair by pair and the figure is the median of the per-pair
ratios (ours / peer; below 1 means ours is faster); each size is checked to
grow about 10x for 10x input. Run with the testing module and the pinned
pyiceberg on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/iceberg_metadata.py"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))

import _kestrum_testing as t  # noqa: E402
from paired import paired  # noqa: E402
from pyiceberg.io.pyarrow import PyArrowFileIO  # noqa: E402
from pyiceberg.manifest import (  # noqa: E402
    DataFile, DataFileContent, FileFormat, ManifestContent, ManifestEntry, ManifestEntryStatus, ManifestFile,
    write_manifest,
)
from pyiceberg.partitioning import PartitionField, PartitionSpec  # noqa: E402
from pyiceberg.schema import Schema  # noqa: E402
from pyiceberg.table.metadata import TableMetadataUtil  # noqa: E402
from pyiceberg.transforms import BucketTransform  # noqa: E402
from pyiceberg.typedef import Record  # noqa: E402
from pyiceberg.types import IntegerType, NestedField, StringType  # noqa: E402


def metadata_document(snapshots):
    snaps, log = [], []
    for i in range(snapshots):
        snaps.append({"snapshot-id": 1000 + i, "parent-snapshot-id": 999 + i if i else None,
                      "sequence-number": i + 1, "timestamp-ms": 1_600_000_000_000 + i * 1000,
                      "manifest-list": f"s3://bucket/t/metadata/snap-{i}.avro",
                      "summary": {"operation": "append", "added-data-files": "1", "added-records": str(i)},
                      "schema-id": 0})
        if snaps[-1]["parent-snapshot-id"] is None:
            del snaps[-1]["parent-snapshot-id"]
        log.append({"snapshot-id": 1000 + i, "timestamp-ms": 1_600_000_000_000 + i * 1000})
    doc = {
        "format-version": 2, "table-uuid": "9c12d441-03fe-4693-9a96-a0705ddf69c1", "location": "s3://bucket/t",
        "last-sequence-number": snapshots, "last-updated-ms": 1_700_000_000_000, "last-column-id": 2,
        "schemas": [{"type": "struct", "schema-id": 0, "fields": [
            {"id": 1, "name": "id", "required": True, "type": "int"},
            {"id": 2, "name": "name", "required": False, "type": "string"}]}],
        "current-schema-id": 0,
        "partition-specs": [{"spec-id": 0, "fields": [
            {"name": "id_bucket", "transform": "bucket[16]", "source-id": 1, "field-id": 1000}]}],
        "default-spec-id": 0, "last-partition-id": 1000,
        "sort-orders": [{"order-id": 0, "fields": []}], "default-sort-order-id": 0,
        "properties": {"owner": "bench"}, "current-snapshot-id": 999 + snapshots,
        "snapshots": snaps, "snapshot-log": log, "metadata-log": [],
        "refs": {"main": {"snapshot-id": 999 + snapshots, "type": "branch"}},
    }
    return json.dumps(doc).encode()


SCHEMA = Schema(NestedField(1, "id", IntegerType(), required=True), NestedField(2, "name", StringType(), required=False))
SPEC = PartitionSpec(PartitionField(source_id=1, field_id=1000, transform=BucketTransform(16), name="id_bucket"))


def our_request(n):
    entries = [{"status": 1, "snapshot_id": 77, "data_file": {
        "content": 0, "file_path": f"s3://bucket/t/data/f{i}.parquet", "file_format": "PARQUET",
        "partition": [["long", i % 16]], "record_count": 100 + i, "file_size_in_bytes": 4096 + i,
        "column_sizes": [[1, 40], [2, 80]], "value_counts": [[1, 100]], "null_value_counts": [[2, 0]],
        "lower_bounds": [[1, "00000000"]], "upper_bounds": [[1, "63000000"]], "split_offsets": [4]}}
        for i in range(n)]
    return json.dumps({"version": 2, "schema": json.loads(SCHEMA.model_dump_json()),
                       "spec": json.loads(SPEC.model_dump_json()), "entries": entries}).encode()


def peer_entries(n):
    return [ManifestEntry.from_args(status=ManifestEntryStatus.ADDED, snapshot_id=77, data_file=DataFile.from_args(
        content=DataFileContent.DATA, file_path=f"s3://bucket/t/data/f{i}.parquet", file_format=FileFormat.PARQUET,
        partition=Record(i % 16), record_count=100 + i, file_size_in_bytes=4096 + i, column_sizes={1: 40, 2: 80},
        value_counts={1: 100}, null_value_counts={2: 0}, nan_value_counts={}, lower_bounds={1: b"\0\0\0\0"},
        upper_bounds={1: b"c\0\0\0"}, split_offsets=[4], sort_order_id=None)) for i in range(n)]


def report(name, sizes, run):
    timings = {}
    for n in sizes:
        ratio, ours, peer = run(n)
        timings[n] = ours
        print(f"{name} {n}: ratio {ratio:.3f} (ours {ours * 1e3:.1f} ms, peer {peer * 1e3:.1f} ms)")
    print(f"{name} scaling 10x input: {timings[sizes[1]] / timings[sizes[0]]:.1f}x time")


def main():
    def parse(n):
        doc = metadata_document(n)
        assert t.iceberg_metadata_read(doc) == n
        return paired(lambda: t.iceberg_metadata_read(doc), lambda: TableMetadataUtil.parse_raw(doc), 7)

    def rewrite(n):
        doc = metadata_document(n)
        return paired(lambda: t.iceberg_metadata_rewrite(doc),
                      lambda: TableMetadataUtil.parse_raw(doc).model_dump_json(exclude_none=True), 7)

    report("metadata read", (1000, 10000), parse)
    report("metadata read+write", (1000, 10000), rewrite)

    with tempfile.TemporaryDirectory() as folder:
        io = PyArrowFileIO()

        def write(n):
            request = our_request(n)
            entries = peer_entries(n)
            path = os.path.join(folder, f"peer-{n}.avro")

            def peer():
                with write_manifest(2, SPEC, SCHEMA, io.new_output(path), snapshot_id=77,
                                    avro_compression="deflate") as writer:
                    for e in entries:
                        writer.add_entry(e)

            return paired(lambda: t.iceberg_write_manifest(request), peer, 5)

        def read(n):
            data = t.iceberg_write_manifest(our_request(n))
            path = os.path.join(folder, f"ours-{n}.avro")
            with open(path, "wb") as f:
                f.write(data)
            manifest = ManifestFile.from_args(manifest_path=path, manifest_length=len(data), partition_spec_id=0,
                                              content=ManifestContent.DATA, sequence_number=1, min_sequence_number=1,
                                              added_snapshot_id=77)
            assert t.iceberg_manifest_entry_count(data) == n

            def ours():
                with open(path, "rb") as f:
                    t.iceberg_manifest_entry_count(f.read())

            return paired(ours, lambda: manifest.fetch_manifest_entry(io, discard_deleted=False), 5)

        report("manifest write", (10000, 100000), write)
        report("manifest read", (10000, 100000), read)


if __name__ == "__main__":
    main()
