"""Iceberg table appends and scans against pyiceberg doing the same work:

- appending a table to a new Iceberg table, unpartitioned and into 100
  identity partitions (kestrum Table.append against pyiceberg's append on a
  table of the same spec in a sqlite catalog);
- scanning the appended table whole and with a filter on the partition
  column (Table.scan / scan_where against scan().to_arrow()).

Tables of 1 and 10 million rows by default (the largest size is the first
argument, in millions); the sides alternate pair by pair, each ratio printed
is the median of the per-pair ratios (kestrum / peer; below 1 means kestrum is
faster), and the growth of each side is printed against the tenfold input.

  PYTHONPATH=build/pkg .venv/bin/python bench/iceberg_tables.py [largest million rows]"""
import shutil
import sys
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

from kestrum._native import LocalFolder, Table
from paired import paired


def table_of(rows):
    ids = pa.array(range(rows), pa.int64())
    return pa.table({"id": ids, "part": pc.remainder(ids, 100), "value": pc.multiply(ids, 3),
                     "name": pc.cast(ids, pa.string())})


class Sides:
    """A fresh pair of tables per append run, in folders of their own."""

    def __init__(self, folder, partitioned):
        from pyiceberg.catalog.sql import SqlCatalog
        self.folder = folder
        self.partitioned = partitioned
        self.catalog = SqlCatalog("bench", uri=f"sqlite:///{folder}/c.db", warehouse=f"file://{folder}/wh")
        self.catalog.create_namespace("ns")
        self.count = 0

    def ours(self, data):
        self.count += 1
        root = self.folder / f"ours-{self.count}"
        table = Table.create(LocalFolder(str(root)), data.schema, ["part"] if self.partitioned else None)
        table.append(data)
        return table

    def peer(self, data):
        self.count += 1
        name = f"ns.peer{self.count}"
        table = self.catalog.create_table(name, schema=data.schema)
        if self.partitioned:
            with table.update_spec() as update:
                update.add_identity("part")
        table.append(data)
        return table


def bench(folder, rows, partitioned, pairs):
    data = table_of(rows)
    sides = Sides(folder, partitioned)
    append = paired(lambda: sides.ours(data), lambda: sides.peer(data), pairs)
    ours_table, peer_table = sides.ours(data), sides.peer(data)
    whole = paired(lambda: ours_table.scan().read_all(), lambda: peer_table.scan().to_arrow(), pairs)
    filtered = paired(lambda: ours_table.scan_where({"part": "7"}).read_all(),
                      lambda: peer_table.scan(row_filter="part == 7").to_arrow(), pairs)
    assert ours_table.scan_where({"part": "7"}).read_all().num_rows == peer_table.scan(
        row_filter="part == 7").to_arrow().num_rows
    return {"append": append, "scan": whole, "scan part=7": filtered}


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    sizes = [largest * 100_000, largest * 1_000_000]
    for partitioned in (False, True):
        results = {}
        for rows in sizes:
            folder = Path(tempfile.mkdtemp(prefix="kestrum-iceberg-bench-"))
            try:
                results[rows] = bench(folder, rows, partitioned, 3)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        label = "100 identity partitions" if partitioned else "unpartitioned"
        for case in results[sizes[0]]:
            for rows in sizes:
                ratio, ours, peer = results[rows][case]
                print(f"iceberg {label} {case} {rows} rows: ratio {ratio:.3f} (kestrum {ours:.3f}s, "
                      f"pyiceberg {peer:.3f}s)")
            _, small_ours, small_peer = results[sizes[0]][case]
            _, big_ours, big_peer = results[sizes[1]][case]
            print(f"iceberg {label} {case} growth x10 rows: kestrum {big_ours / small_ours:.1f}x, "
                  f"pyiceberg {big_peer / small_peer:.1f}x")


if __name__ == "__main__":
    main()
