"""Two record writes against pyarrow doing the same work:

- a partitioned Parquet overwrite of a table into 100 partitions (a folder
  level per value of an int64 column) against pyarrow.dataset.write_dataset
  with hive partitioning of the same table;
- the same overwrite of 1,000,000 rows into 10, 100 and 1,000 partitions
  (10,000 as well when asked), against the same write_dataset (its
  partition limit raised to the count), and against write_dataset fsyncing
  each file it writes (the promise ours keeps), with the peak resident memory of
  each side at the largest count, measured in a process of its own;
- a merge by key of new rows into stored Parquet rows (a tenth of them new
  keys, the rest updates) against the same upsert done in pyarrow: an
  anti-join with pyarrow.compute.is_in, the concatenation and
  pyarrow.parquet.write_table.

Tables of 1 and 10 million rows (10 million rows and 1 million new rows by
default at the largest size); the sides alternate pair by pair, each ratio
printed is the median of the per-pair ratios (kestrum / peer; below 1 means
kestrum is faster), and the growth of each side is printed against the
tenfold input.

  PYTHONPATH=build/pkg .venv/bin/python bench/partitioned_writes.py [largest million rows] [most partitions]"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.parquet as pq

from kestrum._native import IOBase, RecordOptions
from paired import paired

PARQUET = "application/vnd.apache.parquet"


def table_of(rows, first=0, partitions=100):
    ids = pa.array(range(first, first + rows), pa.int64())
    return pa.table({"id": ids, "part": pc.remainder(ids, partitions), "value": pc.multiply(ids, 3),
                     "name": pc.cast(ids, pa.string())})


def partitioned_options(table):
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field(f.name, f.type, metadata={"FIELD:partition": "true"} if f.name == "part"
                                        else None) for f in table.schema])
    return options


def bench_partitioned(folder, rows, partitions=100, pairs=5, synced=False):
    table = table_of(rows, partitions=partitions)
    ours_root, peer_root = folder / "ours", folder / "peer"
    options = partitioned_options(table)
    handle = IOBase(str(ours_root) + "/")
    hive = ds.partitioning(pa.schema([("part", pa.int64())]), flavor="hive")

    def ours():
        handle.overwrite_arrow_table(table, options=options)

    def peer():
        ds.write_dataset(table, peer_root, format="parquet", partitioning=hive, existing_data_behavior="delete_matching",
                         max_rows_per_group=1048576, max_partitions=max(1024, partitions))

    ratio, ours_s, peer_s = paired(ours, peer, pairs)
    got = ds.dataset(ours_root, format="parquet", partitioning=hive).to_table()
    assert got.num_rows == rows
    if not synced:
        return ratio, ours_s, peer_s

    # The same promise ours makes: every leaf on disk before the call returns.
    def fsync_file(written):
        fd = os.open(written.path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def peer_synced():
        ds.write_dataset(table, peer_root, format="parquet", partitioning=hive, existing_data_behavior="delete_matching",
                         max_rows_per_group=1048576, max_partitions=max(1024, partitions), file_visitor=fsync_file)

    synced_ratio, _, synced_s = paired(ours, peer_synced, pairs)
    return ratio, ours_s, peer_s, synced_ratio, synced_s


# The high-water mark of one side's write (VmHWM starts anew at exec).
PEAK = """
import sys
sys.path.insert(0, sys.argv[4])
side, root, partitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
import pyarrow as pa, pyarrow.dataset as ds
from partitioned_writes import table_of, partitioned_options
table = table_of(1_000_000, partitions=partitions)
before = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmRSS:")][0]
if side == "ours":
    from kestrum._native import IOBase
    IOBase(root + "/").overwrite_arrow_table(table, options=partitioned_options(table))
else:
    hive = ds.partitioning(pa.schema([("part", pa.int64())]), flavor="hive")
    ds.write_dataset(table, root, format="parquet", partitioning=hive, existing_data_behavior="delete_matching",
                     max_rows_per_group=1048576, max_partitions=max(1024, partitions))
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print((int(peak) - int(before)) // 1024)
"""


def peak_growth_mib(side, root, partitions):
    out = subprocess.run([sys.executable, "-c", PEAK, side, str(root), str(partitions),
                          os.path.dirname(os.path.abspath(__file__))], check=True, capture_output=True, text=True,
                         env=os.environ)
    return int(out.stdout.split()[-1])


def partition_counts(most):
    rows = 1_000_000
    counts = [10, 100, 1000] + ([10_000] if most >= 10_000 else [])
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for partitions in counts:
        folder = Path(tempfile.mkdtemp())
        try:
            ratio, ours_s, peer_s, synced_ratio, synced_s = bench_partitioned(
                folder, rows, partitions, 11 if partitions <= 100 else 5, synced=True)
            line = (f"{rows:>10,d} rows into {partitions:>6,d} partitions  overwrite vs write_dataset  ratio "
                    f"{ratio:5.2f}  (ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms); vs write_dataset "
                    f"fsyncing each file {synced_ratio:5.2f} (peer {synced_s * 1e3:8.1f} ms)")
            if partitions == counts[-1]:
                line += (f"; peak RSS growth ours {peak_growth_mib('ours', folder / 'peak-ours', partitions)} MiB, "
                         f"peer {peak_growth_mib('peer', folder / 'peak-peer', partitions)} MiB")
            print(line, flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def bench_merge(folder, rows):
    stored = table_of(rows)
    new = table_of(rows // 10, first=rows - rows // 20)  # half updates, half new keys
    ours_path, peer_path = folder / "ours.parquet", folder / "peer.parquet"
    handle = IOBase(str(ours_path))

    def ours():
        handle.overwrite_arrow_table(stored)
        handle.merge_arrow_table(new, merge_by="id")

    def peer():
        pq.write_table(stored, peer_path)
        kept = pq.read_table(peer_path)
        kept = kept.filter(pc.invert(pc.is_in(kept["id"], value_set=new["id"])))
        pq.write_table(pa.concat_tables([kept, new]), peer_path)

    ratio, ours_s, peer_s = paired(ours, peer, 5)
    assert pq.read_table(ours_path).num_rows == pq.read_table(peer_path).num_rows
    return ratio, ours_s, peer_s


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    most = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    partition_counts(most)
    sizes = [max(1, largest // 10) * 1_000_000, largest * 1_000_000]
    for name, run in (("partitioned overwrite (100 partitions) vs write_dataset", bench_partitioned),
                      ("merge of a tenth new rows vs is_in upsert", bench_merge)):
        medians = {}
        for rows in sizes:
            folder = Path(tempfile.mkdtemp())
            try:
                ratio, ours_s, peer_s = run(folder, rows)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            medians[rows] = (ours_s, peer_s)
            print(f"{rows:>10,d} rows  {name}  ratio {ratio:5.2f}  (ours {ours_s * 1e3:8.1f} ms, "
                  f"peer {peer_s * 1e3:8.1f} ms)")
        small, large = sizes
        print(f"growth {small:,d} -> {large:,d} rows: ours {medians[large][0] / medians[small][0]:.1f}x, "
              f"peer {medians[large][1] / medians[small][1]:.1f}x for {large / small:.0f}x input")


if __name__ == "__main__":
    main()
