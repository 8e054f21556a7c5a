"""A cast plan compiled once and applied to many record batches, against
pyarrow's RecordBatch.cast (pyarrow.compute.cast per column) per batch.
Timed pair by pair in alternation and reported as the median of the per-pair
ratios (kestrum / pyarrow; below 1 means kestrum is faster); 10x the batches
are checked to cost about 10x.

A second figure: a column cast into a code type and built as a column, with
the plan's proven values (the kernel checked every value, so no row is read
back) against the same cast with every row read back; run for 20 and 200
casts of one column.

The cast is reached through the test-support module, so run with the
build's testing folder on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/cast.py"""
import pyarrow as pa
import pyarrow.compute as pc

import _kestrum_testing as t
from paired import paired

SOURCE = pa.schema([("i", pa.int32()), ("f", pa.float32()), ("s", pa.string()), ("d", pa.int64())])
TARGET = pa.schema([("i", pa.int64()), ("f", pa.float64()), ("s", pa.large_string()), ("d", pa.float64())])


def batches(count, rows):
    out = []
    for k in range(count):
        base = k * rows
        out.append(pa.RecordBatch.from_pydict(
            {
                "i": pa.array(range(base, base + rows), pa.int32()),
                "f": pa.array([x * 0.5 for x in range(rows)], pa.float32()),
                "s": pa.array([f"v{x % 101}" for x in range(rows)]),
                "d": pa.array(range(rows), pa.int64()),
            },
            schema=SOURCE,
        ))
    return out


def main():
    rows = 4096
    timings = {}
    for count in (20, 200):
        data = batches(count, rows)

        def ours():
            return t.cast_batches(data, SOURCE, TARGET)

        def peer():
            return [b.cast(TARGET, safe=True).to_struct_array() for b in data]

        assert [r.to_pylist() for r in ours()[:2]] == [r.to_pylist() for r in peer()[:2]]
        ratio, a, b = paired(ours, peer, pairs=21 if count == 20 else 9)
        timings[count] = a
        print(f"cast plan over {count} batches of {rows} rows: ratio {ratio:.2f} "
              f"(kestrum {a * 1e3:.1f} ms, pyarrow {b * 1e3:.1f} ms)")
    print(f"10x batches cost {timings[200] / timings[20]:.1f}x")
    proven_columns()


def proven_columns():
    rows = 65536
    codes = pa.array([("EUR", "usd", "GBP", "jpy")[x % 4] for x in range(rows)])
    expected = pc.cast(codes, pa.string())
    got = t.cast_column(codes, "utf8", "ccy")
    assert got.cast(pa.string()).equals(expected)
    assert t.cast_column(codes, "utf8", "ccy", proven=False).cast(pa.string()).equals(expected)
    timings = {}
    for repeat in (20, 200):
        def proven():
            return t.cast_column(codes, "utf8", "ccy", True, repeat)

        def checked():
            return t.cast_column(codes, "utf8", "ccy", False, repeat)

        ratio, a, b = paired(proven, checked, pairs=11 if repeat == 20 else 5)
        timings[repeat] = a
        print(f"column of {rows} rows cast into ccy {repeat} times: proven/read-back ratio {ratio:.2f} "
              f"(proven {a * 1e3:.1f} ms, read back {b * 1e3:.1f} ms)")
    print(f"10x casts cost {timings[200] / timings[20]:.1f}x")


if __name__ == "__main__":
    main()
