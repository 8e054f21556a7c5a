"""The Iceberg calls a user makes, against pyiceberg 0.12 (SqlCatalog on sqlite,
local disk) doing the same work, on rows of ints, floats, strings and a
timestamp:

- create + append: a new unpartitioned table and one append (Table.create and
  append against create_table and append);
- full scan to Arrow of that table, and the scan filtered by `s = '7'` (a
  tenth of the rows; scan().read_all(), scan_where and scan_matching against
  scan().to_arrow() with a row filter);
- a scan of a table of many small files (one identity partition per file),
  under an open-file limit of 1,024;
- appends into a table partitioned by identity(s) (ten values), one append
  per call into a table made ahead.

Three sizes 10x apart (10k / 100k / 1M rows, 15 / 150 / 1,500 files; the
largest row count is the first argument). The sides alternate pair by pair;
each ratio is the median of the per-pair ratios (kestrum / peer; below 1 means
kestrum is faster). At the largest size the peak resident memory of each side
is measured in a fresh process (VmHWM starts anew at exec), as the growth
over what the process held before the call.

  PYTHONPATH=build/pkg .venv/bin/python bench/iceberg_costs.py [largest rows]"""
import datetime
import importlib.util
import os
import resource
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kestrum._native import LocalFolder, Table  # noqa: E402
from paired import paired  # noqa: E402

OPEN_FILES = 1024
START = datetime.datetime(2026, 3, 1)
DAYS = 4


def rows_of(rows, files=None):
    """Ids, quantities, prices, a ten-valued text, a customer name and a
    timestamp spread over four days; with `files`, a column `f` that gives
    each file of an identity partition its share of the rows."""
    ids = pa.array(range(rows), pa.int64())
    step_us = DAYS * 86_400_000_000 // rows
    columns = {
        "id": ids,
        "qty": pc.cast(pc.remainder(ids, 1000), pa.int32()),
        "price": pc.multiply(pc.cast(ids, pa.float64()), 0.01),
        "s": pc.cast(pc.remainder(ids, 10), pa.string()),
        "name": pc.binary_join_element_wise("customer-", pc.cast(ids, pa.string()), ""),
        "ts": pc.cast(pc.add(pc.multiply(ids, step_us), int(START.timestamp() * 1_000_000)), pa.timestamp("us")),
    }
    if files:
        columns["f"] = pc.remainder(ids, files)
    return pa.table(columns)


# pyiceberg's own writer places rows by identity partitions only (its other
# transforms need a native extra this project does not install), so the
# partitioned appends compare those.
PARTITIONED = [("s", "identity")]


class Sides:
    """Tables of each side, in folders and a sqlite catalog of their own."""

    def __init__(self, folder):
        from pyiceberg.catalog.sql import SqlCatalog
        self.folder = folder
        self.catalog = SqlCatalog("bench", uri=f"sqlite:///{folder}/c.db", warehouse=f"file://{folder}/wh")
        self.catalog.create_namespace("ns")
        self.count = 0

    def ours_create(self, schema, partition_by=None):
        self.count += 1
        self.where = str(self.folder / f"ours-{self.count}")
        return Table.create(LocalFolder(self.where), schema, partition_by)

    def peer_create(self, schema, partition_by=None):
        from pyiceberg.transforms import BucketTransform, DayTransform, IdentityTransform, TruncateTransform
        self.count += 1
        self.where = f"{self.folder}::ns.peer{self.count}"
        table = self.catalog.create_table(f"ns.peer{self.count}", schema=schema)
        if partition_by:
            with table.update_spec() as update:
                for field in partition_by:
                    source, transform = field if isinstance(field, tuple) else (field, "identity")
                    made = {"bucket[16]": lambda: BucketTransform(16), "truncate[10]": lambda: TruncateTransform(10),
                            "day": DayTransform, "identity": IdentityTransform}[transform]()
                    update.add_field(source, made, f"{source}_{transform.split('[')[0]}")
        return table

    def ours_written(self, data, partition_by=None):
        table = self.ours_create(data.schema, partition_by)
        table.append(data)
        return table

    def peer_written(self, data, partition_by=None):
        table = self.peer_create(data.schema, partition_by)
        table.append(data)
        return table


def sorted_rows(table):
    return table.sort_by("id")


def bench_rows(folder, rows, pairs):
    data = rows_of(rows)
    sides = Sides(folder)
    out = {"create + append": paired(lambda: sides.ours_written(data), lambda: sides.peer_written(data), pairs)}
    ours = sides.ours_written(data)
    wheres = [sides.where]
    peer = sides.peer_written(data)
    wheres.append(sides.where)
    assert sorted_rows(ours.scan().read_all()).equals(sorted_rows(peer.scan().to_arrow()).cast(data.schema))
    out["full scan"] = paired(lambda: ours.scan().read_all(), lambda: peer.scan().to_arrow(), pairs)
    expected = rows // 10
    assert ours.scan_where({"s": "7"}).read_all().num_rows == expected
    assert ours.scan_matching("s = '7'").read_all().num_rows == expected
    assert peer.scan(row_filter="s == '7'").to_arrow().num_rows == expected
    out["scan s = '7' (scan_where)"] = paired(lambda: ours.scan_where({"s": "7"}).read_all(),
                                             lambda: peer.scan(row_filter="s == '7'").to_arrow(), pairs)
    out["scan s = '7' (scan_matching)"] = paired(lambda: ours.scan_matching("s = '7'").read_all(),
                                                lambda: peer.scan(row_filter="s == '7'").to_arrow(), pairs)
    ours_p, peer_p = sides.ours_create(data.schema, PARTITIONED), sides.peer_create(data.schema, PARTITIONED)
    out["partitioned append"] = paired(lambda: ours_p.append(data), lambda: peer_p.append(data), pairs)
    got, theirs = ours_p.scan().read_all(), peer_p.scan().to_arrow()
    assert got.num_rows == theirs.num_rows == rows * pairs
    assert len(ours_p.data_files()) == len(list(peer_p.scan().plan_files()))
    return out, wheres


