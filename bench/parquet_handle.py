"""A local Parquet file read and written through a `Parquet` media handle
against pyarrow.parquet on the same path. Reads: `read_arrow_reader().read_all()`
with the default decode threads (one per processor) against `read_table` with
`use_threads=True` (the same count). Writes: `overwrite_arrow_table` with
zstd(1) and row groups of 1,048,576 rows against `write_table` with the same
compression, level and row-group size. Tables of 8 columns (int64, float64,
string, in turn) of about 64 MiB and 1 GiB; the sides alternate pair by pair
and each ratio printed is the median of the per-pair ratios (kestrum / peer;
below 1 means kestrum is faster); the growth of each side is printed against
the growth of the input.

  PYTHONPATH=build/pkg .venv/bin/python bench/parquet_handle.py [largest MiB]"""
import sys
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from kestrum._native import IOBase
from paired import paired

ROW_GROUP = 1_048_576


def table_of(mib):
    """About `mib` MiB of eight columns, built without Python lists."""
    rows = mib * (1 << 20) // (8 * 10)
    ids = np.arange(rows, dtype=np.int64)
    texts = pc.binary_join_element_wise("v", pc.cast(pa.array(ids % 1000), pa.string()), "")
    columns = {}
    for i in range(8):
        if i % 3 == 0:
            columns[f"c{i}"] = pa.array(ids + i)
        elif i % 3 == 1:
            columns[f"c{i}"] = pa.array(ids * 0.5)
        else:
            columns[f"c{i}"] = texts
    return pa.table(columns)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    sizes = [max(1, largest // 16), largest]
    medians = {}
    with tempfile.TemporaryDirectory() as folder:
        for mib in sizes:
            table = table_of(mib)
            source = Path(folder) / f"source-{mib}.parquet"
            pq.write_table(table, source, compression="zstd", compression_level=1, row_group_size=ROW_GROUP)
            media = IOBase(str(source)).into_media()
            assert type(media).__name__ == "Parquet"
            pairs = 3 if mib >= 512 else 5

            def read_ours():
                media.read_arrow_reader().read_all()

            def read_peer():
                pq.read_table(source, use_threads=True)

            ours_path, peer_path = Path(folder) / "ours.parquet", Path(folder) / "peer.parquet"
            target = IOBase(str(ours_path)).into_media()

            def write_ours():
                target.overwrite_arrow_table(table, compression="zstd(1)", max_row_group_size=ROW_GROUP)

            def write_peer():
                pq.write_table(table, peer_path, compression="zstd", compression_level=1, row_group_size=ROW_GROUP)

            for label, ours, peer in (("read", read_ours, read_peer), ("write", write_ours, write_peer)):
                ratio, ours_s, peer_s = paired(ours, peer, pairs)
                medians[(mib, label)] = (ours_s, peer_s)
                print(f"{mib:5d} MiB  Parquet handle {label:5s} vs {'read_table' if label == 'read' else 'write_table'}"
                      f"  ratio {ratio:5.2f}  (ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
            assert pq.read_table(ours_path).equals(table)
            del media, target, table
    small, large = sizes
    for label in ("read", "write"):
        ours_growth = medians[(large, label)][0] / medians[(small, label)][0]
        peer_growth = medians[(large, label)][1] / medians[(small, label)][1]
        print(f"growth {small} -> {large} MiB ({label}): ours {ours_growth:.1f}x, peer {peer_growth:.1f}x "
              f"for {large / small:.0f}x input")


if __name__ == "__main__":
    main()
