"""Number nodes over Arrow batches answer what the row evaluator answers:
arithmetic over every pair of integer and float column types, unary minus
and casts, with nulls, the extremes of each type, NaN, the infinities and
-0.0. A batch whose rows all evaluate answers their values; a batch with a
failing row raises the error of the first one."""

import math
import re

import numpy as np
import pyarrow as pa
import pytest

from kestrum._native import Field, Selector, Term

TYPES = {
    "int8": pa.int8(), "int16": pa.int16(), "int32": pa.int32(), "int64": pa.int64(),
    "uint8": pa.uint8(), "uint16": pa.uint16(), "uint32": pa.uint32(), "uint64": pa.uint64(),
    "float32": pa.float32(), "float64": pa.float64(),
}
NAMES = {t: n for n, t in TYPES.items()}


def values_of(name):
    if name.startswith("float"):
        big = 3.4028234663852886e38 if name == "float32" else 1.7976931348623157e308
        return [math.nan, -0.0, 0.0, math.inf, -math.inf, 1.5, -2.25, big, None]
    bits = int(name.removeprefix("uint").removeprefix("int"))
    if name.startswith("u"):
        return [0, 1, 7, 2**bits - 1, 2**(bits - 1), None]
    return [-(2**(bits - 1)), 2**(bits - 1) - 1, 0, 1, -1, 7, None]


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b and type(a) is type(b)


def outcome(call):
    try:
        return "value", call()
    except (ValueError, OverflowError, ZeroDivisionError, ArithmeticError) as e:
        # A row handed in carries its integers as i64 and its floats as f64,
        # whatever the column's width: the refused value's kind is left out.
        return "error", re.sub(r", got [iuf]\d+$", ", got a number", str(e))


def check(text, columns, single=True):
    """The batch tier over the rows that evaluate, and over all rows."""
    batch = pa.record_batch(columns)
    root = Field("row", "struct<" + ", ".join(f"{n}: {NAMES[batch.schema.field(n).type]}" for n in batch.schema.names) + ">")
    try:
        bound = Term(text).bind(root)
    except ValueError:
        return
    rows = [outcome(lambda row=row: bound.eval(row)) for row in batch.to_pylist()]
    failing = [r for r in rows if r[0] == "error"]
    kept = [i for i, r in enumerate(rows) if r[0] == "value"]
    if kept:
        subset = batch.take(pa.array(kept))
        kind, answer = outcome(lambda: bound.evaluate_arrow_batch(subset).to_pylist())
        assert kind == "value", (text, answer)
        for i, got in zip(kept, answer):
            assert same(got, rows[i][1]), (text, subset.slice(kept.index(i), 1).to_pylist(), got, rows[i][1])
    if failing:
        # One node fails at the first failing row; a deeper term at the first
        # failing row of the node that fails first, its operands running over
        # the whole batch before it.
        got = outcome(lambda: bound.evaluate_arrow_batch(batch))
        assert got == failing[0] if single else got in failing, (text, got, failing[0])


def pairs_of(left, right):
    lv, rv = values_of(left), values_of(right)
    return {"a": pa.array([x for x in lv for _ in rv], TYPES[left]),
            "b": pa.array([y for _ in lv for y in rv], TYPES[right])}


@pytest.mark.parametrize("left", TYPES)
@pytest.mark.parametrize("right", TYPES)
def test_arithmetic_agrees_between_the_tiers(left, right):
    columns = pairs_of(left, right)
    for op in "+-*/%":
        check(f"a {op} b", columns)
    for text in ("2 - a", "a / 2.5", "a % 3"):
        check(text, columns)
    check("a * 2 - b", columns, single=False)


@pytest.mark.parametrize("source", TYPES)
def test_unary_minus_and_casts_agree_between_the_tiers(source):
    columns = {"a": pa.array(values_of(source), TYPES[source])}
    check("-a", columns)
    check("-(-a)", columns, single=False)
    for target in [*TYPES, "utf8", "boolean"]:
        if source == "float32" and target == "utf8":
            continue  # a row handed in carries the float widened, whose text is longer
        check(f"cast(a as {target})", columns)
        check(f"try_cast(a as {target})", columns)


@pytest.mark.parametrize("name, smallest", [("int8", -128), ("int16", -2**15), ("int32", -2**31), ("int64", -2**63)])
def test_negating_the_smallest_integer_overflows_in_both_tiers(name, smallest):
    bound = Term("-a").bind(Field("row", f"struct<a: {name}>"))
    short = name.replace("int", "i")
    with pytest.raises(ValueError, match=f"negation overflows {short}"):
        bound.eval({"a": smallest})
    with pytest.raises(ValueError, match=f"negation overflows {short}"):
        bound.evaluate_arrow_batch(pa.record_batch({"a": pa.array([1, smallest], TYPES[name])}))
    assert bound.eval({"a": smallest + 1}) == -(smallest + 1)


