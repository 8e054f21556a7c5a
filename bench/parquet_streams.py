"""Streamed Parquet reads: `for batch in IOBase(path).read_arrow_reader()`,
each batch dropped as it comes, against `pyarrow.parquet.ParquetFile(path)
.iter_batches()`, over a narrow table (int64, float64 and a repeating
string) of 400,000, 4,000,000 and 40,000,000 rows written by pyarrow (its
defaults: snappy, row groups of 1,048,576 rows); and one polars frame by
`IOBase(path).read_polars_frame()` against `polars.read_parquet(path)`.

Time: the sides alternate pair by pair, the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster). Memory: each side runs
alone in a fresh process, its peak RSS reset just before the read
(/proc/self/clear_refs) and its growth over the RSS then printed, at 4M rows
and at the largest size: a stream's growth stays that of a row group or
two, whatever the file's size.

  PYTHONPATH=build/pkg .venv/bin/python bench/parquet_streams.py [largest rows]"""
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from kestrum._native import IOBase
from paired import paired


def narrow(rows):
    ids = np.arange(rows, dtype=np.int64)
    texts = pc.binary_join_element_wise("v", pc.cast(pa.array(ids % 1000), pa.string()), "")
    return pa.table({"id": ids, "x": ids * 0.5, "s": texts})


def ours_stream(path):
    rows = 0
    for batch in IOBase(str(path)).read_arrow_reader():
        rows += batch.num_rows
    return rows


def peer_stream(path):
    rows = 0
    for batch in pq.ParquetFile(path).iter_batches():
        rows += batch.num_rows
    return rows


def ours_frame(path):
    return IOBase(str(path)).read_polars_frame().height


def peer_frame(path):
    return pl.read_parquet(path).height


SIDES = {"ours_stream": ours_stream, "peer_stream": peer_stream, "ours_frame": ours_frame, "peer_frame": peer_frame}


def status_mib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    raise KeyError(key)


def peak_growth(side, path):
    """Runs one read alone in a fresh process; the growth of its peak RSS in MiB."""
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import parquet_streams as s\n"
        "base = s.status_mib('VmRSS')\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "s.SIDES[%r](%r)\n"
        "print(s.status_mib('VmHWM') - base)\n"
    ) % (str(pathlib.Path(__file__).parent), side, str(path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=dict(os.environ))
    return float(done.stdout.strip())


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000_000
    sizes = [max(1000, largest // 100), max(1000, largest // 10), largest]
    with tempfile.TemporaryDirectory() as folder:
        for rows in sizes:
            path = pathlib.Path(folder) / f"narrow-{rows}.parquet"
            pq.write_table(narrow(rows), path)
            pairs = 3 if rows >= 10_000_000 else 7
            for label, ours, peer in (("stream", ours_stream, peer_stream), ("polars frame", ours_frame, peer_frame)):
                assert ours(path) == peer(path) == rows
                ratio, ours_s, peer_s = paired(lambda: ours(path), lambda: peer(path), pairs)
                print(f"{rows:>10,} rows  {label:12s} ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e3:7.1f} ms, peer {peer_s * 1e3:7.1f} ms)", flush=True)
            if rows >= 4_000_000 or rows == largest:
                for label, side in (("stream", "stream"), ("polars frame", "frame")):
                    ours_rss = peak_growth("ours_" + side, path)
                    peer_rss = peak_growth("peer_" + side, path)
                    print(f"{rows:>10,} rows  {label:12s} peak RSS +{ours_rss:.0f} MiB vs +{peer_rss:.0f} MiB "
                          f"({ours_rss / peer_rss:.2f}x)", flush=True)


if __name__ == "__main__":
    main()
