"""Avro containers and Arrow against fastavro: reading a container into an
Arrow table (ours) against `list(fastavro.reader(...))` over the same bytes,
with the null and deflate codecs, and writing an Arrow table as a container
(ours) against `fastavro.writer` over the same rows. Timed pair by pair in
alternation; the figure is the median of the per-pair ratios (ours / peer;
below 1 means ours is faster); a 10x larger input is checked to cost about
10x.

The reader and writer are reached through the test-support module (the Avro
handle that will carry them is not built yet), so run with the build's
testing folder on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/avro_arrow.py"""
import io
import os
import sys

import fastavro
import pyarrow as pa

sys.path.insert(0, os.path.dirname(__file__))
import _kestrum_testing as t  # noqa: E402
from paired import paired  # noqa: E402

SCHEMA = fastavro.parse_schema({
    "type": "record", "name": "Trade", "fields": [
        {"name": "id", "type": "long"},
        {"name": "venue", "type": "string"},
        {"name": "price", "type": "double"},
        {"name": "qty", "type": "int"},
        {"name": "note", "type": ["null", "string"]},
        {"name": "at", "type": {"type": "long", "logicalType": "timestamp-micros"}},
    ]})


def records(n):
    return [{"id": i, "venue": f"venue {i % 13}", "price": i / 8, "qty": i % 1000,
             "note": None if i % 3 else "n", "at": 1_700_000_000_000_000 + i} for i in range(n)]


def container(rows, codec):
    out = io.BytesIO()
    fastavro.writer(out, SCHEMA, rows, codec=codec, sync_interval=1 << 20)
    return out.getvalue()


def ours_read(data):
    return pa.RecordBatchReader._import_from_c_capsule(t.avro_read_arrow(data)).read_all()


def main():
    big = int(os.environ.get("AVRO_BENCH_ROWS", "10000000"))
    for codec in ("null", "deflate"):
        timings = {}
        for n in (big // 10, big):
            rows = records(n)
            data = container(rows, codec)
            del rows
            assert ours_read(data).num_rows == n
            pairs = 5 if n < big else 3
            ratio, ours, peer = paired(lambda: ours_read(data), lambda: list(fastavro.reader(io.BytesIO(data))), pairs)
            timings[n] = ours
            print(f"read {codec} {n} rows: ratio {ratio:.3f} (ours {ours * 1e3:.0f} ms, fastavro {peer * 1e3:.0f} ms)")
        print(f"read {codec} scaling 10x input: {timings[big] / timings[big // 10]:.1f}x time")
    timings = {}
    for n in (big // 100, big // 10):
        rows = records(n)
        table = pa.Table.from_pylist(rows).cast(pa.schema([
            pa.field("id", pa.int64(), False), pa.field("venue", pa.string(), False),
            pa.field("price", pa.float64(), False), pa.field("qty", pa.int32(), False),
            pa.field("note", pa.string()), pa.field("at", pa.timestamp("us", "UTC"), False)]))

        def peer():
            fastavro.writer(io.BytesIO(), SCHEMA, rows, codec="deflate")

        ratio, ours, theirs = paired(lambda: t.avro_write_arrow(table, "deflate"), peer, 3)
        timings[n] = ours
        print(f"write deflate {n} rows: ratio {ratio:.3f} (ours {ours * 1e3:.0f} ms, fastavro {theirs * 1e3:.0f} ms)")
    print(f"write scaling 10x input: {timings[big // 10] / timings[big // 100]:.1f}x time")


if __name__ == "__main__":
    main()