def bench_files(folder, files, pairs):
    data = rows_of(files * 20, files)
    sides = Sides(folder)
    ours, peer = sides.ours_written(data, ["f"]), sides.peer_written(data, ["f"])
    assert len(ours.data_files()) == len(list(peer.scan().plan_files())) == files
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(OPEN_FILES, hard), hard))
    try:
        assert ours.scan().read_all().num_rows == peer.scan().to_arrow().num_rows == data.num_rows
        return paired(lambda: ours.scan().read_all(), lambda: peer.scan().to_arrow(), pairs)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# One side's call in a fresh process: the growth of the high-water mark over
# what the process held before the call, in MiB.
PEAK = """
import sys
sys.path.insert(0, sys.argv[1])
case, side, folder, rows, where = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
from pathlib import Path
from iceberg_costs import Sides, rows_of, PARTITIONED
from kestrum._native import LocalFolder, Table
def status(key):
    return int([line.split()[1] for line in open("/proc/self/status") if line.startswith(key + ":")][0])
if case in ("create + append", "partitioned append"):
    data = rows_of(rows)
    sides = Sides(Path(folder))
    layout = PARTITIONED if case == "partitioned append" else None
    table = sides.ours_create(data.schema, layout) if side == "ours" else sides.peer_create(data.schema, layout)
    before = status("VmRSS")
    table.append(data)
else:
    if side == "ours":
        table = Table.open(LocalFolder(where))
    else:
        from pyiceberg.catalog.sql import SqlCatalog
        home, name = where.split("::")
        catalog = SqlCatalog("bench", uri=f"sqlite:///{home}/c.db", warehouse=f"file://{home}/wh")
        table = catalog.load_table(name)
    before = status("VmRSS")
    if case == "full scan":
        got = table.scan().read_all() if side == "ours" else table.scan().to_arrow()
    else:
        got = table.scan_where({"s": "7"}).read_all() if side == "ours" else table.scan(row_filter="s == '7'").to_arrow()
print((status("VmHWM") - before) // 1024)
"""


def peak_growth_mib(case, side, folder, rows, where=""):
    folder.mkdir(parents=True, exist_ok=True)
    out = subprocess.run([sys.executable, "-c", PEAK, os.path.dirname(os.path.abspath(__file__)), case, side,
                          str(folder), str(rows), where], check=True, capture_output=True, text=True, env=os.environ)
    return int(out.stdout.split()[-1])


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sizes = [largest // 100, largest // 10, largest]
    file_counts = [15, 150, 1500]
    print(f"load average {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} cores this process may use",
          flush=True)
    results, wheres, peaks = {}, None, {}
    top = Path(tempfile.mkdtemp(prefix="kestrum-iceberg-costs-"))
    try:
        for rows in sizes:
            folder = top / f"rows-{rows}"
            folder.mkdir()
            results[rows], wheres = bench_rows(folder, rows, 7 if rows < largest else 5)
        for case in results[largest]:
            if "scan_matching" in case:
                continue
            peaks[case] = tuple(peak_growth_mib(case, side, top / f"peak-{side}-{len(peaks)}", largest, wheres[i])
                                for i, side in enumerate(("ours", "peer")))
        for count in file_counts:
            folder = top / f"files-{count}"
            folder.mkdir()
            results[count] = {"scan of small files": bench_files(folder, count, 7 if count < file_counts[-1] else 5)}
    finally:
        shutil.rmtree(top, ignore_errors=True)
    for case in results[largest]:
        for rows in sizes:
            ratio, ours_s, peer_s = results[rows][case]
            line = (f"iceberg {case} {rows:,} rows: ratio {ratio:.3f} (kestrum {ours_s * 1e3:.1f} ms, "
                    f"pyiceberg {peer_s * 1e3:.1f} ms)")
            if rows == largest and case in peaks:
                line += f"; peak RSS growth kestrum {peaks[case][0]} MiB, pyiceberg {peaks[case][1]} MiB"
            print(line)
    for count in file_counts:
        ratio, ours_s, peer_s = results[count]["scan of small files"]
        print(f"iceberg scan of {count:,} small files under {OPEN_FILES:,} open files: ratio {ratio:.3f} "
              f"(kestrum {ours_s * 1e3:.1f} ms, pyiceberg {peer_s * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
