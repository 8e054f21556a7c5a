"""Casting a column of ISIN texts to the `isin` code kind (every row's
structure and check digit judged) against python-stdnum's `isin.is_valid` over
the same texts as a Python list, the check a user would otherwise run. Timed
pair by pair in alternation, reported as the median of the per-pair ratios
(kestrum / stdnum; below 1 means kestrum is faster); the input is also taken
10x larger to see how the cost grows.

  PYTHONPATH=build/pkg .venv/bin/python bench/security_codes.py"""
import random

import pyarrow as pa
from stdnum import isin

from kestrum._native import Field, Serie
from paired import paired

PREFIXES = ["US", "GB", "DE", "FR", "JP", "CH", "NL", "CA", "AU", "XS"]
ALPHANUMERICS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def isins(n, seed=7):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        body = rng.choice(PREFIXES) + "".join(rng.choice(ALPHANUMERICS) for _ in range(9))
        out.append(body + isin.calc_check_digit(body))
    return out


def main():
    costs = []
    target = Field("item", "isin", True)
    for n, pairs in ((100_000, 7), (1_000_000, 3)):
        texts = isins(n)
        column = Serie.from_arrow_array(pa.array(texts, pa.string()))
        # Every text is valid: both sides judge every row.
        assert column.cast(target).into_arrow_array().null_count == 0
        ratio, ours, peer = paired(lambda: column.cast(target), lambda: [isin.is_valid(t) for t in texts], pairs)
        costs.append(ours)
        print(f"isin cast {n:>9} rows: ratio {ratio:7.4f} (kestrum {ours * 1e3:8.2f} ms, stdnum {peer * 1e3:9.2f} ms)")
    print(f"isin cast 10x the rows cost {costs[1] / costs[0]:.1f}x")


if __name__ == "__main__":
    main()
