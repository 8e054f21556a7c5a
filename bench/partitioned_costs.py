"""The costs of partitioned Parquet overwrites, paired pair by pair (sides
alternate who goes first; each figure is the median of the per-pair ratios
kestrum / other, with the spread of the middle half of the ratios):

- an overwrite into 100 partitions against pyarrow.dataset.write_dataset
  with hive partitioning of the same table, at 10,000, 100,000 and 1,000,000
  rows, with the peak resident memory of each side at the largest size,
  each measured in a process of its own;
- the same overwrite into 10 partitions of a tree that also holds 20,000
  unrelated files (half in a folder of their own inside the tree, half in the
  partition folders) against the overwrite of a tree that holds nothing
  else, at 1,000, 10,000 and 100,000 rows.

Tables hold an int64 key, the partition column, a float and two text
columns. The load of the machine is printed first.

  PYTHONPATH=build/pkg .venv/bin/python bench/partitioned_costs.py [pairs]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds

from kestrum._native import IOBase, RecordOptions

PARQUET = "application/vnd.apache.parquet"
UNRELATED = 20_000


def table_of(rows, partitions):
    ids = pa.array(range(rows), pa.int64())
    return pa.table({"id": ids, "part": pc.remainder(ids, partitions), "price": pc.multiply(pc.cast(ids, pa.float64()), 0.5),
                     "name": pc.binary_join_element_wise("item-", pc.cast(ids, pa.string()), ""),
                     "note": pc.if_else(pc.equal(pc.bit_wise_and(ids, 1), 0), "even row", "odd row, a little longer")})


def partitioned_options(table):
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field(f.name, f.type, metadata={"FIELD:partition": "true"} if f.name == "part"
                                        else None) for f in table.schema])
    return options


def paired_spread(ours, other, pairs):
    """Median of per-pair ratios, the middle half of them, and each side's median time."""
    ratios, a, b = [], [], []
    for i in range(pairs):
        first, second = (ours, other) if i % 2 == 0 else (other, ours)
        t0 = time.perf_counter()
        first()
        t1 = time.perf_counter()
        second()
        t2 = time.perf_counter()
        t_ours, t_other = (t1 - t0, t2 - t1) if i % 2 == 0 else (t2 - t1, t1 - t0)
        ratios.append(t_ours / t_other)
        a.append(t_ours)
        b.append(t_other)
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    return statistics.median(ratios), (q[0], q[2]), statistics.median(a), statistics.median(b)


def hive():
    return ds.partitioning(pa.schema([("part", pa.int64())]), flavor="hive")


def write_dataset(table, root):
    ds.write_dataset(table, root, format="parquet", partitioning=hive(), existing_data_behavior="delete_matching",
                     max_rows_per_group=1048576)


PEAK = """
import sys
sys.path.insert(0, sys.argv[4])
side, root, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
from partitioned_costs import table_of, partitioned_options, write_dataset
table = table_of(rows, 100)
def rss(key):
    return int([line.split()[1] for line in open("/proc/self/status") if line.startswith(key)][0])
before = rss("VmRSS:")
if side == "ours":
    from kestrum._native import IOBase
    IOBase(root + "/").overwrite_arrow_table(table, options=partitioned_options(table))
else:
    write_dataset(table, root)
print((rss("VmHWM:") - before) // 1024)
"""


def peak_growth_mib(side, root, rows):
    out = subprocess.run([sys.executable, "-c", PEAK, side, str(root), str(rows),
                          os.path.dirname(os.path.abspath(__file__))], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def against_write_dataset(pairs):
    sizes = [10_000, 100_000, 1_000_000]
    for rows in sizes:
        folder = Path(tempfile.mkdtemp())
        try:
            table = table_of(rows, 100)
            options = partitioned_options(table)
            handle = IOBase(str(folder / "ours") + "/")
            ratio, (low, high), ours_s, peer_s = paired_spread(
                lambda: handle.overwrite_arrow_table(table, options=options),
                lambda: write_dataset(table, folder / "peer"), pairs)
            assert ds.dataset(folder / "ours", format="parquet", partitioning=hive()).count_rows() == rows
            line = (f"IOBase(tree).overwrite_arrow_table({rows:,d} rows, 100 partitions) vs ds.write_dataset  "
                    f"ratio {ratio:5.2f} [{low:.2f}-{high:.2f}]  (ours {ours_s * 1e3:7.1f} ms, peer {peer_s * 1e3:7.1f} ms)")
            if rows == sizes[-1]:
                line += (f"; peak RSS growth ours {peak_growth_mib('ours', folder / 'peak-ours', rows)} MiB, "
                         f"peer {peak_growth_mib('peer', folder / 'peak-peer', rows)} MiB")
            print(line, flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def beside_unrelated(pairs):
    for rows in (1_000, 10_000, 100_000):
        folder = Path(tempfile.mkdtemp())
        try:
            table = table_of(rows, 10)
            options = partitioned_options(table)
            beside, alone = folder / "beside", folder / "alone"
            for root in (beside, alone):
                IOBase(str(root) + "/").overwrite_arrow_table(table, options=options)
            (beside / "notes").mkdir()
            for i in range(UNRELATED // 2):
                (beside / "notes" / f"note-{i}.txt").write_bytes(b"x")
            for i in range(UNRELATED // 2):
                (beside / f"part={i % 10}" / f"note-{i}.txt").write_bytes(b"x")
            handles = {root: IOBase(str(root) + "/") for root in (beside, alone)}
            ratio, (low, high), ours_s, peer_s = paired_spread(
                lambda: handles[beside].overwrite_arrow_table(table, options=options),
                lambda: handles[alone].overwrite_arrow_table(table, options=options), pairs)
            assert sum(1 for _ in beside.rglob("note-*.txt")) == UNRELATED
            print(f"IOBase(tree).overwrite_arrow_table({rows:,d} rows, 10 partitions) beside {UNRELATED:,d} unrelated "
                  f"files vs alone  ratio {ratio:5.2f} [{low:.2f}-{high:.2f}]  (beside {ours_s * 1e3:7.1f} ms, "
                  f"alone {peer_s * 1e3:7.1f} ms)", flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 11
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} on {len(os.sched_getaffinity(0))} usable cores")
    against_write_dataset(pairs)
    beside_unrelated(pairs)


if __name__ == "__main__":
    main()
