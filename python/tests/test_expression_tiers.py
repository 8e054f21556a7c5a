"""The batch tier against the row tier: generated terms over generated
batches give the same values, or the same error, from
`Bound.evaluate_arrow_batch` and from `Bound.eval` row by row; the cases
the two tiers once answered apart are pinned beside them."""

import datetime
import math

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrum._native import Field, Filter, Selector, Term

ROOT = Field("row", "struct<i: int64, j: int64, f: float64, s: utf8, d: date32, b: boolean>")
TYPES = {"i": pa.int64(), "j": pa.int64(), "f": pa.float64(), "s": pa.string(), "d": pa.date32(), "b": pa.bool_()}

ints = st.one_of(st.integers(-5, 5), st.sampled_from([0, 1, -1, 2**63 - 1, -(2**63), 10, 100]))
floats = st.one_of(st.sampled_from([0.0, -0.0, 1.5, -2.5, math.inf, -math.inf, math.nan]), st.floats(-1e6, 1e6))
texts = st.one_of(st.sampled_from(["", "ab", "abc", "AbC", "Ä", "straße", "x%y", "a_b"]), st.text(max_size=4))
dates = st.dates(datetime.date(1, 1, 1), datetime.date(9999, 12, 31))
VALUES = {"i": ints, "j": ints, "f": floats, "s": texts, "d": dates, "b": st.booleans()}


@st.composite
def batches(draw):
    rows = draw(st.integers(1, 6))
    columns = {}
    for name, values in VALUES.items():
        columns[name] = pa.array(draw(st.lists(st.one_of(st.none(), values), min_size=rows, max_size=rows)),
                                 TYPES[name])
    return pa.record_batch(columns)


def column_of(kind):
    return st.sampled_from({"int": ["i", "j"], "float": ["f"], "text": ["s"], "date": ["d"], "bool": ["b"]}[kind])


def literal_of(kind):
    return {"int": ints.map(str), "float": st.sampled_from(["0.0", "1.5", "-2.5", "cast('nan' as float64)",
                                                           "cast('-0.0' as float64)", "float64 'inf'"]),
            "text": st.sampled_from(["''", "'ab'", "'Ä'", "'a%'", "'%b%'", "'_b'"]),
            "date": st.sampled_from(["date32 '2024-02-29'", "date32 '0001-01-01'"]),
            "bool": st.sampled_from(["true", "false", "null"])}[kind]


def leaf(kind):
    return st.one_of(column_of(kind), literal_of(kind))


def numeric(depth):
    if depth == 0:
        return leaf("int")
    sub = numeric(depth - 1)
    return st.one_of(
        leaf("int"),
        st.tuples(sub, st.sampled_from(["+", "-", "*", "/", "%"]), sub).map(lambda p: f"({p[0]} {p[1]} {p[2]})"),
        sub.map(lambda t: f"-({t})"),
        st.tuples(sub, sub).map(lambda p: f"coalesce({p[0]}, {p[1]})"),
        st.tuples(predicate(depth - 1), sub, sub).map(lambda p: f"case when {p[0]} then {p[1]} else {p[2]} end"),
        leaf("text").map(lambda t: f"length({t})"),
        leaf("date").map(lambda t: f"year({t})"),
    )


def floating(depth):
    if depth == 0:
        return leaf("float")
    sub = floating(depth - 1)
    return st.one_of(leaf("float"), st.tuples(sub, st.sampled_from(["+", "-", "*"]), sub).map(
        lambda p: f"({p[0]} {p[1]} {p[2]})"))


def textual(depth):
    if depth == 0:
        return leaf("text")
    sub = textual(depth - 1)
    return st.one_of(leaf("text"), sub.map(lambda t: f"lower({t})"), sub.map(lambda t: f"upper({t})"),
                     st.tuples(sub, sub).map(lambda p: f"coalesce({p[0]}, {p[1]})"))