def test_sliced_columns_keep_their_rows_and_nulls():
    a = pa.array([None, 5, 6, None, 2**31 - 1, 3], pa.int32()).slice(1)
    b = pa.array([1.5, None, 2.0, 0.5, -0.0, None], pa.float64()).slice(1)
    bound = Term("a * b + a").bind(Field("row", "struct<a: int32, b: float64>"))
    assert bound.evaluate_arrow_batch(pa.record_batch({"a": a, "b": b})).to_pylist() == [None, 18.0, None, 2**31 - 1, None]
    assert Term("cast(a as utf8)").bind(Field("row", "struct<a: int32>")).evaluate_arrow_batch(
        pa.record_batch({"a": a})).to_pylist() == ["5", "6", None, "2147483647", "3"]


def test_booleans_cast_to_text_as_the_row_tier_writes_them():
    bound = Term("cast(b as utf8)").bind(Field("row", "struct<b: boolean>"))
    batch = pa.record_batch({"b": pa.array([True, None, False])})
    assert bound.evaluate_arrow_batch(batch).to_pylist() == [bound.eval(r) for r in batch.to_pylist()] == \
        ["true", None, "false"]


@pytest.mark.parametrize("width", ["float32", "float64"])
def test_floats_cast_to_text_as_duckdb_writes_them(width):
    duckdb = pytest.importorskip("duckdb")
    values = [math.nan, math.inf, -math.inf, 1.5, -0.25]
    t = pa.table({"a": pa.array(values, TYPES[width])})
    expected = [r[0] for r in duckdb.sql("select cast(a as varchar) from t").fetchall()]
    bound = Term("cast(a as utf8)").bind(Field("row", f"struct<a: {width}>"))
    assert bound.evaluate_arrow_batch(t.to_batches()[0]).to_pylist() == expected
    # The row tier from a constant of the width itself, not a widened row.
    for value, text in zip(["nan", "inf", "-inf", "1.5", "-0.25"], expected):
        constant = Term(f"cast({width} '{value}' as utf8)").bind(Field("row", "struct<x: int64>"))
        assert constant.eval({"x": 1}) == text


@pytest.mark.parametrize("value, text", [
    (1.0, "1.0"), (-0.0, "-0.0"), (100.0, "100.0"), (0.5, "0.5"),
    (1e16, "1e16"), (9999999999999998.0, "9999999999999998.0"),
    (1e-4, "0.0001"), (9e-5, "9e-5"), (1.5e-5, "1.5e-5"), (-2.5e300, "-2.5e300"),
])
def test_floats_cast_to_text_as_literals_write_them(value, text):
    # Both tiers write a float as the literal writer does: the shortest
    # digits, a digit after the point in plain notation, a bare exponent.
    bound = Term("cast(a as utf8)").bind(Field("row", "struct<a: float64>"))
    assert bound.evaluate_arrow_batch(pa.record_batch({"a": pa.array([value])})).to_pylist() == [text]
    assert bound.eval({"a": value}) == text
    assert Term(f"cast(float64 '{value!r}' as utf8)").bind(Field("row", "struct<x: int64>")).eval({"x": 1}) == text
    if 1e-4 <= abs(value) < 1e15 or value == 0:
        duckdb = pytest.importorskip("duckdb")
        assert duckdb.sql(f"select cast({value!r}::double as varchar)").fetchall()[0][0] == text


@pytest.mark.parametrize("width", ["float16", "float32"])
def test_a_narrow_float_column_reads_at_its_width_in_every_row_door(width):
    # The column's own values come to Python as 64-bit floats holding the
    # narrow value exactly (1e20 as 100000002004087734272); read at 64 bits
    # they would print that widening.
    t = pa.table({"a": pa.array(np.array([1e20, 0.1, -2.5] if width == "float32" else [0.1, 1000.3, -2.5], width))})
    values = t.column("a").to_pylist()
    schema = Field("row", f"struct<a: {width}>")
    bound = Term("cast(a as utf8)").bind(schema)
    expected = bound.evaluate_arrow_batch(t.to_batches()[0]).to_pylist()
    if width == "float32":
        # Written as every float is, widened to float64: the float32 nearest
        # 0.1 is 0.10000000149011612.
        assert expected[:2] == ["1.0000000200408773e20", "0.10000000149011612"]
    assert [bound.eval({"a": v}) for v in values] == [bound.eval([v]) for v in values] == expected
    rows = Selector("cast(a as utf8) as v").bind(schema)
    assert [rows.apply_row({"a": v})["v"] for v in values] == expected


def test_decimal_arithmetic_past_the_precision_is_refused_by_both_tiers():
    duckdb = pytest.importorskip("duckdb")
    t = pa.table({"d": pa.array([5, 10**38 - 1], pa.decimal128(38, 0))})
    with pytest.raises(duckdb.OutOfRangeException):
        duckdb.sql("select d + 1 from t").fetchall()
    bound = Term("d + 1").bind(Field("row", "struct<d: decimal128(38, 0)>"))
    assert bound.eval({"d": 5}) == 6
    message = "decimal value exceeds precision 38 or physical width 128"
    with pytest.raises(ValueError, match=message):
        bound.eval({"d": 10**38 - 1})
    with pytest.raises(ValueError, match=message):
        bound.evaluate_arrow_batch(t.to_batches()[0])
