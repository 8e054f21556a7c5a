"""Bounds and statistics certainty: the judgement table, generated containers
whose "never" and "always" are checked row by row, and row-group pruning of
Parquet reads (a file pyarrow wrote, NaN among a float column's values)."""

import logging
import math
import random

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import kestrum._native as native
from kestrum._native import Bounds, Field, Filter, Plan, Scalar

duckdb = pytest.importorskip("duckdb")

ROOT = Field("row", "struct<x: int64, f: float64, s: utf8>", False)


def test_bounds_values():
    assert repr(Bounds()) == "Bounds { columns: [], rows: None }"
    assert Bounds().column("a") is None
    minimum, maximum, nulls = Bounds().with_column("a", 1, 5, 0).column("A")
    assert isinstance(minimum, Scalar) and (minimum.as_py(), maximum.as_py(), nulls) == (1, 5, 0)
    b = Bounds().with_column("a", 1).with_column("a", 2)
    assert b.column("a")[0].as_py() == 1
    assert Bounds().with_column("a").column("a") == (None, None, None)
    assert "rows: Some(10)" in repr(Bounds(10))
    schema = Field("row", "struct<year: int32, zone: utf8>", False)
    p = Bounds.from_partitions(schema, [("YEAR", "2024"), ("nope", "x"), ("year", "abc")])
    assert [v.as_py() if v is not None else None for v in p.column("year")[:2]] == [2024, 2024]
    assert p.column("year")[2] == 0
    assert p.column("zone") is None
    with pytest.raises(TypeError):
        Bounds.from_partitions(schema, {"year": "2024"})


CASES = [
    ("x > 10", dict(x=(0, 10, 0)), 5, False),
    ("x >= 10", dict(x=(0, 10, 0)), 5, None),
    ("x < 0", dict(x=(0, 10, 0)), 5, False),
    ("x <= 10", dict(x=(0, 10, 0)), 5, True),
    ("x <= 10", dict(x=(0, 10, 1)), 5, None),
    ("10 < x", dict(x=(0, 10, 0)), 5, False),
    ("x = 5", dict(x=(5, 5, 0)), 5, True),
    ("x = 5", dict(x=(5, 5, None)), 5, None),
    ("x <> 5", dict(x=(5, 5, 0)), 5, False),
    ("x > 1", dict(x=(None, None, 5)), 5, False),
    ("x is null", dict(x=(None, None, 5)), 5, True),
    ("x is not null", dict(x=(1, 2, 0)), 5, True),
    ("x is distinct from 5", dict(x=(5, 5, 0)), 5, False),
    ("x is distinct from 5", dict(x=(5, 5, 1)), 5, None),
    ("x in (1, 2)", dict(x=(5, 9, 0)), 5, False),
    ("x in (1, x)", dict(x=(5, 9, 0)), 5, None),
    ("x between 20 and 30", dict(x=(0, 10, 0)), 5, False),
    ("x between 0 and 30", dict(x=(0, 10, 0)), 5, True),
    ("s like 'ab%'", dict(s=("a", "aa", 0)), 5, False),
    ("s like '%ab'", dict(s=("a", "aa", 0)), 5, None),
    ("s ilike 'ab%'", dict(s=("a", "aa", 0)), 5, None),
    ("starts_with(s, 'ab')", dict(s=("a", "aa", 0)), 5, False),
    ("x > 10 and s = 'q'", dict(x=(0, 10, 0)), 5, False),
    ("x > 10 or x < 20", dict(x=(0, 10, 0)), 5, True),
    ("not (x < 20)", dict(x=(0, 10, 0)), 5, False),
    ("not (s like 'ab%')", dict(s=("a", "aa", 0)), 5, None),
    ("true", {}, 0, False),
    ("x > 1", {}, 5, None),
    # Float statistics leave NaN out: a NaN row satisfies f > 10, and fails f < 11.
    ("f > 10", dict(f=(0.0, 10.0, 0)), 5, None),
    ("f < 11", dict(f=(0.0, 10.0, 0)), 5, None),
    ("f < 0", dict(f=(0.0, 10.0, 0)), 5, False),
    ("f = 20.0", dict(f=(0.0, 10.0, 0)), 5, False),
]


