"""Filtering an Arrow table: `Filter.apply_arrow_table` of
`a > 10 and b < 0.5 and s like 'ab%'` against `pyarrow.compute` with the same
predicate, duckdb's `SELECT * ... WHERE` over the same Arrow table and
polars' `filter` of the same frame, at 1 and 10 million rows. Timed
pair by pair in alternation and reported as the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster); 10x the rows are checked to
cost about 10x.

  PYTHONPATH=build/pkg .venv/bin/python bench/expression_filter.py"""
import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

from kestrum._native import Filter
from paired import paired

PREDICATE = "a > 10 and b < 0.5 and s like 'ab%'"


def table(rows):
    rng = np.random.default_rng(7)
    words = np.array(["abc", "abd", "xyz", "ab", "zab", "abab", "q", "ba"])
    return pa.table({
        "a": pa.array(rng.integers(0, 20, rows), pa.int64()),
        "b": pa.array(rng.random(rows), pa.float64()),
        "s": pa.array(words[rng.integers(0, len(words), rows)], pa.string()),
    }).combine_chunks()


def main():
    f = Filter(PREDICATE)
    timings = {}
    for rows in (1_000_000, 10_000_000):
        t = table(rows)
        con = duckdb.connect()
        con.register("t", t)
        mask = lambda: pc.and_kleene(pc.and_kleene(pc.greater(t["a"], 10), pc.less(t["b"], 0.5)),
                                     pc.starts_with(t["s"], "ab"))
        ours = lambda: f.apply_arrow_table(t)
        arrow = lambda: t.filter(mask())
        duck = lambda: con.sql(f"SELECT * FROM t WHERE {PREDICATE}").to_arrow_table()
        frame = pl.from_arrow(t)
        polars = lambda: frame.filter((pl.col("a") > 10) & (pl.col("b") < 0.5) & pl.col("s").str.starts_with("ab"))
        assert ours().num_rows == arrow().num_rows == len(polars()) == \
            con.sql(f"SELECT count(*) FROM t WHERE {PREDICATE}").fetchall()[0][0]
        pairs = 9 if rows == 1_000_000 else 5
        ratio_arrow, a, b = paired(ours, arrow, pairs)
        ratio_duck, _, c = paired(ours, duck, pairs)
        ratio_polars, _, d = paired(ours, polars, pairs)
        timings[rows] = a
        print(f"filter of {rows} rows: vs pyarrow.compute {ratio_arrow:.2f}, vs duckdb {ratio_duck:.2f}, "
              f"vs polars {ratio_polars:.2f} (kestrum {a * 1e3:.2f} ms, pyarrow {b * 1e3:.2f} ms, "
              f"duckdb {c * 1e3:.2f} ms, polars {d * 1e3:.2f} ms)")
    print(f"10x rows cost {timings[10_000_000] / timings[1_000_000]:.1f}x")


if __name__ == "__main__":
    main()
