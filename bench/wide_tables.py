"""Wide tables: 100, 1,000 and 10,000 columns of 1,000 rows (int64, float64
and short strings in turn), as a user writes and reads them on a local disk:

- Parquet write: IOBase(path).overwrite_arrow_table(table) over the file
  it wrote before against pyarrow.parquet.write_table(table, path) at its
  defaults (snappy); ours compresses with zstd(1) and makes the file durable
  (fsync before the publishing rename), so the peer writing zstd(1), and
  zstd(1) with the same fsync and rename, are printed beside it;
- Parquet read: IOBase(path).read_arrow_reader().read_all() against
  pyarrow.parquet.read_table(path), both of a file pyarrow wrote;
- IPC file read: the same read of an `.arrow` file against
  pa.ipc.open_file(pa.memory_map(path)).read_all() followed by its full
  validation (ours checks every batch in full); the unchecked read beside it.

The sides alternate pair by pair; each ratio is the median of the per-pair
ratios (kestrum / peer; below 1 means kestrum is faster). At the largest
width the peak resident memory of each side's read is measured in a process
of its own.

  PYTHONPATH=build/pkg .venv/bin/python bench/wide_tables.py [widest columns] [pairs]"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq

from kestrum._native import IOBase
from paired import paired

ROWS = 1_000


def wide_table(columns):
    ids = np.arange(ROWS, dtype=np.int64)
    texts = pa.array([f"v{i % 97}" for i in range(ROWS)], pa.string())
    arrays, names = [], []
    for c in range(columns):
        kind = c % 3
        arrays.append(pa.array(ids + c) if kind == 0 else pa.array((ids + c) * 0.5) if kind == 1 else texts)
        names.append(f"c{c}")
    return pa.Table.from_arrays(arrays, names=names)


def write_durably(table, path):
    staged = path + ".staged"
    pq.write_table(table, staged, compression="zstd", compression_level=1)
    fd = os.open(staged, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(staged, path)


PEAK = """
import sys
side, path = sys.argv[1], sys.argv[2]
import pyarrow as pa, pyarrow.ipc as ipc, pyarrow.parquet as pq
if side == "ours":
    from kestrum._native import IOBase
    rows = IOBase(path).read_arrow_reader().read_all().num_rows
elif path.endswith(".parquet"):
    rows = pq.read_table(path).num_rows
else:
    t = ipc.open_file(pa.memory_map(path)).read_all()
    t.validate(full=True)
    rows = t.num_rows
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(rows, int(peak) // 1024)
"""


def peak_mib(side, path):
    out = subprocess.run([sys.executable, "-c", PEAK, side, path], check=True, capture_output=True, text=True,
                         env=os.environ)
    return int(out.stdout.split()[1])


def main():
    widest = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    widths = [widest // 100, widest // 10, widest]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as folder:
        for columns in widths:
            table = wide_table(columns)
            n = pairs or (21 if columns < widest else 11)
            ours_pq, peer_pq = os.path.join(folder, "ours.parquet"), os.path.join(folder, "peer.parquet")
            handle = IOBase(ours_pq)

            def ours_write():
                handle.overwrite_arrow_table(table)

            ratio, a, b = paired(ours_write, lambda: pq.write_table(table, peer_pq), n)
            same, _, z = paired(ours_write, lambda: pq.write_table(table, peer_pq, compression="zstd",
                                                                   compression_level=1), n)
            durable, _, d = paired(ours_write, lambda: write_durably(table, peer_pq), n)
            assert pq.read_table(ours_pq).equals(table)
            print(f"{columns:>6,d} columns  parquet write  ratio {ratio:5.2f}, {same:5.2f} against zstd(1), "
                  f"{durable:5.2f} against zstd(1) with fsync and rename (ours {a * 1e3:7.1f} ms, peer "
                  f"{b * 1e3:7.1f} ms, zstd(1) {z * 1e3:7.1f} ms, durable {d * 1e3:7.1f} ms)")

            pq.write_table(table, peer_pq)
            ratio, a, b = paired(lambda: IOBase(peer_pq).read_arrow_reader().read_all(),
                                 lambda: pq.read_table(peer_pq), n)
            assert IOBase(peer_pq).read_arrow_reader().read_all().equals(table)
            print(f"{columns:>6,d} columns  parquet read   ratio {ratio:5.2f} (ours {a * 1e3:7.1f} ms, "
                  f"peer {b * 1e3:7.1f} ms)")

            arrow = os.path.join(folder, "t.arrow")
            with ipc.new_file(arrow, table.schema) as writer:
                writer.write_table(table)

            def peer_ipc():
                read = ipc.open_file(pa.memory_map(arrow)).read_all()
                read.validate(full=True)

            ratio, a, b = paired(lambda: IOBase(arrow).read_arrow_reader().read_all(), peer_ipc, n)
            unchecked, _, u = paired(lambda: IOBase(arrow).read_arrow_reader().read_all(),
                                     lambda: ipc.open_file(pa.memory_map(arrow)).read_all(), n)
            assert IOBase(arrow).read_arrow_reader().read_all().equals(table)
            print(f"{columns:>6,d} columns  IPC file read  ratio {ratio:5.2f}, {unchecked:5.2f} against the unchecked "
                  f"read (ours {a * 1e3:7.1f} ms, peer {b * 1e3:7.1f} ms, unchecked {u * 1e3:7.1f} ms)")
            if columns == widest:
                for path in (peer_pq, arrow):
                    peaks = {side: peak_mib(side, path) for side in ("ours", "peer")}
                    print(f"  peak RSS reading {os.path.basename(path)}, MiB: ours {peaks['ours']}, "
                          f"peer {peaks['peer']}")


if __name__ == "__main__":
    main()