@pytest.mark.parametrize("text, columns, rows, expected", CASES)
def test_certainty_table(text, columns, rows, expected):
    bounds = Bounds(rows)
    for name, (lo, hi, nulls) in columns.items():
        bounds = bounds.with_column(name.upper(), lo, hi, nulls)
    bound = Filter(text).bind(ROOT)
    assert bound.statistics_certainty(bounds) is expected
    assert bound.statistics_prune(bounds) is (expected is not False)


def container_bounds(table):
    """The bounds a Parquet writer records: NaN left out of min and max."""
    bounds = Bounds(table.num_rows)
    for name in table.column_names:
        values = table.column(name).to_pylist()
        present = [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]
        bounds = bounds.with_column(name, min(present) if present else None, max(present) if present else None,
                                    sum(v is None for v in values))
    return bounds


def test_generated_containers_agree_with_the_row_tier():
    rng = random.Random(11)
    predicates = ["x > {i}", "x <= {i}", "x = {i}", "x <> {i}", "x between {i} and {j}", "x in ({i}, {j})",
                  "f > {i}", "f < {i}", "f >= {i}.5", "f = {i}", "f <> {i}", "x is null", "f is not null",
                  "s like '{c}%'", "s >= '{c}'", "x > {i} and f < {j}", "x < {i} or s = '{c}'", "not (x > {i})"]
    checked = {True: 0, False: 0}
    for _ in range(300):
        n = rng.randint(1, 6)
        t = pa.table({
            "x": pa.array([rng.choice([None, *range(-3, 4)]) for _ in range(n)], pa.int64()),
            "f": pa.array([rng.choice([None, float("nan"), -1.0, 0.0, 2.5, 3.0]) for _ in range(n)], pa.float64()),
            "s": pa.array([rng.choice([None, "a", "ab", "b", "ba"]) for _ in range(n)]),
        })
        bounds = container_bounds(t)
        for pattern in predicates:
            text = pattern.format(i=rng.randint(-4, 4), j=rng.randint(-4, 4), c=rng.choice("ab"))
            answer = Filter(text).bind(ROOT).statistics_certainty(bounds)
            if answer is None:
                continue
            kept = Filter(text).apply_arrow_table(t).num_rows
            assert kept == (n if answer else 0), (text, t.to_pylist(), repr(bounds))
            checked[answer] += 1
    assert checked[True] > 50 and checked[False] > 50


@pytest.fixture
def read_log():
    messages = []

    class Keep(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    logger = logging.getLogger("kestrum.parquet.read")
    handler = Keep()
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    native.refresh_logging()
    yield messages
    logger.removeHandler(handler)
    logger.setLevel(old)
    native.refresh_logging()


def test_row_group_pruning(tmp_path, read_log):
    n = 16_000
    t = pa.table({
        "id": pa.array(range(n), pa.int64()),
        "f": pa.array([float("nan") if i % 997 == 0 else float(i) for i in range(n)], pa.float64()),
    })
    path = tmp_path / "g.parquet"
    pq.write_table(t, path, row_group_size=1000)
    assert pq.ParquetFile(path).metadata.num_row_groups == 16
    cases = [
        ("id >= 3500 and id < 4200", "[3, 4]"),
        ("f < 500", "[0]"),
        # NaN rows satisfy f > 14500: no group is skipped on it.
        ("f > 14500", "16 of 16"),
        ("id = 20000", "0 of 16"),
    ]
    for where, kept in cases:
        read_log.clear()
        got = Plan(f"select id, f from '{path.as_uri()}' where {where} order by id").execute().read_all()
        expected = duckdb.sql(f"select id, f from t where {where} order by id").arrow().read_all()
        assert got.num_rows == expected.num_rows and got.column("id").equals(expected.column("id")), where
        assert any(kept in m for m in read_log), (where, read_log)
    # duckdb's own read of the file agrees wherever no NaN row is at stake.
    got = Plan(f"select id from '{path.as_uri()}' where id >= 3500 and id < 4200 order by id").execute().read_all()
    peer = duckdb.sql(f"select id from read_parquet('{path}') where id >= 3500 and id < 4200 order by id").arrow()
    assert got.to_pylist() == peer.read_all().to_pylist()
