"""The batch tier of bound terms against the `pyarrow.compute` kernels of the
same work: `Bound.evaluate_arrow_batch` of `a * 2 + c` (checked arithmetic)
and of `lower(s)`, `x in (10,000 literals)` against `pc.is_in`; arithmetic
of one and of mixed types, division, remainder, unary minus, casts, `concat`,
`substring`, `ilike`, `length`, `case when` and a float's text against
`pyarrow.compute`, duckdb and polars (the peers held
to two threads) at 1 and 10 million rows; and the
parse and bind of a predicate of 1,000 and 10,000 conditions against duckdb
building (parsing and binding) the same `SELECT ... WHERE` over a table of
the same columns. Timed pair by pair in alternation and reported as the
median of the per-pair ratios (kestrum / peer; below 1 means kestrum is
faster); 10x the input is checked to cost about 10x.

  PYTHONPATH=build/pkg .venv/bin/python bench/expression_eval.py [section ...]

runs every section, or the named ones (case, unread, growth, chunked,
kernels, columns, parse)."""
import os
import subprocess
import sys

os.environ.setdefault("POLARS_MAX_THREADS", "2")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

from kestrum._native import Field, Filter, Selector, Term  # noqa: E402
from paired import paired  # noqa: E402

pa.set_cpu_count(2)

WORDS = np.array(["Abc", "ABD", "xyz", "Ab", "ZaB", "ÄbAb", "Q", "bA"])


def batch(rows):
    rng = np.random.default_rng(11)
    return pa.record_batch({
        "a": pa.array(rng.integers(-1_000_000, 1_000_000, rows), pa.int64()),
        "c": pa.array(rng.integers(-1_000_000, 1_000_000, rows), pa.int64()),
        "x": pa.array(rng.integers(0, 40_000, rows), pa.int64()),
        "s": pa.array(WORDS[rng.integers(0, len(WORDS), rows)], pa.string()),
    })


def root_of(b):
    return Field("row", "struct<" + ", ".join(f"{f.name}: {'int64' if f.type == pa.int64() else 'utf8'}"
                                              for f in b.schema) + ">")


def kernels():
    literals = list(range(0, 40_000, 4))
    value_set = pa.array(literals, pa.int64())
    cases = [
        ("a * 2 + c", lambda b: pc.add_checked(pc.multiply_checked(b["a"], 2), b["c"])),
        ("lower(s)", lambda b: pc.utf8_lower(b["s"])),
        ("x in (10,000 literals)", lambda b: pc.is_in(b["x"], value_set=value_set)),
    ]
    in_text = "x in (" + ", ".join(str(v) for v in literals) + ")"
    for name, peer_of in cases:
        text = in_text if name.startswith("x in") else name
        timings = {}
        for rows in (100_000, 1_000_000):
            b = batch(rows)
            bound = Term(text).bind(root_of(b))
            assert bound.evaluate_arrow_batch(b).equals(peer_of(b))
            ratio, ours, peer = paired(lambda: bound.evaluate_arrow_batch(b), lambda: peer_of(b), 15 if rows < 1_000_000 else 7)
            timings[rows] = ours
            print(f"evaluate_arrow_batch of {name}, {rows} rows: ratio {ratio:.2f} "
                  f"(kestrum {ours * 1e3:.2f} ms, pyarrow.compute {peer * 1e3:.2f} ms)")
        print(f"{name}: 10x rows cost {timings[1_000_000] / timings[100_000]:.1f}x")


def predicate(conditions):
    parts = []
    for i in range(conditions):
        kind = i % 4
        if kind == 0:
            parts.append(f"a{i % 50} > {i}")
        elif kind == 1:
            parts.append(f"b{i % 50} < {i}.5")
        elif kind == 2:
            parts.append(f"s{i % 50} like 'ab{i}%'")
        else:
            parts.append(f"(c{i % 50} = {i} or d{i % 50} in (1, 2, {i}))")
    return " and ".join(parts)


