"""A term types one way wherever it sits: `Term.field`, `Term.bind`, selectors
and filters give it the same type or the same refusal, and the text of a
bound term binds back to the same type and answer."""

import datetime
import decimal
import random
import re

import pyarrow as pa
import pytest

from kestrum._native import Field, Filter, Selector, Term

ROOT = Field("row", "struct<i: int64, f: float64, dc: decimal128(10,2), s: utf8, ts: datetime64[us], "
                    "b: boolean, l: serie<int64>>", False)
BATCH = pa.record_batch({
    "i": pa.array([1, -7, None, 40], pa.int64()),
    "f": pa.array([2.5, None, -0.0, 1e10], pa.float64()),
    "dc": pa.array([decimal.Decimal("1.25"), decimal.Decimal("-3.00"), None, decimal.Decimal("99999999.99")],
                   pa.decimal128(10, 2)),
    "s": pa.array(["abc", "", None, "2023-05-01"], pa.utf8()),
    "ts": pa.array([datetime.datetime(2023, 1, 1), datetime.datetime(2024, 2, 29, 12), None,
                    datetime.datetime(1999, 12, 31)], pa.timestamp("us")),
    "b": pa.array([True, False, None, True], pa.bool_()),
    "l": pa.array([[1, 2], [], None, [None, 5]], pa.list_(pa.int64())),
})


@pytest.mark.parametrize("text", [
    "ts > '2023-01-01'",
    "not (ts > '2023-01-01')",
    "(ts > '2023-01-01') and b",
    "(ts > '2023-01-01') = b",
    "(ts > '2023-01-01') is distinct from b",
    "case when ts > '2023-01-01' then 1 end = 1",
    "ts in ('2023-01-01', ts)",
    "(ts between '2000-01-01' and '2024-01-01') = b",
])
def test_a_text_against_a_timestamp_types_wherever_it_sits(text):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.register("t", pa.Table.from_batches([BATCH]))
    want = con.sql(f"select ({text}) as v from t").to_arrow_table().column("v").to_pylist()
    assert str(Term(text).field(ROOT).dtype) == "boolean"
    bound = Term(text).bind(ROOT)
    assert bound.evaluate_arrow_batch(BATCH).to_pylist() == want
    projected = Selector(f"({text}) as v").bind(ROOT).apply_arrow_batch(BATCH)
    assert projected.column("v").to_pylist() == want


@pytest.mark.parametrize("text, got", [
    ("true and i", "int64"),
    ("i and true", "int64"),
    ("false or s", "utf8"),
    ("not f", "float64"),
    ("(ts > '2023-01-01') and dc", "decimal128(10,2)"),
])
def test_a_non_boolean_operand_of_and_or_not_is_refused_everywhere(text, got):
    # Simplification drops the literal `true`; the operand left must not bind
    # where typing refuses the whole.
    for refused in [lambda: Term(text).field(ROOT), lambda: Term(text).bind(ROOT),
                    lambda: Selector(f"({text}) as v").bind(ROOT), lambda: Filter(text).bind(ROOT)]:
        with pytest.raises(ValueError, match=rf"expected a boolean operand in .*, got {re.escape(got)}$"):
            refused()


@pytest.mark.parametrize("text", [
    "ts > i",            # no type holds both: refused, not compared as text
    "s < i",
    "l = dc",
    "i like 'a%'",
    "i in (1, 'x')",
])
def test_operands_that_do_not_meet_are_refused_by_binding_as_by_typing(text):
    with pytest.raises(ValueError) as typed:
        Term(text).field(ROOT)
    with pytest.raises(ValueError) as bound:
        Term(text).bind(ROOT)
    assert str(bound.value) == str(typed.value)


def _answer(bound):
    try:
        return str(bound.field.dtype), bound.evaluate_arrow_batch(BATCH).to_pylist()
    except ValueError as e:
        return str(bound.field.dtype), str(e)


def _rebinds_alike(text):
    bound = Term(text).bind(ROOT)
    again = Term(str(bound.term)).bind(ROOT)
    # Folding may narrow a nullable flag; the types are otherwise one.
    first, second = (re.sub(r",nullable=(true|false)", "", repr(_answer(b))) for b in (bound, again))
    assert second == first, (text, str(bound.term))
    assert str(Term(text).field(ROOT).dtype) == str(bound.field.dtype)


@pytest.mark.parametrize("text", [
    "3000000000 - dc",                                  # the constant was spelled at the wider result type
    "-3 / decimal128(5,3) '1.234'",
    "dc * decimal128(5,4) '1.2000'",
    "(dc + 1) * 2",
    "null like 'abc'",                                  # a comparison of constants that simplifies to null
    "'' = b",                                           # the empty text fits as null
    "'' >= truncate([f, f], 'hour')",                   # a side fitted to null answers without the other side
    "struct(s as a, cast('' as int64) as b)",           # an empty text casts to null
    "struct(b as a, truncate('12', 0) as b)",           # truncate answers null
    "truncate(struct('2023-01-01' as a, 1 as b), 2)",   # a typed null of a struct type
    # a junction whose operand folds to the deciding constant decides every
    # row: the operand that fails on some rows is not evaluated
    "(1 = 2) and cast(i as uint32) = 1",
    "cast(i as uint32) = 1 and (2 < 1)",
    "(1 = 1) or cast(f as int8) = 1",
    "not ((1 = 2) and (cast(f as int8) = 1))",
    "((1 = 2) and (cast(i as uint32) = 1)) is null",
])
def test_the_text_of_a_bound_term_binds_back_alike(text):
    _rebinds_alike(text)


