"""overwrite_arrow_table of a table onto a local Parquet file against
pyarrow.parquet.write_table of the same table to the same kind of path, both
with zstd(1) and row groups of 1,048,576 rows. Tables of 8 columns (int64,
float64, string, in turn) of about 100 MiB and 1 GiB; the sides alternate pair
by pair and each ratio printed is the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster); the growth of each side
is printed against the tenfold input.

  PYTHONPATH=build/pkg .venv/bin/python bench/record_writes.py [largest MiB]"""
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


if __name__ == "__main__":
    main()
