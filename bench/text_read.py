"""Plain-text record reads against what a Python user writes for the same
file: our read_arrow_reader over a local .txt file (lines cut at LF, CR LF
or CR, each line one row with its event columns - clocks, identities and
XXH3 hash codes - and its body) against reading the file, splitting it with
str.splitlines and building a pyarrow table of the bodies. Timed pair by pair
in alternation and reported as the median of the per-pair ratios
(kestrum / Python); 10x the lines should cost about 10x.

Run with:
  PYTHONPATH=build/pkg .venv/bin/python bench/text_read.py"""
import pathlib
import tempfile

import pyarrow as pa

from kestrum._native import IOBase
from paired import paired


def main():
    with tempfile.TemporaryDirectory() as folder:
        timings = {}
        for n in (100_000, 1_000_000):
            path = pathlib.Path(folder) / f"lines{n}.txt"
            path.write_bytes(b"".join(b"2024-01-02T03:04:05.%06dZ INFO request %d served in %d ms\r\n" % (i, i, i % 97)
                                      for i in range(n)))

            def ours():
                return IOBase(str(path)).read_arrow_reader().read_all()

            def peer():
                return pa.table({"body": pa.array(path.read_bytes().decode("utf-8").splitlines(), pa.utf8())})

            assert ours().column("body").to_pylist()[:3] == peer().column("body").to_pylist()[:3]
            assert ours().num_rows == peer().num_rows == n
            ratio, a, b = paired(ours, peer, 11 if n < 1_000_000 else 5)
            timings[n] = a
            size = path.stat().st_size
            print(f"text read, {n} lines, {size / 1e6:.1f} MB: ratio {ratio:.2f} "
                  f"(kestrum {a * 1e3:.1f} ms, Python splitlines {b * 1e3:.1f} ms)")
        print(f"10x lines cost {timings[1_000_000] / timings[100_000]:.1f}x")


if __name__ == "__main__":
    main()