COLUMNS = ["i", "f", "dc", "s", "ts", "b", "l"]
CONSTANTS = ["1", "-3", "0", "2.5", "'abc'", "'2023-01-01'", "'12'", "''", "true", "null", "[1, 2]",
             "decimal128(5,3) '1.234'", "int8 7", "date32 '2023-01-02'", "3000000000"]


def _term(r, depth):
    if depth == 0 or r.random() < 0.25:
        return r.choice(COLUMNS) if r.random() < 0.6 else r.choice(CONSTANTS)
    a = lambda: _term(r, depth - 1)  # noqa: E731
    forms = [
        lambda: f"({a()} {r.choice(['+', '-', '*', '/', '%'])} {a()})",
        lambda: f"({a()} {r.choice(['=', '<', '>=', 'is distinct from'])} {a()})",
        lambda: f"({a()} {r.choice(['and', 'or'])} {a()})",
        lambda: f"(not {a()})",
        lambda: f"({a()} is null)",
        lambda: f"({a()} in ({a()}, {a()}))",
        lambda: f"({a()} between {a()} and {a()})",
        lambda: f"({a()} like {r.choice(['%a%', 'abc'])!r})",
        lambda: f"(case when {a()} then {a()} else {a()} end)",
        lambda: f"{r.choice(['cast', 'try_cast'])}({a()} as {r.choice(['int32', 'utf8', 'boolean', 'decimal128(12,3)'])})",
        lambda: f"{r.choice(['lower', 'length', 'year', 'size', '-'])}({a()})",
        lambda: f"{r.choice(['coalesce', 'concat', 'get', 'truncate'])}({a()}, {a()})",
        lambda: f"struct({a()} as a, {a()} as b)",
    ]
    return r.choice(forms)()


def test_generated_terms_bind_back_alike():
    r = random.Random(7)
    bound = 0
    for _ in range(1200):
        text = _term(r, 3)
        try:
            Term(text).bind(ROOT)
        except ValueError:
            continue
        bound += 1
        _rebinds_alike(text)
    assert bound > 300


ZONES = Field("row", "struct<u: uint64, z: datetime64(s, UTC), n: datetime64(s)>")
ZONE_ROWS = pa.record_batch({
    "u": pa.array([2**64 - 1, 0], pa.uint64()),
    "z": pa.array([datetime.datetime(2024, 3, 1), None], pa.timestamp("s", tz="UTC")),
    "n": pa.array([datetime.datetime(2024, 3, 1), datetime.datetime(2024, 3, 2)], pa.timestamp("s")),
})


@pytest.mark.parametrize("text, reason", [
    # uint64 meets int64 at uint64, which cannot hold the constant
    ("u = -1", "expected a whole number the declared width can hold, got i64"),
    ("u <> -1", "expected a whole number the declared width can hold, got i64"),
    # a zoned column reads only text that names Z or an offset, a naive one
    # only text that names none; no type holds both sides
    ("z = '2024-03-01'", 'expected comparable operands, got datetime64(s,"UTC") = utf8'),
    ("n = '2024-03-01T00:00:00Z'", "expected comparable operands, got datetime64(s) = utf8"),
])
def test_a_constant_the_column_type_cannot_read_is_refused(text, reason):
    with pytest.raises(ValueError, match=re.escape(reason)):
        Term(text).bind(ZONES)


@pytest.mark.parametrize("text, want", [
    ("u > 9223372036854775807", [True, False]),
    ("z = '2024-03-01T01:00:00+01:00'", [True, None]),
    ("n = '2024-03-01'", [True, False]),
])
def test_a_constant_the_column_type_reads_compares_in_both_tiers(text, want):
    bound = Term(text).bind(ZONES)
    assert bound.evaluate_arrow_batch(ZONE_ROWS).to_pylist() == want
    assert [bound.eval(r) for r in ZONE_ROWS.to_pylist()] == want


NAMED = Field("row", "struct<a: int64, A: int64, st: struct<a: int64>>")


@pytest.mark.parametrize("text, message", [
    # Names resolve ignoring ASCII case, quoted or not, so two columns that
    # differ only in case are told apart by no spelling.
    ("a", "expected a to name one column, got a and A; names are matched ignoring ASCII case, so rename one of them"),
    ('"A"', "expected A to name one column, got a and A; names are matched ignoring ASCII case, so rename one of them"),
    ("st.zz", 'expected a child of struct(field("a",int64,nullable=true,metadata={})), got "zz"'),
    ('st."z""q"', 'expected a child of struct(field("a",int64,nullable=true,metadata={})), got "z\\"q"'),
])
def test_names_that_resolve_to_nothing_one_are_refused(text, message):
    for refused in [lambda: Term(text).field(NAMED), lambda: Term(text).bind(NAMED)]:
        with pytest.raises(ValueError) as raised:
            refused()
        assert str(raised.value) == "invalid record value at $: " + message
    assert Term("st.A").field(NAMED).name == "st.A"
