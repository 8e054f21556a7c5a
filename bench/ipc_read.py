"""Arrow IPC stream reading against pyarrow.ipc.open_stream: the same stream
bytes (ints, strings, a dictionary column and a list column; plain and
zstd-compressed) are read into record batches, on our side framed by our own
message reader and decoded by Arrow C++, then handed to pyarrow through the C
stream interface. Our reader checks every batch in
full, so the peer is pyarrow's read followed by its full validation; pyarrow's
unchecked read (zero-copy over the bytes when uncompressed) is printed beside
it. Timed pair by pair in alternation and reported as the median of the
per-pair ratios (kestrum / pyarrow); a 10x larger stream is checked to cost
about 10x.

Run with the build's testing folder on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/ipc_read.py"""
import io

import pyarrow as pa

import _kestrum_testing as t
from paired import paired


def stream(n, compression):
    table = pa.table({
        "i": pa.array(range(n), pa.int64()),
        "s": pa.array([f"name-{k % 997}" for k in range(n)]),
        "d": pa.array([f"code-{k % 13}" for k in range(n)]).dictionary_encode(),
        "l": pa.array([[k, k + 1] for k in range(n)], pa.list_(pa.int64())),
    })
    sink = io.BytesIO()
    options = pa.ipc.IpcWriteOptions(compression=compression)
    with pa.ipc.new_stream(sink, table.schema, options=options) as writer:
        for batch in table.to_batches(max_chunksize=16_384):
            writer.write_batch(batch)
    return sink.getvalue(), table


def main():
    for compression in (None, "zstd"):
        timings = {}
        for n in (50_000, 500_000):
            data, table = stream(n, compression)

            def ours():
                return pa.RecordBatchReader._import_from_c_capsule(t.ipc_read(data, None, False)).read_all()

            def peer():
                read = pa.ipc.open_stream(data).read_all()
                read.validate(full=True)
                return read

            def unchecked():
                return pa.ipc.open_stream(data).read_all()

            assert ours().equals(table)
            pairs = 21 if n < 500_000 else 7
            ratio, a, b = paired(ours, peer, pairs)
            _, _, c = paired(ours, unchecked, pairs)
            timings[n] = a
            label = compression or "plain"
            print(f"IPC read ({label}), {n} rows, {len(data) / 1e6:.1f} MB: ratio {ratio:.2f} "
                  f"(kestrum {a * 1e3:.1f} ms, pyarrow read and validate {b * 1e3:.1f} ms, "
                  f"pyarrow unchecked read {c * 1e3:.1f} ms)")
        print(f"10x rows cost {timings[500_000] / timings[50_000]:.1f}x")


if __name__ == "__main__":
    main()
