"""Iceberg scan planning and file listings against pyiceberg over the same table:

- planning the current snapshot whole and with a filter on the partition
  column (Table.plan against StaticTable.scan().plan_files());
- listing the live data files (Table.data_files against inspect.files()).

The table is written by kestrum as appends of 50 identity partitions each, so
that every append adds one manifest of 50 data files; the default sizes are 20
and 200 appends (1,000 and 10,000 data files; the larger count of appends is
the first argument). The sides alternate pair by pair, each ratio printed is
the median of the per-pair ratios (kestrum / peer; below 1 means kestrum is
faster), and the growth of each side is printed against the tenfold input.

  PYTHONPATH=build/pkg .venv/bin/python bench/iceberg_plans.py [largest appends]"""
import shutil
import sys
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

from kestrum._native import LocalFolder, Table
from paired import paired

PARTITIONS = 50


def build(folder, appends):
    ids = pa.array(range(PARTITIONS * 4), pa.int64())
    data = pa.table({"id": ids, "part": pc.remainder(ids, PARTITIONS), "value": pc.multiply(ids, 3)})
    table = Table.create(LocalFolder(str(folder)), data.schema, ["part"])
    for _ in range(appends):
        table.append(data)
    return table


def bench(folder, appends, pairs):
    from pyiceberg.table import StaticTable
    ours = build(folder, appends)
    peer = StaticTable.from_metadata(ours.metadata_location)
    assert ours.plan().files_planned == len(list(peer.scan().plan_files())) == appends * PARTITIONS
    assert ours.plan({"part": "7"}).files_planned == len(list(peer.scan(row_filter="part == 7").plan_files()))
    return {
        "plan": paired(lambda: ours.plan(), lambda: list(peer.scan().plan_files()), pairs),
        "plan part=7": paired(lambda: ours.plan({"part": "7"}),
                              lambda: list(peer.scan(row_filter="part == 7").plan_files()), pairs),
        "data_files": paired(lambda: ours.data_files(), lambda: peer.inspect.files(), pairs),
    }


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    sizes = [largest // 10, largest]
    results = {}
    for appends in sizes:
        folder = Path(tempfile.mkdtemp(prefix="kestrum-iceberg-plans-"))
        try:
            results[appends] = bench(folder, appends, 3)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    for case in results[sizes[0]]:
        for appends in sizes:
            ratio, ours, peer = results[appends][case]
            print(f"iceberg {case} {appends} manifests, {appends * PARTITIONS} files: ratio {ratio:.3f} "
                  f"(kestrum {ours:.4f}s, pyiceberg {peer:.4f}s)")
        _, small_ours, small_peer = results[sizes[0]][case]
        _, big_ours, big_peer = results[sizes[1]][case]
        print(f"iceberg {case} growth x10 files: kestrum {big_ours / small_ours:.1f}x, "
              f"pyiceberg {big_peer / small_peer:.1f}x")


if __name__ == "__main__":
    main()
