"""A list<utf8> column whose null rows hide values (as pyarrow's
StructArray.flatten() leaves it) taken in by Serie.from_arrow_array, which
drops the hidden values, against pyarrow's take of every row of the same
column, which drops them too. Timed pair by pair in alternation and reported
as the median of the per-pair ratios (kestrum / pyarrow; below 1 means kestrum
is faster) at three sizes 10x apart; peak RSS growth of each side alone in a
fresh process at the largest size.

  PYTHONPATH=build/pkg .venv/bin/python bench/hidden_values.py"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa

from kestrum._native import Serie
from paired import paired

SIZES = (100_000, 1_000_000, 10_000_000)


def column(n):
    # Rows of one or two short texts; every other row null over its values.
    lengths = np.where(np.arange(n) % 3 == 0, 1, 2).astype(np.int32)
    offsets = np.zeros(n + 1, np.int32)
    np.cumsum(lengths, out=offsets[1:])
    codes = pa.array((np.arange(int(offsets[-1])) % 3).astype(np.int32))
    values = pa.DictionaryArray.from_arrays(codes, pa.array(["a", "bc", "d"])).dictionary_decode()
    return pa.ListArray.from_arrays(pa.array(offsets), values, mask=pa.array(np.arange(n) % 2 == 0))


def ours(col):
    return Serie.from_arrow_array(col)


def peer(col, rows):
    return col.take(rows)


def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def peak_growth(side, n):
    """One intake alone in a fresh process; the growth of its peak RSS in MiB."""
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import pyarrow as pa\n"
        "import hidden_values as s\n"
        "col = s.column(%d)\n"
        "rows = pa.array(range(len(col)), pa.int64()) if %r == 'peer' else None\n"
        "base = s.status_kib('VmRSS')\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "out = s.ours(col) if %r == 'ours' else s.peer(col, rows)\n"
        "print((s.status_kib('VmHWM') - base) / 1024)\n"
    ) % (str(Path(__file__).parent), n, side, side)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=dict(os.environ))
    return float(done.stdout.strip())


def main():
    for n in SIZES:
        col = column(n)
        rows = pa.array(range(n), pa.int64())
        assert ours(col).into_arrow_array().equals(peer(col, rows))
        ratio, t_ours, t_peer = paired(lambda: ours(col), lambda: peer(col, rows), 11 if n < SIZES[-1] else 5)
        line = f"{n:>10} rows: ratio {ratio:5.2f} (kestrum {t_ours * 1e3:8.2f} ms, pyarrow {t_peer * 1e3:8.2f} ms)"
        if n == SIZES[-1]:
            line += f"; peak RSS +{peak_growth('ours', n):.0f} MiB vs +{peak_growth('peer', n):.0f} MiB"
        print(line)
    print(f"1M rows: peak RSS +{peak_growth('ours', SIZES[1]):.0f} MiB vs +{peak_growth('peer', SIZES[1]):.0f} MiB")


if __name__ == "__main__":
    main()
