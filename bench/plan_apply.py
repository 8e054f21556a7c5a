"""Plans over Arrow data and Parquet files.

1. `Plan('select a, b * 2 as c where a > 10 order by c desc limit 100')` over a
   10-million-row table, against duckdb's SQL over the same Arrow table and
   polars' lazy query.
2. `execute()` of a selective `where` over a Parquet file of 64 row groups
   (about 1 GiB with KESTRUM_BENCH_FULL=1, a smaller file by default), against
   duckdb's `read_parquet` and `pyarrow.dataset` with the same filter.

Each pair is timed in alternation and reported as the median of the per-pair
ratios (kestrum / peer; below 1 means kestrum is faster); 10x the rows are
checked to cost about 10x.

  PYTHONPATH=build/pkg .venv/bin/python bench/plan_apply.py"""
import os
import tempfile

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq

from kestrum._native import Plan
from paired import paired

QUERY = "select a, b * 2 as c where a > 10 order by c desc limit 100"
SQL = "SELECT a, b * 2 AS c FROM t WHERE a > 10 ORDER BY c DESC LIMIT 100"


def table(rows):
    rng = np.random.default_rng(7)
    return pa.table({
        "a": pa.array(rng.integers(0, 20, rows), pa.int64()),
        "b": pa.array(rng.integers(0, 1_000_000_000, rows), pa.int64()),
        "s": pa.array(rng.integers(0, 1000, rows).astype(str)),
    })


def in_memory():
    plan = Plan(QUERY)
    timings = {}
    for rows in (1_000_000, 10_000_000):
        t = table(rows)
        con = duckdb.connect()
        con.register("t", t)
        frame = pl.from_arrow(t)
        ours = lambda: plan.apply_arrow_table(t)
        duck = lambda: con.sql(SQL).arrow().read_all()
        lazy = lambda: (frame.lazy().filter(pl.col("a") > 10).select(pl.col("a"), (pl.col("b") * 2).alias("c"))
                        .sort("c", descending=True).head(100).collect())
        assert ours().column("c").to_pylist() == duck().column("c").to_pylist() == lazy()["c"].to_list()
        pairs = 7 if rows == 1_000_000 else 3
        r_duck, a, b = paired(ours, duck, pairs)
        r_polars, _, c = paired(ours, lazy, pairs)
        timings[rows] = a
        print(f"plan over {rows} rows: vs duckdb {r_duck:.2f}, vs polars {r_polars:.2f} "
              f"(kestrum {a * 1e3:.1f} ms, duckdb {b * 1e3:.1f} ms, polars {c * 1e3:.1f} ms)")
    print(f"10x rows cost {timings[10_000_000] / timings[1_000_000]:.1f}x")


def parquet_execute():
    full = os.environ.get("KESTRUM_BENCH_FULL") == "1"
    rows = 40_000_000 if full else 6_400_000
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "t.parquet")
        t = table(rows)
        # Sorted on `b`, so a selective range of `b` lives in few row groups.
        t = t.sort_by("b")
        pq.write_table(t, path, row_group_size=rows // 64)
        size = os.path.getsize(path)
        low, high = 100_000_000, 110_000_000
        plan = Plan(f"select a, b, s from '{path}' where b >= {low} and b < {high}")
        ours = lambda: plan.execute().read_all()
        duck = lambda: duckdb.sql(f"SELECT a, b, s FROM read_parquet('{path}') WHERE b >= {low} AND b < {high}").arrow().read_all()
        dataset = ds.dataset(path)
        arrow = lambda: dataset.to_table(columns=["a", "b", "s"], filter=(ds.field("b") >= low) & (ds.field("b") < high))
        assert ours().num_rows == duck().num_rows == arrow().num_rows
        r_duck, a, b = paired(ours, duck, 7)
        r_arrow, _, c = paired(ours, arrow, 7)
        print(f"execute over a {size / 2**20:.0f} MiB file of 64 row groups: vs duckdb read_parquet {r_duck:.2f}, "
              f"vs pyarrow.dataset {r_arrow:.2f} (kestrum {a * 1e3:.1f} ms, duckdb {b * 1e3:.1f} ms, "
              f"pyarrow {c * 1e3:.1f} ms)")


if __name__ == "__main__":
    in_memory()
    parquet_execute()
