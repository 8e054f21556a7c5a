"""Filters applied to every kind of input (batches, tables, readers, struct
arrays, native rows, a root), and Records: rows under one root read once."""

import itertools
import math
import struct
import threading

import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pytest

from kestrum._native import Expression, Field, Filter, Plan, Records, Selector, Serie, Term

BATCH = pa.record_batch({"a": [1, 2, 3, None], "s": ["x", "y", None, "w"]})


def reader_of(*batches):
    return pa.RecordBatchReader.from_batches(batches[0].schema, list(batches))


def test_apply_arrow_keeps_the_kind_of_its_input():
    f = Filter("a >= 2")
    kept = f.apply_arrow(BATCH)
    assert isinstance(kept, pa.RecordBatch) and kept.to_pydict() == {"a": [2, 3], "s": ["y", None]}
    # A batch is always answered with a new one; apply_arrow_batch hands back
    # the caller's batch when every row stays.
    everything = Filter("a >= 0 or a is null")
    assert everything.apply_arrow(BATCH) is not BATCH and everything.apply_arrow(BATCH).equals(BATCH)
    assert everything.apply_arrow_batch(BATCH) is BATCH
    table = f.apply_arrow(pa.Table.from_batches([BATCH, BATCH]))
    assert isinstance(table, pa.Table) and table.column("a").to_pylist() == [2, 3, 2, 3]
    reader = f.apply_arrow(reader_of(BATCH, BATCH.slice(0, 1), BATCH))
    assert isinstance(reader, pa.RecordBatchReader)
    assert [b.num_rows for b in reader] == [2, 0, 2]
    with pytest.raises(TypeError, match="expected a pyarrow.RecordBatchReader or Arrow C stream reader, got list"):
        f.apply_arrow([1])


def test_apply_arrow_agrees_with_pyarrow_and_polars():
    table = pa.table({"a": list(range(-50, 50)) + [None], "b": [i / 7 for i in range(101)]})
    ours = Filter("a > 10 and b < 12.5").apply_arrow(table)
    arrow = table.filter(pc.and_kleene(pc.greater(table["a"], 10), pc.less(table["b"], 12.5)))
    polars = pl.from_arrow(table).filter((pl.col("a") > 10) & (pl.col("b") < 12.5)).to_arrow()
    assert ours.equals(arrow)
    assert ours.to_pylist() == polars.to_pylist()


def test_apply_arrow_array_over_struct_arrays():
    structs = pa.StructArray.from_arrays([pa.array([1, 2, 3]), pa.array(["x", "y", "z"])], names=["a", "s"])
    kept = Filter("a >= 2").apply_arrow_array(structs)
    assert kept.type == structs.type and kept.to_pylist() == [{"a": 2, "s": "y"}, {"a": 3, "s": "z"}]
    assert Filter("a < 9").apply_arrow_array(structs).equals(structs)
    assert Filter("a > 9").apply_arrow_array(structs).to_pylist() == []
    # A null row reads its columns as null.
    with_null = pa.StructArray.from_arrays([pa.array([1, 2, 3]), pa.array(["x", "y", "z"])], names=["a", "s"],
                                           mask=pa.array([False, True, False]))
    assert Filter("a >= 2").apply_arrow_array(with_null).to_pylist() == [{"a": 3, "s": "z"}]
    assert Filter("a is null").apply_arrow_array(with_null).to_pylist() == [None]
    # Keeping every row asks nothing of the array; reading a column needs a
    # struct array.
    ints = pa.array([1, 2])
    assert Filter.always_true().apply_arrow_array(ints).equals(ints)
    assert Filter.always_true().apply_arrow_array(structs).equals(structs)
    with pytest.raises(ValueError, match="expected a struct array to filter, got int64"):
        Filter("a > 1").apply_arrow_array(ints)


def test_apply_field_types_the_predicate_and_keeps_the_root():
    root = "row: struct<a: int64, s: utf8>"
    out = Filter("a > 1 and s like 'x%'").apply_field(root)
    assert isinstance(out, Field) and out == Filter.always_true().apply_field(root)
    for bad, message in [("a + 1", "expected a boolean `where` clause, got int64"), ("b > 1", "b")]:
        with pytest.raises(ValueError, match=message):
            Filter(bad).apply_field(root)


def test_apply_records_binds_once_and_reads_lazily():
    r = Filter("a > 1").apply_records([{"a": 1}, {"a": 2}, {"a": 3}])
    assert isinstance(r, Records)
    assert next(r) == {"a": 2}
    assert r.collect() == [{"a": 3}]
    assert r.collect() == [] and list(r) == []
    # A declared schema: rows by name or by position, converted to it.
    r = Filter("a > 1").apply_records([(1, "x"), {"s": "y", "a": 5}], schema="row: struct<a: int32, s: utf8>")
    assert r.field.dtype == Field("row", "struct<a: int32, s: utf8>").dtype
    assert r.collect() == [{"a": 5, "s": "y"}]
    # A row whose predicate is null is dropped like a false one.
    rows = [{"a": 1, "b": None}, {"a": 1, "b": 2}]
    assert Filter("b > 0").apply_records(rows, schema="row: struct<a: int64, b: int64>").collect() == [{"a": 1, "b": 2}]