def comparison(kind, operand):
    ops = st.sampled_from(["=", "<>", "<", "<=", ">", ">=", "is distinct from", "is not distinct from"])
    return st.one_of(
        st.tuples(operand, ops, operand).map(lambda p: f"{p[0]} {p[1]} {p[2]}"),
        st.tuples(operand, st.lists(literal_of(kind), min_size=1, max_size=4)).map(
            lambda p: f"{p[0]} in ({', '.join(p[1])})"),
        st.tuples(operand, operand, operand).map(lambda p: f"{p[0]} between {p[1]} and {p[2]}"),
        operand.map(lambda t: f"{t} is null"),
    )


def predicate(depth):
    base = st.one_of(
        comparison("int", numeric(max(depth - 1, 0))),
        comparison("float", floating(max(depth - 1, 0))),
        comparison("text", textual(max(depth - 1, 0))),
        comparison("date", leaf("date")),
        st.tuples(textual(0), st.sampled_from(["'a%'", "'%b'", "'%b%'", "'_b%'", "'ab'", "'%'"]),
                  st.booleans()).map(lambda p: f"{p[0]} {'ilike' if p[2] else 'like'} {p[1]}"),
        leaf("bool"),
    )
    if depth == 0:
        return base
    sub = predicate(depth - 1)
    return st.one_of(
        base,
        st.tuples(sub, sub).map(lambda p: f"({p[0]} and {p[1]})"),
        st.tuples(sub, sub).map(lambda p: f"({p[0]} or {p[1]})"),
        sub.map(lambda t: f"not ({t})"),
    )


terms = st.one_of(predicate(2), numeric(2), floating(2), textual(2))


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b and type(a) is type(b)


def row_answers(bound, batch):
    """The first failing row's error, or every row's value; and the errors any
    row raises on its own."""
    out, errors = [], []
    for row in batch.to_pylist():
        try:
            out.append(("value", bound.eval(row)))
        except (ValueError, OverflowError, ZeroDivisionError, ArithmeticError) as e:
            errors.append(str(e))
    if errors:
        return ("error", errors[0]), errors
    return ("values", out), errors


def batch_answers(bound, batch):
    try:
        return ("values", [("value", v) for v in bound.evaluate_arrow_batch(batch).to_pylist()])
    except (ValueError, OverflowError, ZeroDivisionError, ArithmeticError) as e:
        return ("error", str(e))


def has_junction(text):
    return " and " in text or " or " in text


def check_tiers(text, batch):
    """Both tiers answer the same values. The batch tier evaluates every
    operand of `and`/`or` over the whole batch, so under a junction it may
    fail where the row tier's early exit skips the failing operand; anywhere
    else its error is one some row raises."""
    try:
        bound = Term(text).bind(ROOT)
    except ValueError:
        return
    rows, errors = row_answers(bound, batch)
    columns = batch_answers(bound, batch)
    if rows[0] == "error":
        assert columns[0] == "error", (text, rows, columns)
    if columns[0] == "error":
        assert has_junction(text) or columns[1] in errors, (text, rows, columns)
        return
    assert len(rows[1]) == len(columns[1])
    for (_, a), (_, b) in zip(rows[1], columns[1]):
        assert same(a, b), (text, rows, columns)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(terms, batches())
def test_generated_terms_agree_between_the_tiers(text, batch):
    check_tiers(text, batch)


EDGES = pa.record_batch({
    "i": pa.array([0, 5, None, 2**63 - 1], pa.int64()), "j": pa.array([1, 0, 3, -1], pa.int64()),
    "f": pa.array([math.nan, -0.0, 0.0, None]), "s": pa.array(["ab", None, "Äb", ""]),
    "d": pa.array([0, None, 19000, -700000], pa.date32()), "b": pa.array([True, None, False, True]),
})


