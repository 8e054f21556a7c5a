"""Appending 1,000 rows to a local Avro container of 10k / 100k / 1M rows
against fastavro appending blocks to the same kind of file (`a+b`, then an
fsync, since our append is published durably; the figure without the fsync
is printed beside it). Each side appends to its own copy; the two alternate
pair by pair and the figure is the median of the per-pair ratios (ours /
peer). An append adds blocks after the stored ones, so its cost should stay
flat in the stored size. Peak RSS growth of one append at the largest size,
each side alone in a fresh process.

Run with:
  PYTHONPATH=build/pkg .venv/bin/python bench/avro_append.py
(the first argument sets the largest stored row count, 1,000,000 by default)."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import fastavro
import pyarrow as pa

sys.path.insert(0, os.path.dirname(__file__))
from kestrum._native import IOBase  # noqa: E402
from paired import paired  # noqa: E402

SCHEMA = fastavro.parse_schema({
    "type": "record", "name": "Trade", "fields": [
        {"name": "id", "type": "long"},
        {"name": "venue", "type": "string"},
        {"name": "price", "type": "double"},
        {"name": "note", "type": ["null", "string"]},
    ]})
APPENDED = 1_000


def records(first, n):
    for i in range(first, first + n):
        yield {"id": i, "venue": f"venue {i % 13}", "price": i / 8, "note": None if i % 3 else "n"}


ROWS = list(records(0, APPENDED))
TABLE = pa.table({"id": pa.array([r["id"] for r in ROWS], pa.int64()), "venue": [r["venue"] for r in ROWS],
                  "price": [r["price"] for r in ROWS], "note": [r["note"] for r in ROWS]})


def store(path, n):
    with open(path, "wb") as out:
        fastavro.writer(out, SCHEMA, records(0, n), codec="deflate")


def ours_append(path):
    IOBase(str(path)).append_arrow_table(TABLE)


def peer_append(path, durable=True):
    with open(path, "a+b") as out:
        fastavro.writer(out, SCHEMA, ROWS, codec="deflate")
        if durable:
            out.flush()
            os.fsync(out.fileno())


def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def peak_growth(side, path):
    """One append alone in a fresh process; the growth of its peak RSS in MiB."""
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import avro_append as s\n"
        "base = s.status_kib('VmRSS')\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "{'ours': s.ours_append, 'peer': s.peer_append}[%r](%r)\n"
        "print((s.status_kib('VmHWM') - base) / 1024)\n"
    ) % (str(Path(__file__).parent), side, str(path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=dict(os.environ))
    return float(done.stdout.strip())


def count(path):
    with open(path, "rb") as stream:
        return sum(1 for _ in fastavro.reader(stream))


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    sizes = [largest // 100, largest // 10, largest]
    with tempfile.TemporaryDirectory() as folder:
        timings = {}
        for n in sizes:
            ours_path, peer_path = Path(folder) / f"ours-{n}.avro", Path(folder) / f"peer-{n}.avro"
            store(ours_path, n)
            shutil.copyfile(ours_path, peer_path)
            pairs = 15
            ratio, a, b = paired(lambda: ours_append(ours_path), lambda: peer_append(peer_path), pairs)
            _, _, bare = paired(lambda: ours_append(ours_path), lambda: peer_append(peer_path, False), pairs)
            assert count(ours_path) == count(peer_path) == n + 2 * pairs * APPENDED
            timings[n] = a
            line = (f"avro append {APPENDED:,d} rows to {n:>9,d}: ratio {ratio:5.2f} (kestrum {a * 1e3:6.1f} ms, "
                    f"fastavro {b * 1e3:6.1f} ms, fastavro without fsync {bare * 1e3:6.1f} ms)")
            if n == largest:
                line += f"; peak RSS +{peak_growth('ours', ours_path):.0f} MiB vs +{peak_growth('peer', peer_path):.0f} MiB"
            print(line)
        print(f"avro append: 100x the stored rows cost {timings[largest] / timings[sizes[0]]:.2f}x")


if __name__ == "__main__":
    main()