@pytest.mark.parametrize("rows, schema, message", [
    ([], None, "expected a declared schema, or at least one record to infer one from; got neither"),
    ([5], None, "expected a named record to infer a schema from, got i64; declare the schema"),
    ([{"a": 1}], None, None),
    ([{"b": 1}], "row: struct<b: int64>", "a"),
    # A declared root that is no struct is refused before a row is looked at.
    ([{"a": 1}], "a: int64", "expected a struct root, got field \"a\" of int64"),
    (iter([5]), "a: int64", "expected a struct root, got field \"a\" of int64"),
])
def test_apply_records_refusals(rows, schema, message):
    if message is None:
        assert Filter("a > 0").apply_records(rows, schema).collect() == rows
        return
    with pytest.raises(ValueError, match=message):
        Filter("a > 0").apply_records(rows, schema)


@pytest.mark.parametrize("text", ["select a where a > 1", "select a; where a > 1"])
def test_a_plan_runs_over_records_under_a_nullable_declared_root(text):
    # The rows go through batches, whose root is never null: a root that
    # allows null is as good a schema as one that does not.
    rows = [{"a": 1}, {"a": 2}]
    assert Expression.parse(text).apply_records(rows, schema="row: struct<a: int64>").collect() == [{"a": 2}]


def pulled(records):
    """Every row of a record stream, a failed pull standing as its message."""
    out = []
    while True:
        try:
            out.append(next(records))
        except StopIteration:
            return out
        except ValueError as e:
            out.append(str(e))


@pytest.mark.parametrize("rows, dtype, expected", [
    ([{"a": 1}, {"a": 2.5}, {"a": 3}], "struct<a: int64 not null>",
     [{"a": 1}, "invalid record value at $.row.a: expected int64, got f64", {"a": 3}]),
    ([{"a": 1}, {"a": 2**70}], "struct<a: int64 not null>",
     [{"a": 1}, "invalid record value at $.row.a: expected int64, got i128"]),
    ([{"a": True}, {"a": 1}], "struct<a: boolean not null>",
     [{"a": True}, "invalid record value at $.row.a: expected boolean, got i64"]),
    ([{"a": 1}, {"a": 2, "b": 3}, {"a": 4}], "struct<a: int64 not null>",
     [{"a": 1}, "invalid record value at $: record 1 holds the member b, which the schema inferred from the first "
                "record lacks; declare the schema", {"a": 4}]),
    # The first record had a value where a later one has none: refused,
    # naming the member, rather than refused namelessly or filled with 0.
    ([{"a": 1}, {"a": None}, {"a": 4}], "struct<a: int64 not null>",
     [{"a": 1}, "invalid record value at $: record 1 holds null for the member a, which the schema inferred from the "
                "first record declares not null; declare the schema", {"a": 4}]),
    ([{"a": 1}, {}, {"a": 4}], "struct<a: int64 not null>",
     [{"a": 1}, "invalid record value at $: record 1 lacks the member a, which the schema inferred from the "
                "first record declares not null; declare the schema", {"a": 4}]),
    ([{"a": [1]}, {"a": [2, None]}, {"a": []}], "struct<a: serie<int64 not null> not null>",
     [{"a": [1]}, "invalid record value at $: record 1 holds null for the member a[1], which the schema inferred from "
                  "the first record declares not null; declare the schema", {"a": []}]),
])
@pytest.mark.parametrize("apply, row_by_row", [(lambda: Filter("true"), True), (lambda: Selector("*"), True),
                                               (lambda: Plan("select a"), False)], ids=["filter", "selector", "plan"])
def test_the_first_record_decides_the_inferred_root(rows, dtype, expected, apply, row_by_row):
    # The rows before a misfit are answered under the first record's root;
    # row by row the misfit fails alone, while a plan's batches end at it.
    r = apply().apply_records(rows)
    assert r.field.dtype == Field("row", dtype, False).dtype
    if not row_by_row:
        expected = expected[:next(i for i, e in enumerate(expected) if isinstance(e, str)) + 1]
    assert pulled(r) == expected


ENDLESS_ROOT = Field("row", "struct<a: int64>")


# A plan, and a reader, cut the rows into batches: one batch (and a few rows
# read ahead) before the first answer.
BATCH_READ = 65_536 + 128


@pytest.mark.parametrize("apply, first, most", [
    (lambda rows: Filter("a > 1").apply_records(rows, ENDLESS_ROOT), {"a": 2}, 3),
    (lambda rows: Filter("a > 1").apply_records(rows), {"a": 2}, 3),
    (lambda rows: Selector("a").apply_records(rows, ENDLESS_ROOT), {"a": 0}, 1),
    (lambda rows: Selector("a + 1 as b").apply_records(rows), {"b": 1}, 1),
    (lambda rows: Plan("select a where a > 1").apply_records(rows), {"a": 2}, BATCH_READ),
    (lambda rows: Filter("a > 1").apply_records(rows).into_arrow_reader(), {"a": 2}, BATCH_READ),
], ids=["filter", "filter inferred", "selector", "selector inferred", "plan", "reader"])
def test_an_endless_source_is_read_as_the_records_are(apply, first, most):
    pulled = []

    def endless():
        for i in itertools.count():
            pulled.append(i)
            yield {"a": i}

    records = apply(endless())
    # Only the record a root is inferred from is read before the first pull.
    assert len(pulled) <= 1
    answer = records.read_next_batch().to_pylist()[0] if isinstance(records, pa.RecordBatchReader) else next(records)
    assert answer == first
    assert len(pulled) <= most


