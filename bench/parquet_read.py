"""Reading Parquet bytes into an Arrow table through the record read frame
(an in-memory handle; one decode thread, then 4) against
pyarrow.parquet.read_table over a BytesIO with the same thread use
(use_threads off for one thread). Files written by pyarrow (zstd(1), row
groups of 1,048,576 rows) from tables of 8 columns (int64, float64, string,
in turn) of about 16, 64 and 256 MiB; the sides alternate pair by pair and
each ratio printed is the median of the per-pair ratios (kestrum / peer;
below 1 means kestrum is faster); the growth of each side is printed against
the growth of the input.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/parquet_read.py [largest MiB]"""
import io
import sys

import pyarrow as pa
import pyarrow.parquet as pq

import _kestrum_testing as hooks
from paired import paired
from tables import mixed_table as table_of


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    sizes = [max(1, largest // 16), max(1, largest // 4), largest]
    medians = {}
    for mib in sizes:
        sink = io.BytesIO()
        pq.write_table(table_of(mib), sink, compression="zstd", compression_level=1, row_group_size=1048576)
        data = sink.getvalue()
        for label, threads in (("1 thread", 1), ("4 threads", 4)):
            def ours():
                pa.RecordBatchReader._import_from_c_capsule(hooks.parquet_read(data, threads)).read_all()

            def peer():
                pq.read_table(io.BytesIO(data), use_threads=threads > 1)

            ratio, ours_s, peer_s = paired(ours, peer, 5 if mib >= 256 else 7)
            medians[(mib, label)] = (ours_s, peer_s)
            print(f"{mib:5d} MiB  parquet read ({label:9s}) vs read_table  ratio {ratio:5.2f}  "
                  f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    small, large = sizes[0], sizes[-1]
    for label in ("1 thread", "4 threads"):
        ours_growth = medians[(large, label)][0] / medians[(small, label)][0]
        peer_growth = medians[(large, label)][1] / medians[(small, label)][1]
        print(f"growth {small} -> {large} MiB ({label}): ours {ours_growth:.1f}x, peer {peer_growth:.1f}x "
              f"for {large / small:.0f}x input")


if __name__ == "__main__":
    main()