def parse_and_bind():
    columns = {}
    for i in range(50):
        columns[f"a{i}"] = pa.array([], pa.int64())
        columns[f"b{i}"] = pa.array([], pa.float64())
        columns[f"s{i}"] = pa.array([], pa.string())
        columns[f"c{i}"] = pa.array([], pa.int64())
        columns[f"d{i}"] = pa.array([], pa.int64())
    table = pa.table(columns)
    types = {pa.int64(): "int64", pa.float64(): "float64", pa.string(): "utf8"}
    root = Field("row", "struct<" + ", ".join(f"{f.name}: {types[f.type]}" for f in table.schema) + ">")
    con = duckdb.connect()
    con.register("t", table)
    timings = {}
    for conditions in (1000, 10000):
        text = predicate(conditions)
        query = "SELECT * FROM t WHERE " + text
        ours = lambda: Filter.parse(text).bind(root)
        peer = lambda: con.sql(query)
        ours()
        peer()
        ratio, a, b = paired(ours, peer, 11 if conditions == 1000 else 5)
        timings[conditions] = a
        print(f"parse and bind of a {conditions}-condition predicate: ratio {ratio:.2f} "
              f"(kestrum {a * 1e3:.2f} ms, duckdb {b * 1e3:.2f} ms)")
    print(f"parse and bind: 10x conditions cost {timings[10000] / timings[1000]:.1f}x")


