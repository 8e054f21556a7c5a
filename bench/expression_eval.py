"""The batch tier of bound terms against the `pyarrow.compute` kernels of the
same work: `Bound.evaluate_arrow_batch` of `a * 2 + c` (checked arithmetic)
and of `lower(s)`, `x in (10,000 literals)` against `pc.is_in`, and the
parse and bind of a predicate of 1,000 and 10,000 conditions against duckdb
building (parsing and binding) the same `SELECT ... WHERE` over a table of
the same columns. Timed pair by pair in alternation and reported as the
median of the per-pair ratios (kestrum / peer; below 1 means kestrum is
faster); 10x the input is checked to cost about 10x.

  PYTHONPATH=build/pkg .venv/bin/python bench/expression_eval.py"""
import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from kestrum._native import Field, Filter, Term
from paired import paired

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


def main():
    kernels()
    parse_and_bind()


if __name__ == "__main__":
    main()