@pytest.mark.parametrize("text", [
    "i = 1 and i = 2",                      # simplifies to an empty in-list: null stays null
    "case when i <> 0 then 10 / i else 0 end",  # the guard picks the rows the division runs for
    "f = cast('nan' as float64)", "f < 0.0", "f in (0.0, cast('nan' as float64))", "f between -0.0 and 0.0",
    "f is distinct from cast('nan' as float64)",
    "0.0 between 1.5 and f", "0.5 between 0.0 and f",  # two constant float sides over many rows
    "not (not (0.0 between f and -2.5))",
    "i + 1 > 0",                            # overflow in the last row: the row tier's error
    "year(d)", "lower(s) like 'äb%'", "s ilike 'A%'", "coalesce(i, j) * 2",
    # several branches: the first that holds decides; a null condition holds
    # nowhere; a null value and a missing else give null
    "case when b then j when i > 1 then i when j >= 0 then 7 else -1 end",
    "case when i = 5 then null when j = 0 then 3 end",
    "case when f = 0.0 then f when b then 1.5 else f end",
    "case when b then d when j > 0 then d end",
])
def test_fault_cases_agree_between_the_tiers(text):
    check_tiers(text, EDGES)


JUNCTION_ROOT = Field("row", "struct<a: int64, b: int64>")
JUNCTION_ROWS = pa.record_batch({"a": pa.array([0, 1, 3, 0], pa.int64()), "b": pa.array([1, 5, 1, 1], pa.int64())})


@pytest.mark.parametrize("text", [
    "b = 1 or 255 / a = 1", "255 / a = 1 or b = 1",
    "a <> 0 and 10 / a > 1", "10 / a > 1 and a <> 0",
    "(b = 1 or a = 3) and (b > 0 or 7 % a = 0)",
])
def test_every_junction_operand_runs_over_the_batch(text):
    """Whatever the operand order, an operand that fails on some row fails the
    batch, also where another operand settles that row."""
    bound = Term(text).bind(JUNCTION_ROOT)
    with pytest.raises(ValueError, match="by zero"):
        bound.evaluate_arrow_batch(JUNCTION_ROWS)
    with pytest.raises(ValueError, match="by zero"):
        Filter(text).apply_arrow_table(pa.Table.from_batches([JUNCTION_ROWS]))
    # Without the failing rows both tiers keep the same rows.
    safe = JUNCTION_ROWS.filter(pa.array([False, True, True, False]))
    assert bound.evaluate_arrow_batch(safe).to_pylist() == [bound.eval(r) for r in safe.to_pylist()]


@pytest.mark.parametrize("text", [
    "d - d > cast(0 as duration64(d))",
    "d - date32 '2000-01-01' < cast(0 as duration64(d))",
    "(d - date32 '2000-01-01') * 2 = (d - date32 '2000-01-01') + (d - date32 '2000-01-01')",
    "cast(d - date32 '2000-01-01' as duration64(s))",
    "coalesce(d - d, cast(1 as duration64(d))) = cast(0 as duration64(d))",
])
def test_a_date_difference_inside_a_term_runs_over_the_batch(text):
    """A date minus a date counts in days, which no Arrow column holds; inside
    a term whose answer has a layout, the batch tier answers what the rows
    do."""
    bound = Term(text).bind(ROOT)
    assert bound.evaluate_arrow_batch(EDGES).to_pylist() == [bound.eval(r) for r in EDGES.to_pylist()]


def test_a_date_difference_as_the_answer_has_no_arrow_column():
    bound = Term("d - date32 '2000-01-01'").bind(ROOT)
    assert bound.eval(EDGES.to_pylist()[2]) == datetime.timedelta(days=19000 - 10957)
    table = pa.Table.from_batches([EDGES])
    for run in (lambda: bound.evaluate_arrow_batch(EDGES),
                lambda: Selector("d - d as x").apply_arrow_table(table),
                lambda: Selector("d - d as x").apply_arrow_table(table.slice(0, 0))):
        with pytest.raises(ValueError, match="day is a date unit and has no Arrow time unit"):
            run()
    kept = Filter("d - date32 '2000-01-01' > cast(0 as duration64(d))").apply_arrow_table(table)
    assert kept.column("d").to_pylist() == [datetime.date(2022, 1, 8)]