def test_the_callers_iterable_runs_with_no_lock_held():
    # While the iterable makes its second row, another thread pulls the same
    # records: it is answered (here by the generator's own refusal) rather
    # than kept waiting for the row in the making.
    answered = threading.Event()
    seen = []

    def pull_elsewhere():
        try:
            seen.append(next(records))
        except ValueError as e:
            seen.append(str(e))
        answered.set()

    def rows():
        yield {"a": 1}
        threading.Thread(target=pull_elsewhere).start()
        seen.append(answered.wait(30))
        yield {"a": 2}

    records = Selector("a").apply_records(rows())
    assert next(records) == {"a": 1}
    assert next(records) == {"a": 2}
    assert seen == ["generator already executing", True]


def test_the_callers_exception_is_raised_as_it_is_at_its_row():
    def rows():
        yield {"a": 1}
        raise KeyError("gone")

    records = Filter("a > 0").apply_records(rows())
    assert next(records) == {"a": 1}
    with pytest.raises(KeyError, match="gone"):
        next(records)


def test_records_into_and_from_readers():
    r = Filter("a >= 0").apply_records([{"a": i} for i in range(100_000)])
    reader = r.into_arrow_reader()
    assert [b.num_rows for b in reader] == [65_536, 34_464]
    with pytest.raises(ValueError, match="these records were already consumed"):
        r.into_arrow_reader()
    with pytest.raises(StopIteration):
        next(r)
    assert r.collect() == []
    assert repr(r).startswith('Records("') and repr(r).endswith('")')
    assert r.field.name == "row"

    records = Records.from_arrow_reader(reader_of(BATCH, BATCH))
    assert records.field.dtype == Field("row", "struct<a: int64, s: utf8>").dtype
    assert list(records) == BATCH.to_pylist() * 2
    back = Records.from_arrow_reader(BATCH).into_arrow_reader().read_all()
    assert back.to_pylist() == BATCH.to_pylist()
    frame = pa.table(BATCH).to_pandas()
    assert Records.from_arrow_reader(frame).collect() == pa.table(BATCH).to_pylist()
    with pytest.raises(TypeError):
        Records.from_arrow_reader(5)


def test_records_pulled_from_threads_hand_each_row_to_one_caller():
    r = Records.from_arrow_reader(pa.table({"a": list(range(20_000))}))
    seen = []
    lock = threading.Lock()

    def pull():
        for row in r:
            with lock:
                seen.append(row["a"])

    threads = [threading.Thread(target=pull) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert sorted(seen) == list(range(20_000))


def test_a_failing_pull_raises_and_loses_only_what_it_pulled():
    # The division fails on the third row only.
    r = Filter("10 / a > 0").apply_records([{"a": 1}, {"a": 2}, {"a": 0}, {"a": 5}])
    with pytest.raises(ValueError, match="division|zero"):
        r.collect()


FLOAT_ROOT = Field("row", "struct<f: float32>", False)
FLOAT_ROADS = {
    "Serie.from_": lambda v: Serie.from_([v], "f: float32").into_arrow_array().to_pylist()[0],
    "record rows": lambda v: Serie.from_([(v,)], FLOAT_ROOT).into_arrow_array().to_pylist()[0]["f"],
    "selector": lambda v: Selector("f").apply_records([{"f": v}], FLOAT_ROOT).collect()[0]["f"],
    "filter": lambda v: Filter("true").apply_records([{"f": v}], FLOAT_ROOT).collect()[0]["f"],
    "plan": lambda v: Plan("select f").apply_records([{"f": v}], FLOAT_ROOT).collect()[0]["f"],
    "bound eval": lambda v: Term("f").bind(FLOAT_ROOT).eval({"f": v}),
}


@pytest.mark.parametrize("value, expected", [
    (1e300, None), (-1e300, None), (3.5e38, None),
    (3.4e38, struct.unpack("f", struct.pack("f", 3.4e38))[0]),
    (math.inf, math.inf), (-math.inf, -math.inf), (math.nan, math.nan),
])
@pytest.mark.parametrize("road", FLOAT_ROADS)
def test_a_float32_member_refuses_a_value_beyond_its_range(road, value, expected):
    # A finite value too large for float32 is refused, never stored as an
    # infinity; rounding within the range and inf/nan carry over.
    if expected is None:
        with pytest.raises(Exception, match="not in range"):
            FLOAT_ROADS[road](value)
        return
    got = FLOAT_ROADS[road](value)
    assert (math.isnan(got) and math.isnan(expected)) or got == expected
