"""Filtering an Arrow table: `Filter.apply_arrow_table` of a few predicates
(three conditions joined by `and`, a selective integer and float test, text
equality) against `pyarrow.compute` with the same predicate, duckdb's
`SELECT * ... WHERE` over the same Arrow table and polars' `filter` of the
same frame, at 1 and 10 million rows, the peers held to two threads. Timed
pair by pair in alternation and reported as the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster); 10x the rows are checked to
cost about 10x.

  PYTHONPATH=build/pkg .venv/bin/python bench/expression_filter.py"""
import os

os.environ.setdefault("POLARS_MAX_THREADS", "2")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

from kestrum._native import Filter  # noqa: E402
from paired import paired  # noqa: E402

pa.set_cpu_count(2)

# name, predicate, pyarrow mask, polars expression
PREDICATES = [
    ("three conditions", "a > 10 and b < 0.5 and s like 'ab%'",
     lambda t: pc.and_kleene(pc.and_kleene(pc.greater(t["a"], 10), pc.less(t["b"], 0.5)), pc.starts_with(t["s"], "ab")),
     lambda: (pl.col("a") > 10) & (pl.col("b") < 0.5) & pl.col("s").str.starts_with("ab")),
    ("selective integer", "a = 7", lambda t: pc.equal(t["a"], 7), lambda: pl.col("a") == 7),
    ("selective float", "b < 0.01", lambda t: pc.less(t["b"], 0.01), lambda: pl.col("b") < 0.01),
    ("text equality", "s = 'abd'", lambda t: pc.equal(t["s"], "abd"), lambda: pl.col("s") == "abd"),
]


def table(rows):
    rng = np.random.default_rng(7)
    words = np.array(["abc", "abd", "xyz", "ab", "zab", "abab", "q", "ba"])
    return pa.table({
        "a": pa.array(rng.integers(0, 20, rows), pa.int64()),
        "b": pa.array(rng.random(rows), pa.float64()),
        "s": pa.array(words[rng.integers(0, len(words), rows)], pa.string()),
    }).combine_chunks()


def main():
    timings = {}
    for rows in (1_000_000, 10_000_000):
        t = table(rows)
        con = duckdb.connect()
        con.execute("SET threads TO 2")
        con.register("t", t)
        frame = pl.from_arrow(t)
        for name, text, mask_of, polars_expr in PREDICATES:
            f = Filter(text)
            ours = lambda: f.apply_arrow_table(t)
            arrow = lambda: t.filter(mask_of(t))
            duck = lambda: con.sql(f"SELECT * FROM t WHERE {text}").to_arrow_table()
            polars = lambda: frame.filter(polars_expr())
            assert ours().num_rows == arrow().num_rows == len(polars()) == \
                con.sql(f"SELECT count(*) FROM t WHERE {text}").fetchall()[0][0]
            pairs = 9 if rows == 1_000_000 else 5
            ratio_arrow, a, b = paired(ours, arrow, pairs)
            ratio_duck, _, c = paired(ours, duck, pairs)
            ratio_polars, _, d = paired(ours, polars, pairs)
            timings[(name, rows)] = a
            print(f"{name} filter of {rows} rows: vs pyarrow.compute {ratio_arrow:.2f}, vs duckdb {ratio_duck:.2f}, "
                  f"vs polars {ratio_polars:.2f} (kestrum {a * 1e3:.2f} ms, pyarrow {b * 1e3:.2f} ms, "
                  f"duckdb {c * 1e3:.2f} ms, polars {d * 1e3:.2f} ms)")
    for name, *_ in PREDICATES:
        print(f"{name}: 10x rows cost {timings[(name, 10_000_000)] / timings[(name, 1_000_000)]:.1f}x")


if __name__ == "__main__":
    main()
