"""Selectors, plans and expressions over native rows: `apply_records` binds
once against the declared schema or the first record's, publishes rows lazily
as the `Records` is read, and answers what duckdb answers over the same rows."""

import pyarrow as pa
import pytest

from kestrum._native import Expression, Field, Plan, Records, Selector

duckdb = pytest.importorskip("duckdb")

ROWS = [{"id": i, "x": x, "s": s} for i, (x, s) in enumerate(
    [(5, "a"), (None, "b"), (12, None), (3, "c"), (40, "d"), (None, "e"), (7, "f")])]
SCHEMA = Field("row", "struct<id: int64 not null, x: int64, s: utf8>", False)


def duck(sql, rows=ROWS):
    t = pa.Table.from_pylist(rows, pa.schema([("id", pa.int64()), ("x", pa.int64()), ("s", pa.utf8())]))
    return duckdb.sql(sql).arrow().read_all().to_pylist()


@pytest.mark.parametrize("make, sql", [
    (lambda: Selector("id, x * 2 as y"), "select id, x * 2 as y from t"),
    (lambda: Selector("* exclude (x)"), "select * exclude (x) from t"),
    (lambda: Plan("select id, s where x > 4 order by x desc"), "select id, s from t where x > 4 order by x desc"),
    (lambda: Plan("where x is null or x < 6 order by id limit 2 offset 1"),
     "select * from t where x is null or x < 6 order by id limit 2 offset 1"),
    (lambda: Expression.parse("where x > 4; select id as k"), "select id as k from t where x > 4"),
    (lambda: Expression.parse("select s, id"), "select s, id from t"),
    (lambda: Expression.parse("where s like '%'"), "select * from t where s like '%'"),
], ids=range(7))
def test_apply_records_matches_duckdb(make, sql):
    got = make().apply_records(ROWS, SCHEMA)
    assert isinstance(got, Records)
    assert got.collect() == duck(sql)
    # Without a schema the first record declares the root.
    full = [r for r in ROWS if r["x"] is not None and r["s"] is not None]
    assert make().apply_records(full).collect() == duck(sql, full)


def test_records_are_published_as_they_are_pulled():
    # A failing row surfaces on its pull, not when the rows are handed over,
    # and the rows before it are read first.
    rows = [{"a": 1}, {"a": 0}, {"a": 2}]
    for value in (Selector("10 / a as q"), Expression.parse("select 10 / a as q")):
        got = value.apply_records(rows)
        assert next(got) == {"q": 10}
        with pytest.raises(ValueError):
            next(got)
    r = Plan().apply_records([{"a": 1}, {"a": 2}])
    assert next(r) == {"a": 1} and r.collect() == [{"a": 2}] and r.collect() == []
    reader = Plan("select a + 1 as b").apply_records(rows[:1] * 3).into_arrow_reader()
    assert reader.read_all().to_pylist() == [{"b": 2}] * 3


def test_apply_records_schema_and_binding():
    for value in (Selector("a"), Plan("select a"), Expression.parse("where a > 1; select a")):
        with pytest.raises(ValueError, match="expected a declared schema, or at least one record to infer one from; "
                                             "got neither"):
            value.apply_records([])
        empty = value.apply_records([], Field("row", "struct<a: int64>", False))
        assert empty.collect() == []
        assert empty.field.dtype == Field("row", "struct<a: int64>", False).dtype
    # A column the schema lacks fails when the selector is bound, before any row.
    with pytest.raises(ValueError, match="nope"):
        Selector("nope").apply_records(ROWS, SCHEMA)
    with pytest.raises(ValueError, match="nope"):
        Plan("select nope").apply_records(ROWS, SCHEMA)
    with pytest.raises(ValueError, match="expected a named record to infer a schema from, got"):
        Selector("a").apply_records([1, 2])
    # The published root is the selector's output root.
    out = Selector("id, x * 2 as y").apply_records(ROWS, SCHEMA)
    assert out.into_arrow_reader().schema.names == ["id", "y"]