# term, pyarrow.compute (None where it has no kernel of the same work), duckdb
# select list, polars expression
COLUMN_WORK = [
    ("i * 2 + 1", lambda b: pc.add_checked(pc.multiply_checked(b["i"], 2), 1), "i * 2 + 1",
     lambda: pl.col("i") * 2 + 1),
    ("f * 2.5 - i", lambda b: pc.subtract(pc.multiply(b["f"], 2.5), pc.cast(b["i"], pa.float64())), "f * 2.5 - i",
     lambda: pl.col("f") * 2.5 - pl.col("i")),
    ("i / j", lambda b: pc.divide_checked(b["i"], b["j"]), "i // j", lambda: pl.col("i") // pl.col("j")),
    ("i % j", None, "i % j", lambda: pl.col("i") % pl.col("j")),
    ("f / g", lambda b: pc.divide(b["f"], b["g"]), "f / g", lambda: pl.col("f") / pl.col("g")),
    ("-i", lambda b: pc.negate_checked(b["i"]), "-i", lambda: -pl.col("i")),
    ("cast(i as float64)", lambda b: pc.cast(b["i"], pa.float64()), "CAST(i AS DOUBLE)",
     lambda: pl.col("i").cast(pl.Float64)),
    ("cast(i as utf8)", lambda b: pc.cast(b["i"], pa.string()), "CAST(i AS VARCHAR)",
     lambda: pl.col("i").cast(pl.Utf8)),
    ("concat(s, s)", lambda b: pc.binary_join_element_wise(b["s"], b["s"], ""), "concat(s, s)",
     lambda: pl.concat_str([pl.col("s"), pl.col("s")])),
    ("substring(s, 2, 2)", lambda b: pc.utf8_slice_codeunits(b["s"], 1, 3), "substring(s, 2, 2)",
     lambda: pl.col("s").str.slice(1, 2)),
    ("s ilike 'a%'", lambda b: pc.starts_with(b["s"], "a", ignore_case=True), "s ILIKE 'a%'",
     lambda: pl.col("s").str.to_lowercase().str.starts_with("a")),
    ("length(s)", lambda b: pc.utf8_length(b["s"]), "length(s)", lambda: pl.col("s").str.len_chars()),
    ("case when f > 0.5 then i else j end", lambda b: pc.if_else(pc.greater(b["f"], 0.5), b["i"], b["j"]),
     "CASE WHEN f > 0.5 THEN i ELSE j END", lambda: pl.when(pl.col("f") > 0.5).then(pl.col("i")).otherwise(pl.col("j"))),
    ("cast(f as utf8)", lambda b: pc.cast(b["f"], pa.string()), "CAST(f AS VARCHAR)", lambda: pl.col("f").cast(pl.Utf8)),
]


def column_batch(rows):
    rng = np.random.default_rng(5)
    return pa.table({
        "i": pa.array(rng.integers(-1_000_000, 1_000_000, rows), pa.int64()),
        "j": pa.array(rng.integers(1, 1000, rows), pa.int64()),
        "f": pa.array(rng.random(rows), pa.float64()),
        "g": pa.array(rng.random(rows) + 0.5, pa.float64()),
        "s": pa.array(WORDS[rng.integers(0, len(WORDS), rows)], pa.string()),
    }).combine_chunks().to_batches()[0]


def column_work():
    root = Field("row", "struct<i: int64, j: int64, f: float64, g: float64, s: utf8>")
    for rows in (1_000_000, 10_000_000):
        b = column_batch(rows)
        con = duckdb.connect()
        con.execute("SET threads TO 2")
        con.register("t", pa.Table.from_batches([b]))
        frame = pl.from_arrow(pa.Table.from_batches([b]))
        pairs = 7 if rows == 1_000_000 else 5
        for text, arrow_of, sql, polars_expr in COLUMN_WORK:
            bound = Term(text).bind(root)
            ours = lambda: bound.evaluate_arrow_batch(b)
            duck = lambda: con.sql(f"SELECT {sql} AS v FROM t").to_arrow_table()
            polars = lambda: frame.select(polars_expr())
            assert len(ours()) == rows == duck().num_rows == len(polars())
            figures = []
            if arrow_of is not None:
                r, _, peer = paired(ours, lambda: arrow_of(b), pairs)
                figures.append(f"vs pyarrow.compute {r:.2f} ({peer * 1e3:.2f} ms)")
            r_duck, mine, t_duck = paired(ours, duck, pairs)
            r_polars, _, t_polars = paired(ours, polars, pairs)
            figures.append(f"vs duckdb {r_duck:.2f} ({t_duck * 1e3:.2f} ms)")
            figures.append(f"vs polars {r_polars:.2f} ({t_polars * 1e3:.2f} ms)")
            print(f"{text}, {rows} rows: kestrum {mine * 1e3:.2f} ms, " + ", ".join(figures))


def unread_columns():
    """A selector over a table beside three text columns it does not read,
    against the same selector over the table without them: the unread
    columns should cost nothing."""
    rows = 10_000_000
    rng = np.random.default_rng(3)
    narrow = pa.table({"f": pa.array(rng.random(rows), pa.float64())})
    texts = {f"s{k}": pa.array(WORDS[rng.integers(0, len(WORDS), rows)], pa.string()) for k in range(3)}
    wide = pa.table({"f": narrow["f"], **texts})
    selector = Selector("f")
    assert selector.apply_arrow_table(wide).equals(selector.apply_arrow_table(narrow))
    ratio, ours, bare = paired(lambda: selector.apply_arrow_table(wide), lambda: selector.apply_arrow_table(narrow), 31)
    print(f"Selector('f').apply_arrow_table, {rows} rows beside three unread text columns: ratio {ratio:.2f} "
          f"against the table without them ({ours * 1e3:.2f} ms, {bare * 1e3:.2f} ms)")


def chunked_beside_text():
    """`f * 2.5 - i` over a table of 131,072-row chunks beside a text column
    the term does not read, against duckdb and polars over the same table."""
    selector = Selector("f * 2.5 - i as v")
    for rows in (1_000_000, 10_000_000):
        rng = np.random.default_rng(9)
        t = pa.table({
            "i": pa.array(rng.integers(-1_000_000, 1_000_000, rows), pa.int64()),
            "f": pa.array(rng.random(rows), pa.float64()),
            "s": pa.array(WORDS[rng.integers(0, len(WORDS), rows)], pa.string()),
        })
        t = pa.Table.from_batches(t.to_batches(max_chunksize=131_072))
        con = duckdb.connect()
        con.execute("SET threads TO 2")
        con.register("t", t)
        frame = pl.from_arrow(t, rechunk=False)
        ours = lambda: selector.apply_arrow_table(t)
        duck = lambda: con.sql("SELECT f * 2.5 - i AS v FROM t").to_arrow_table()
        polars = lambda: frame.select(pl.col("f") * 2.5 - pl.col("i"))
        assert ours().num_rows == rows == duck().num_rows == len(polars())
        pairs = 7 if rows == 1_000_000 else 5
        r_duck, mine, t_duck = paired(ours, duck, pairs)
        r_polars, _, t_polars = paired(ours, polars, pairs)
        print(f"f * 2.5 - i over {rows} rows in 131,072-row chunks beside an unread text column: kestrum "
              f"{mine * 1e3:.2f} ms, vs duckdb {r_duck:.2f} ({t_duck * 1e3:.2f} ms), "
              f"vs polars {r_polars:.2f} ({t_polars * 1e3:.2f} ms)")


CASE_RUN = """
import os, resource, sys, time
os.environ.setdefault("POLARS_MAX_THREADS", "2")
sys.path.insert(0, sys.argv[3])
import duckdb, numpy as np, pyarrow as pa
from kestrum._native import Selector
from paired import paired
pa.set_cpu_count(2)
branches, side = int(sys.argv[1]), sys.argv[2]
rows = 1_000_000
t = pa.table({"x": pa.array(np.random.default_rng(1).integers(0, branches, rows), pa.int64())})
text = "case " + " ".join(f"when x = {b} then {b * 3}" for b in range(branches)) + " else -1 end"
selector = Selector(text + " as v")
con = duckdb.connect()
con.execute("SET threads TO 2")
con.execute("SET enable_progress_bar = false")
con.register("t", t)
ours = lambda: selector.apply_arrow_table(t)
duck = lambda: con.sql(f"SELECT {text} AS v FROM t").to_arrow_table()
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = peak()
if side == "ours":
    assert ours()["v"].equals(duck()["v"].cast(pa.int64()))
    print((peak() - base) / 1024)
elif side == "duckdb":
    duck()
    print((peak() - base) / 1024)
else:
    ratio, a, b = paired(ours, duck, 3)
    print(ratio, a, b)
"""


def growth():
    """`f * 2.5 - i` and `-i` at 100,000, 1 and 10 million rows: what each
    10x of the rows costs."""
    root = Field("row", "struct<i: int64, j: int64, f: float64, g: float64, s: utf8>")
    for text in ("f * 2.5 - i", "-i"):
        bound = Term(text).bind(root)
        times = []
        for rows in (100_000, 1_000_000, 10_000_000):
            b = column_batch(rows)
            times.append(paired(lambda: bound.evaluate_arrow_batch(b), lambda: None, 9 if rows < 10_000_000 else 5)[1])
        print(f"{text}: {times[0] * 1e3:.2f} / {times[1] * 1e3:.2f} / {times[2] * 1e3:.2f} ms at 100k / 1M / 10M rows, "
              f"10x rows cost {times[1] / times[0]:.1f}x then {times[2] / times[1]:.1f}x")


def case_branches():
    """`case` of N `when x = k then ...` branches over 1 million rows against
    duckdb's CASE of the same text: the time ratio, and each side's peak
    resident memory in a fresh process (flat in N when the branches are
    folded one at a time)."""
    here = os.path.dirname(os.path.abspath(__file__))
    def run(n, side):
        return subprocess.run([sys.executable, "-c", CASE_RUN, str(n), side, here], capture_output=True, text=True,
                              check=True).stdout.splitlines()[-1].split()
    for n in (20, 200, 2000):
        ratio, ours, duck = map(float, run(n, "time"))
        mine, theirs = float(run(n, "ours")[0]), float(run(n, "duckdb")[0])
        print(f"case of {n} branches over 1000000 rows: ratio {ratio:.2f} (kestrum {ours * 1e3:.0f} ms, duckdb "
              f"{duck * 1e3:.0f} ms); peak RSS above the loaded table: kestrum {mine:.0f} MB, duckdb {theirs:.0f} MB")


SECTIONS = {
    "case": lambda: case_branches(),
    "unread": lambda: unread_columns(),
    "growth": lambda: growth(),
    "chunked": lambda: chunked_beside_text(),
    "kernels": lambda: kernels(),
    "columns": lambda: column_work(),
    "parse": lambda: parse_and_bind(),
}


def main():
    # Every section, or the ones named on the command line.
    for name in sys.argv[1:] or SECTIONS:
        SECTIONS[name]()


if __name__ == "__main__":
    main()
