"""The Avro module functions against fastavro on the same rows: avro_dumps
against fastavro.writer into memory, and avro_loads(...).rows against
list(fastavro.reader(...)) over the same container; and a container read
through an Avro media handle (into_media) into Arrow against fastavro.reader.
Timed pair by pair in alternation; each figure is the median of the per-pair
ratios (ours / peer; below 1 means ours is faster); 10x the rows should cost
about 10x.

Run with:
  PYTHONPATH=build/pkg .venv/bin/python bench/avro_functions.py
(AVRO_FUNCTION_ROWS sets the larger row count, 200,000 by default.)"""
import io
import os
import pathlib
import sys
import tempfile

import fastavro

sys.path.insert(0, os.path.dirname(__file__))
from kestrum._native import IOBase, avro_dumps, avro_loads  # noqa: E402
from paired import paired  # noqa: E402

DOCUMENT = {
    "type": "record", "name": "Trade", "fields": [
        {"name": "id", "type": "long"},
        {"name": "venue", "type": "string"},
        {"name": "price", "type": "double"},
        {"name": "qty", "type": "int"},
        {"name": "note", "type": ["null", "string"]},
    ]}
SCHEMA = fastavro.parse_schema(DOCUMENT)


def records(n):
    return [{"id": i, "venue": f"venue {i % 13}", "price": i / 8, "qty": i % 1000,
             "note": None if i % 3 else "n"} for i in range(n)]


def fastavro_bytes(rows, codec="deflate"):
    out = io.BytesIO()
    fastavro.writer(out, SCHEMA, rows, codec=codec)
    return out.getvalue()


def report(name, timings):
    small, big = sorted(timings)
    print(f"{name}: 10x rows cost {timings[big] / timings[small]:.1f}x")


def main():
    big = int(os.environ.get("AVRO_FUNCTION_ROWS", "200000"))
    dumps, loads, handle = {}, {}, {}
    with tempfile.TemporaryDirectory() as folder:
        for n in (big // 10, big):
            rows = records(n)
            data = avro_dumps(rows, DOCUMENT)
            assert list(fastavro.reader(io.BytesIO(data))) == rows
            ratio, a, b = paired(lambda: avro_dumps(rows, DOCUMENT), lambda: fastavro_bytes(rows), 5)
            dumps[n] = a
            print(f"avro_dumps {n} rows: ratio {ratio:.3f} (ours {a * 1e3:.0f} ms, fastavro {b * 1e3:.0f} ms)")
            peer_data = fastavro_bytes(rows)
            ratio, a, b = paired(lambda: avro_loads(peer_data).rows,
                                 lambda: list(fastavro.reader(io.BytesIO(peer_data))), 5)
            loads[n] = a
            print(f"avro_loads {n} rows: ratio {ratio:.3f} (ours {a * 1e3:.0f} ms, fastavro {b * 1e3:.0f} ms)")
            for codec in ("null", "deflate"):
                path = pathlib.Path(folder) / f"trades-{codec}-{n}.avro"
                path.write_bytes(fastavro_bytes(rows, codec))
                media = IOBase(str(path)).into_media()

                def peer():
                    with path.open("rb") as stored:
                        return list(fastavro.reader(stored))

                assert media.read_arrow_reader().read_all().num_rows == n
                ratio, a, b = paired(lambda: media.read_arrow_reader().read_all(), peer, 5)
                handle.setdefault(codec, {})[n] = a
                print(f"Avro handle read {codec} {n} rows: ratio {ratio:.3f} "
                      f"(ours {a * 1e3:.0f} ms, fastavro {b * 1e3:.0f} ms)")
    report("avro_dumps", dumps)
    report("avro_loads", loads)
    for codec, timings in handle.items():
        report(f"Avro handle read {codec}", timings)


if __name__ == "__main__":
    main()
