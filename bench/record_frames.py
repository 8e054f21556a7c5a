"""Reading a local Parquet file as one pandas or polars frame through
IOBase.read_pandas_frame and IOBase.read_polars_frame against
pandas.read_parquet and polars.read_parquet on the same file. Files written
by pyarrow (zstd(1), row groups of 1,048,576 rows) from tables of 8 columns
(int64, float64, string, in turn) of about 100 MiB and 1 GiB; the sides
alternate pair by pair and each ratio printed is the median of the per-pair
ratios (kestrum / peer; below 1 means kestrum is faster); the growth of each
side is printed against the growth of the input.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/record_frames.py [largest MiB]"""
import sys
import tempfile
from pathlib import Path

import pandas
import polars
import pyarrow.parquet as pq

from kestrum._native import IOBase
from paired import paired
from tables import mixed_table as table_of


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    sizes = [max(1, largest // 10), largest]
    medians = {}
    with tempfile.TemporaryDirectory() as folder:
        for mib in sizes:
            path = Path(folder) / f"frames-{mib}.parquet"
            pq.write_table(table_of(mib), path, compression="zstd", compression_level=1, row_group_size=1048576)
            sides = {
                "pandas": (lambda: IOBase(str(path)).read_pandas_frame(), lambda: pandas.read_parquet(path)),
                "polars": (lambda: IOBase(str(path)).read_polars_frame(), lambda: polars.read_parquet(path)),
            }
            for label, (ours, peer) in sides.items():
                ratio, ours_s, peer_s = paired(ours, peer, 5 if mib >= 100 else 7)
                medians[(mib, label)] = (ours_s, peer_s)
                print(f"{mib:5d} MiB  read_{label}_frame vs {label}.read_parquet  ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    small, large = sizes
    for label in ("pandas", "polars"):
        ours_growth = medians[(large, label)][0] / medians[(small, label)][0]
        peer_growth = medians[(large, label)][1] / medians[(small, label)][1]
        print(f"growth {small} -> {large} MiB ({label}): ours {ours_growth:.1f}x, peer {peer_growth:.1f}x "
              f"for {large / small:.0f}x input")


if __name__ == "__main__":
    main()
