"""Plain-text record reads against pyarrow.csv reading the same file as one
column (no delimiter, no quoting): our read_arrow_reader over a local .txt
file, once with every column (each line's event columns - clocks,
identities and XXH3 hash codes - and its body), once with `select body`,
which computes the body alone, and once with `body, crosscode, state`, which
computes those three alone. Three sizes 10x apart; the sides alternate
pair by pair and the figure is the median of the per-pair ratios
(kestrum / pyarrow); peak RSS is measured for each side at the largest size
in a fresh process.

Run with:
  PYTHONPATH=build/pkg .venv/bin/python bench/text_read.py"""
import pathlib
import subprocess
import sys
import tempfile

import pyarrow as pa
import pyarrow.csv as pacsv

from kestrum._native import IOBase, TextOptions
from paired import paired

SIZES = (10_000, 100_000, 1_000_000)
PARTIAL = "body, crosscode, state"


def write_lines(path, n):
    path.write_bytes(b"".join(b"2024-01-02T03:04:05.%06dZ INFO request %d served in %d ms\n" % (i % 1_000_000, i, i % 97)
                              for i in range(n)))


def peer_read(path):
    return pacsv.read_csv(str(path), read_options=pacsv.ReadOptions(column_names=["body"]),
                          parse_options=pacsv.ParseOptions(delimiter="\x01", quote_char=False, escape_char=False),
                          convert_options=pacsv.ConvertOptions(column_types={"body": pa.utf8()}))


def ours_read(path, select=None):
    options = TextOptions()
    if select is not None:
        options.select = select
    return IOBase(str(path)).read_arrow_reader(options=options).read_all()


SELECTS = {"all": None, "body": "body", "partial": PARTIAL, "peer": None}


def peak_rss(path, side):
    # VmHWM belongs to the process image: unlike ru_maxrss it does not carry
    # the parent's peak across the fork and exec.
    code = ("import sys; sys.path.insert(0, 'bench'); import text_read as t; import pathlib; "
            f"p = pathlib.Path({str(path)!r}); "
            f"t.peer_read(p) if {side!r} == 'peer' else t.ours_read(p, {SELECTS[side]!r}); "
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip()) / 1024


def main():
    with tempfile.TemporaryDirectory() as folder:
        for n in SIZES:
            path = pathlib.Path(folder) / f"lines{n}.txt"
            write_lines(path, n)
            assert ours_read(path, "body").column("body").to_pylist()[:3] == peer_read(path).column("body").to_pylist()[:3]
            pairs = 11 if n < 1_000_000 else 5
            for label, select in (("select body", "body"), ("select body, crosscode, state", PARTIAL),
                                  ("every column", None)):
                ratio, a, b = paired(lambda: ours_read(path, select), lambda: peer_read(path), pairs)
                print(f"text read, {n} lines ({path.stat().st_size / 1e6:.1f} MB), {label}: ratio {ratio:.2f} "
                      f"(kestrum {a * 1e3:.1f} ms, pyarrow.csv {b * 1e3:.1f} ms)", flush=True)
        largest = pathlib.Path(folder) / f"lines{SIZES[-1]}.txt"
        print(f"peak RSS at {SIZES[-1]} lines: kestrum select body {peak_rss(largest, 'body'):.0f} MiB, "
              f"{PARTIAL} {peak_rss(largest, 'partial'):.0f} MiB, every column {peak_rss(largest, 'all'):.0f} MiB, pyarrow.csv {peak_rss(largest, 'peer'):.0f} MiB")


if __name__ == "__main__":
    main()
