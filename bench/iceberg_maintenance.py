"""Iceberg metadata maintenance against pyiceberg doing the same work: one
schema evolution (a column added through a schema update) followed by one
snapshot expiry that keeps the newest tenth of a long history, on tables of
1,000 and 10,000 snapshots (the largest size is the first argument).

Each run starts from a fresh copy of the same metadata document (written
directly: the operations read and write metadata only); ours opens it with
Table.open, pyiceberg registers it in a sqlite catalog. The sides alternate
pair by pair; each ratio printed is the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster), and the growth of each
side is printed against the tenfold history.

  PYTHONPATH=build/pkg .venv/bin/python bench/iceberg_maintenance.py [largest snapshots]"""
import datetime
import json
import shutil
import sys
import tempfile
import uuid
from pathlib import Path

import pyarrow as pa

from kestrum._native import LocalFolder, Table
from paired import paired

START_MS = 1_600_000_000_000


def document(location, snapshots):
    ids = [1000 + i for i in range(snapshots)]
    return {
        "format-version": 2, "table-uuid": str(uuid.uuid4()), "location": location, "last-sequence-number": snapshots,
        "last-updated-ms": START_MS + snapshots, "last-column-id": 2,
        "schemas": [{"type": "struct", "schema-id": 0, "fields": [
            {"id": 1, "name": "id", "required": False, "type": "long"},
            {"id": 2, "name": "name", "required": False, "type": "string"}]}],
        "current-schema-id": 0, "partition-specs": [{"spec-id": 0, "fields": []}], "default-spec-id": 0,
        "last-partition-id": 999, "sort-orders": [{"order-id": 0, "fields": []}], "default-sort-order-id": 0,
        "properties": {}, "current-snapshot-id": ids[-1],
        "refs": {"main": {"snapshot-id": ids[-1], "type": "branch"}},
        "snapshots": [{"snapshot-id": sid, **({"parent-snapshot-id": ids[i - 1]} if i else {}),
                       "sequence-number": i + 1, "timestamp-ms": START_MS + i,
                       "manifest-list": f"{location}/metadata/snap-{sid}.avro",
                       "summary": {"operation": "append", "added-records": "1"}, "schema-id": 0}
                      for i, sid in enumerate(ids)],
        "snapshot-log": [{"timestamp-ms": START_MS + i, "snapshot-id": sid} for i, sid in enumerate(ids)],
        "metadata-log": [],
    }


class Copies:
    """Fresh tables of one history, made ahead of the timed calls."""

    def __init__(self, folder, snapshots):
        from pyiceberg.catalog.sql import SqlCatalog
        self.folder = folder
        self.snapshots = snapshots
        self.catalog = SqlCatalog("bench", uri=f"sqlite:///{folder}/c.db", warehouse=f"file://{folder}/wh")
        self.catalog.create_namespace("ns")
        self.count = 0

    def fresh(self):
        self.count += 1
        root = self.folder / f"t{self.count}"
        (root / "metadata").mkdir(parents=True)
        name = f"00001-{uuid.uuid4()}.metadata.json"
        (root / "metadata" / name).write_text(json.dumps(document(f"file://{root}", self.snapshots)))
        return root, name

    def ours(self):
        root, _ = self.fresh()
        return Table.open(LocalFolder(str(root)))

    def peer(self):
        root, name = self.fresh()
        return self.catalog.register_table(f"ns.t{self.count}", f"file://{root}/metadata/{name}")


def bench(folder, snapshots, pairs):
    copies = Copies(folder, snapshots)
    cutoff = START_MS + snapshots - snapshots // 10
    ours_tables = [copies.ours() for _ in range(pairs)]
    peer_tables = [copies.peer() for _ in range(pairs)]

    def ours():
        table = ours_tables.pop()
        table.update_schema().add_column("", pa.field("extra", pa.int64())).commit()
        removed = table.expire_snapshots(older_than_ms=cutoff, retain_last=1)
        assert len(removed) == snapshots - snapshots // 10

    def peer():
        from pyiceberg.types import LongType
        table = peer_tables.pop()
        table.update_schema().add_column("extra", LongType()).commit()
        table.maintenance.expire_snapshots().older_than(
            datetime.datetime.fromtimestamp(cutoff / 1000, tz=datetime.timezone.utc)).commit()
        assert len(table.metadata.snapshots) == snapshots // 10

    return paired(ours, peer, pairs)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    sizes = [largest // 10, largest]
    results = {}
    for snapshots in sizes:
        folder = Path(tempfile.mkdtemp(prefix="kestrum-iceberg-maintenance-bench-"))
        try:
            results[snapshots] = bench(folder, snapshots, 5)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    for snapshots in sizes:
        ratio, ours, peer = results[snapshots]
        print(f"iceberg evolve + expire {snapshots} snapshots: ratio {ratio:.3f} (kestrum {ours:.4f}s, "
              f"pyiceberg {peer:.4f}s)")
    print(f"iceberg evolve + expire growth x10 snapshots: kestrum {results[sizes[1]][1] / results[sizes[0]][1]:.1f}x, "
          f"pyiceberg {results[sizes[1]][2] / results[sizes[0]][2]:.1f}x")


if __name__ == "__main__":
    main()
