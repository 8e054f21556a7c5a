"""Writing a table as Parquet bytes with the record writer (zstd(1), row
groups of 1,048,576 rows; one worker, then the default worker count) against
pyarrow.parquet.write_table into a BytesIO with the same compression, level
and row-group size. Tables of 8 columns (int64, float64, string, in turn)
of about 16, 64 and 256 MiB; the sides alternate pair by pair and each ratio
printed is the median of the per-pair ratios (kestrum / peer; below 1 means
kestrum is faster); the growth of each side is printed against the growth of
the input.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/parquet_write.py [largest MiB]"""
import io
import sys

import pyarrow as pa
import pyarrow.parquet as pq

import _kestrum_testing as hooks
from paired import paired
from tables import mixed_table



def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    sizes = [max(1, largest // 16), max(1, largest // 4), largest]
    medians = {}
    for mib in sizes:
        table = mixed_table(mib)
        batches = table.to_batches(max_chunksize=65536)

        def peer():
            pq.write_table(table, io.BytesIO(), compression="zstd", compression_level=1, row_group_size=1048576)

        for label, workers in (("1 worker", 1), ("default workers", None)):
            def ours():
                hooks.parquet_write(pa.RecordBatchReader.from_batches(table.schema, batches),
                                    compression="zstd(1)", max_row_group_size=1048576, workers=workers)

            ratio, ours_s, peer_s = paired(ours, peer, 5 if mib >= 256 else 7)
            medians[(mib, label)] = (ours_s, peer_s)
            print(f"{mib:5d} MiB  parquet write ({label:15s}) vs write_table  ratio {ratio:5.2f}  "
                  f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    small, large = sizes[0], sizes[-1]
    for label in ("1 worker", "default workers"):
        ours_growth = medians[(large, label)][0] / medians[(small, label)][0]
        peer_growth = medians[(large, label)][1] / medians[(small, label)][1]
        print(f"growth {small} -> {large} MiB ({label}): ours {ours_growth:.1f}x, peer {peer_growth:.1f}x "
              f"for {large / small:.0f}x input")


if __name__ == "__main__":
    main()
