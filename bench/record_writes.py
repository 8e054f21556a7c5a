"""overwrite_arrow_table of a table onto a local Parquet file against
pyarrow.parquet.write_table of the same table to the same kind of path, both
with zstd(1) and row groups of 1,048,576 rows. Tables of 8 columns (int64,
float64, string, in turn) of about 100 MiB and 1 GiB; the sides alternate pair
by pair and each ratio printed is the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster); the growth of each side
is printed against the tenfold input. Then the growth of the peak RSS of
each side, each write alone in a fresh process after a small warm-up write,
at the largest size.

  PYTHONPATH=build/pkg .venv/bin/python bench/record_writes.py [largest MiB]"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pyarrow.parquet as pq

from kestrum._native import IOBase
from paired import paired
from tables import mixed_table



def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    sizes = [max(1, largest // 10), largest]
    medians = {}
    with tempfile.TemporaryDirectory() as folder:
        ours_path, peer_path = Path(folder) / "ours.parquet", Path(folder) / "peer.parquet"
        handle = IOBase(str(ours_path))
        for mib in sizes:
            table = mixed_table(mib)

            def ours():
                handle.overwrite_arrow_table(table, compression="zstd(1)", max_row_group_size=1048576)

            def peer():
                pq.write_table(table, peer_path, compression="zstd", compression_level=1, row_group_size=1048576)

            ratio, ours_s, peer_s = paired(ours, peer, 5 if mib >= 64 else 9)
            assert pq.read_table(ours_path).equals(pq.read_table(peer_path))
            medians[mib] = (ours_s, peer_s)
            print(f"{mib:5d} MiB  overwrite_arrow_table vs write_table  ratio {ratio:5.2f}  "
                  f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    small, large = sizes
    print(f"growth {small} -> {large} MiB: ours {medians[large][0] / medians[small][0]:.1f}x, "
          f"peer {medians[large][1] / medians[small][1]:.1f}x for {large / small:.0f}x input")
    for side in ("ours", "peer"):
        print(f"{largest:5d} MiB  peak RSS growth of one write ({side}): +{peak_growth(side, largest):.0f} MiB")


def write(side, table, path):
    if side == "ours":
        IOBase(str(path)).overwrite_arrow_table(table, compression="zstd(1)", max_row_group_size=1048576)
    else:
        pq.write_table(table, path, compression="zstd", compression_level=1, row_group_size=1048576)


def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def peak_growth(side, mib):
    """One write of `side` alone in a fresh process; the growth of its peak RSS in MiB."""
    code = (
        "import sys, tempfile\n"
        "sys.path.insert(0, %r)\n"
        "from pathlib import Path\n"
        "import record_writes as r\n"
        "from tables import mixed_table\n"
        "folder = Path(tempfile.mkdtemp())\n"
        "r.write(%r, mixed_table(1), folder / 'warm.parquet')\n"
        "table = mixed_table(%d)\n"
        "base = r.status_kib('VmRSS')\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "r.write(%r, table, folder / 't.parquet')\n"
        "print((r.status_kib('VmHWM') - base) / 1024)\n"
    ) % (str(Path(__file__).parent), side, mib, side)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=dict(os.environ))
    return float(done.stdout.strip())


if __name__ == "__main__":
    main()
