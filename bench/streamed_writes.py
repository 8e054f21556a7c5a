"""Streamed record writes: overwrite_arrow_reader over a reader of
100,000-row batches (an int64 and a float64 column) onto a local Arrow IPC
stream, IPC file and Parquet file, against pyarrow's stream, file and Parquet
writers over the same reader, at 1M, 10M and 40M rows.

Our write publishes atomically: it stages a sibling, syncs it and moves it
over the target. The peer is given the same promise (its file written beside
the target, os.fsync, os.replace), so the ratio compares like with like; the
peer's bare write is printed beside it. Runs go to a folder on /dev/shm when
there is one, so the disk's speed does not decide the figure.

Time: sides alternate pair by pair, the median of the per-pair ratios
(kestrum / peer). Memory: each side runs alone in a fresh process at every
size; its peak RSS is reset just before the write (/proc/self/clear_refs)
and its growth over the RSS then is printed; a streamed write's growth stays flat in the row count, also with
commit_row_size=500,000 (each commit publishes a whole file of the rows so
far without holding them).

  PYTHONPATH=build/pkg .venv/bin/python bench/streamed_writes.py [largest rows] [suffix ...]

Suffixes (.arrows, .arrow, .parquet) run only those formats; all three by
default."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq

from kestrum._native import IOBase
from paired import paired

BATCH = 100_000
SCHEMA = pa.schema([("id", pa.int64()), ("v", pa.float64())])
COMMIT = 500_000
FORMATS = {".arrows": "IPC stream", ".arrow": "IPC file", ".parquet": "Parquet"}


def reader(rows):
    ids = np.arange(BATCH, dtype=np.int64)
    values = ids.astype(np.float64)

    def batches():
        for start in range(0, rows, BATCH):
            n = min(BATCH, rows - start)
            yield pa.record_batch([pa.array(ids[:n] + start), pa.array(values[:n])], schema=SCHEMA)

    return pa.RecordBatchReader.from_batches(SCHEMA, batches())


def crossed_reader(rows):
    """The same batches after one crossing of the Arrow C stream interface."""
    return pa.RecordBatchReader.from_stream(reader(rows))


def peer_write(path, source, durable=True):
    staged = path.with_name("." + path.name + ".peer")
    if path.suffix == ".parquet":
        with pq.ParquetWriter(staged, SCHEMA) as writer:
            for batch in source:
                writer.write_batch(batch)
    else:
        make = ipc.new_file if path.suffix == ".arrow" else ipc.new_stream
        with make(staged, SCHEMA) as writer:
            for batch in source:
                writer.write_batch(batch)
    if durable:
        with open(staged, "rb+") as f:
            os.fsync(f.fileno())
    os.replace(staged, path)


def ours_write(path, source, commit_row_size=None):
    options = {"commit_row_size": commit_row_size} if commit_row_size else {}
    IOBase(str(path)).overwrite_arrow_reader(source, **options)


def ours_commits(path, source):
    ours_write(path, source, COMMIT)


def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def peak_growth(side, suffix, rows, folder):
    """Runs one write alone in a fresh process; the growth of its peak RSS in MiB."""
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import streamed_writes as s\n"
        "from pathlib import Path\n"
        "src = s.reader(%d)\n"
        "base = s.status_kib('VmRSS')\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "{'ours': s.ours_write, 'commits': s.ours_commits, 'peer': s.peer_write}[%r](Path(%r), src)\n"
        "print((s.status_kib('VmHWM') - base) / 1024)\n"
    ) % (str(Path(__file__).parent), rows, side, str(Path(folder) / f"rss_{side}{suffix}"))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=dict(os.environ))
    return float(done.stdout.strip())


def main():
    given = sys.argv[1:]
    only = [arg for arg in given if arg.startswith(".")]
    unknown = [suffix for suffix in only if suffix not in FORMATS]
    if unknown:
        sys.exit(f"unknown suffix {unknown[0]}; known: {', '.join(FORMATS)}")
    counts = [arg for arg in given if not arg.startswith(".")]
    largest = int(counts[0]) if counts else 40_000_000
    sizes = [max(BATCH, largest // 40), max(BATCH, largest // 4), largest]
    where = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=where) as folder:
        for suffix, label in FORMATS.items():
            if only and suffix not in only:
                continue
            ours_path, peer_path = Path(folder) / f"ours{suffix}", Path(folder) / f"peer{suffix}"
            for rows in sizes:
                pairs = 7 if rows < 10_000_000 else 3
                ratio, a, b = paired(lambda: ours_write(ours_path, reader(rows)),
                                     lambda: peer_write(peer_path, reader(rows)), pairs)
                _, _, bare = paired(lambda: ours_write(ours_path, reader(rows)),
                                    lambda: peer_write(peer_path, reader(rows), durable=False), pairs)
                crossed, _, _ = paired(lambda: ours_write(ours_path, reader(rows)),
                                       lambda: peer_write(peer_path, crossed_reader(rows)), pairs)
                if suffix == ".parquet":
                    assert pq.read_metadata(ours_path).num_rows == rows
                else:
                    opened = ipc.open_file(ours_path) if suffix == ".arrow" else ipc.open_stream(ours_path)
                    assert opened.read_all().num_rows == rows
                ours_rss = peak_growth("ours", suffix, rows, folder)
                peer_rss = peak_growth("peer", suffix, rows, folder)
                print(f"{label:10s} {rows:>10,d} rows: ratio {ratio:5.2f} (kestrum {a * 1e3:8.1f} ms, "
                      f"peer {b * 1e3:8.1f} ms, peer without sync {bare * 1e3:8.1f} ms); "
                      f"peak RSS +{ours_rss:.0f} MiB vs +{peer_rss:.0f} MiB; "
                      f"against the peer through the C stream {crossed:5.2f}")
                commits_rss = peak_growth("commits", suffix, rows, folder)
                print(f"{label:10s} {rows:>10,d} rows, commit_row_size={COMMIT:,d}: peak RSS +{commits_rss:.0f} MiB")


if __name__ == "__main__":
    main()
