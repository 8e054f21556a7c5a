"""Record batches written as one JSON or JSON lines document
(IOBase.write_arrow over an "application/json" or "application/x-ndjson"
handle in memory, fed by a reader that makes each batch as it is pulled)
against polars' write_json and write_ndjson of the same rows. Three sizes a
factor of 10 apart; the sides alternate pair by pair and the ratio is the
median of the per-pair ratios (kestrum / peer; below 1 means kestrum is
faster). Peak RSS of each side at the largest size is measured in a fresh
process: the rows are written as they arrive, so the peak follows the
document's text, not every row held as a value.

  PYTHONPATH=build/pkg .venv/bin/python bench/document_writes.py [largest row count, 1000000 by default]"""
import io
import subprocess
import sys

import polars
import pyarrow as pa

from kestrum._native import IOBase, SerieReader
from paired import paired

BATCH = 50_000
SCHEMA = pa.schema([("id", pa.int64()), ("px", pa.float64()), ("sym", pa.string()), ("ok", pa.bool_())])
MEDIA = {"json": "application/json", "jsonl": "application/x-ndjson"}


def batch(first, rows):
    ids = pa.array(range(first, first + rows), pa.int64())
    return pa.record_batch([ids, pa.array([i * 0.25 for i in range(first, first + rows)]),
                            pa.array([f"SYM{i % 977}" for i in range(first, first + rows)]),
                            pa.array([i % 3 == 0 for i in range(first, first + rows)])], schema=SCHEMA)


def batches(count):
    for first in range(0, count, BATCH):
        yield batch(first, min(BATCH, count - first))


def ours_write(count, form):
    h = IOBase.from_bytes(b"")
    h.media_type = MEDIA[form]
    h.write_arrow(SerieReader.from_arrow_reader(pa.RecordBatchReader.from_batches(SCHEMA, batches(count))))
    return h


def peer_write(count, form):
    out = io.BytesIO()
    frame = polars.from_arrow(pa.Table.from_batches(list(batches(count)), SCHEMA))
    (frame.write_json if form == "json" else frame.write_ndjson)(out)
    return out


def peak_rss(count, form, side):
    # VmHWM belongs to the process image: unlike ru_maxrss it does not carry
    # the parent's peak across the fork and exec.
    code = ("import sys; sys.path.insert(0, 'bench'); import document_writes as d; "
            f"d.ours_write({count}, {form!r}) if {side!r} == 'kestrum' else d.peer_write({count}, {form!r}); "
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip()) / 1024


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sizes = (max(1, largest // 100), max(1, largest // 10), largest)
    for form in MEDIA:
        for count in sizes:
            size = len(ours_write(count, form).read_bytes())
            ratio, t_ours, t_peer = paired(lambda: ours_write(count, form), lambda: peer_write(count, form),
                                          7 if count < 100_000 else 3)
            print(f"write_arrow {form} {count} rows ({size >> 20} MiB) vs polars: "
                  f"ratio {ratio:.2f} ({t_ours * 1e3:.1f} ms / {t_peer * 1e3:.1f} ms)", flush=True)
        print(f"peak RSS of {form} at {largest} rows: kestrum {peak_rss(largest, form, 'kestrum'):.0f} MiB, "
              f"polars {peak_rss(largest, form, 'polars'):.0f} MiB", flush=True)


if __name__ == "__main__":
    main()
