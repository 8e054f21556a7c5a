"""Row counts of Arrow IPC streams against pyarrow: the same stream bytes
(ints, strings, a dictionary column and a list column in 16,384-row batches;
plain, lz4 and zstd bodies) counted by our scanner, which verifies each
message's metadata and passes over the bodies, and by what a pyarrow user
writes for it, summing num_rows over the batches of pa.ipc.open_stream (it
decodes every batch, decompressing compressed bodies). Timed pair by pair in
alternation and reported as the median of the per-pair ratios
(kestrum / pyarrow). Bodies are passed over unread, so our cost follows
the number of messages, not their bytes: a 10x larger stream costs at most
about 10x. The same streams stored as local files are counted as a user
counts them, `IOBase(path).row_size` against summing num_rows over
pa.ipc.open_stream(path).

Run with the build's testing folder on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/ipc_row_count.py"""
import os
import tempfile

import pyarrow as pa

import _kestrum_testing as t
from kestrum._native import IOBase
from ipc_read import stream
from paired import paired


def main():
    for compression in (None, "lz4", "zstd"):
        timings = {}
        for n in (100_000, 1_000_000):
            data, _ = stream(n, compression)

            def ours():
                return t.ipc_row_count(data)

            def peer():
                return sum(batch.num_rows for batch in pa.ipc.open_stream(data))

            assert ours() == peer() == n
            ratio, a, b = paired(ours, peer, 21 if n < 1_000_000 else 9)
            timings[n] = a
            label = compression or "plain"
            print(f"IPC row count ({label}), {n} rows, {len(data) / 1e6:.1f} MB: ratio {ratio:.2f} "
                  f"(kestrum {a * 1e3:.2f} ms, pyarrow {b * 1e3:.2f} ms)")
        print(f"10x rows cost {timings[1_000_000] / timings[100_000]:.1f}x")
    with tempfile.TemporaryDirectory() as folder:
        for n in (1_000_000, 4_000_000):
            data, _ = stream(n, None)
            path = os.path.join(folder, f"{n}.arrows")
            with open(path, "wb") as stored:
                stored.write(data)

            def ours():
                return IOBase(path).row_size

            def peer():
                return sum(batch.num_rows for batch in pa.ipc.open_stream(path))

            assert ours() == peer() == n
            ratio, a, b = paired(ours, peer, 9)
            print(f"IPC row_size of a local file, {n} rows, {len(data) / 1e6:.1f} MB: ratio {ratio:.2f} "
                  f"(kestrum {a * 1e3:.2f} ms, pyarrow {b * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
