"""Avro containers read through an Avro media handle against fastavro: our
read_arrow_reader over a local .avro file into an Arrow table against
`list(fastavro.reader(file))` over the same file, with the null and deflate
codecs. Timed pair by pair in alternation; the figure is the median of the
per-pair ratios (ours / peer; below 1 means ours is faster); 10x the rows
should cost about 10x.

Run with:
  PYTHONPATH=build/pkg .venv/bin/python bench/avro_read.py
(AVRO_BENCH_ROWS sets the larger row count, 10,000,000 by default.)"""
import os
import pathlib
import sys
import tempfile

import fastavro

sys.path.insert(0, os.path.dirname(__file__))
from kestrum._native import IOBase  # noqa: E402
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
    for i in range(n):
        yield {"id": i, "venue": f"venue {i % 13}", "price": i / 8, "qty": i % 1000,
               "note": None if i % 3 else "n", "at": 1_700_000_000_000_000 + i}


def main():
    big = int(os.environ.get("AVRO_BENCH_ROWS", "10000000"))
    with tempfile.TemporaryDirectory() as folder:
        for codec in ("null", "deflate"):
            timings = {}
            for n in (big // 10, big):
                path = pathlib.Path(folder) / f"trades-{codec}-{n}.avro"
                with path.open("wb") as out:
                    fastavro.writer(out, SCHEMA, records(n), codec=codec, sync_interval=1 << 20)

                def ours():
                    return IOBase(str(path)).into_media().read_arrow_reader().read_all()

                def peer():
                    with path.open("rb") as stored:
                        return list(fastavro.reader(stored))

                assert ours().num_rows == n
                ratio, a, b = paired(ours, peer, 5 if n < big else 3)
                timings[n] = a
                print(f"avro handle read {codec} {n} rows: ratio {ratio:.3f} "
                      f"(ours {a * 1e3:.0f} ms, fastavro {b * 1e3:.0f} ms)")
            print(f"avro handle read {codec}: 10x rows cost {timings[big] / timings[big // 10]:.1f}x")


if __name__ == "__main__":
    main()
