"""Binding and evaluation from Python: Bound row by row and over batches,
Filter over tables, batches and readers, checked against the same SQL run by
duckdb over the same Arrow table, and user functions called by the
evaluators."""

import datetime
import decimal
import math
import threading

import duckdb
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import kestrum._native as native
from kestrum._native import Expression, Field, Filter, Plan, Selector, Term

NAN = float("nan")
INF = float("inf")

# One row per kind of awkward value; rid keeps the order comparable.
TABLE = pa.table({
    "rid": pa.array(range(9), pa.int64()),
    "i": pa.array([1, -3, None, 0, 7, 12, -1, 5, 2], pa.int64()),
    "big": pa.array([2**63 - 1, -2**63, None, 0, 1, -1, 10, 11, 12], pa.int64()),
    "f": pa.array([0.5, NAN, None, INF, -INF, -0.0, 0.0, 2.5, 10.0], pa.float64()),
    "d": pa.array([decimal.Decimal(v) if v is not None else None
                   for v in ["1.25", "-3.50", None, "0.00", "12.00", "7.75", "-0.01", "100.00", "2.00"]],
                  pa.decimal128(10, 2)),
    "dt": pa.array([datetime.date(2024, 2, 29), datetime.date(1970, 1, 1), None, datetime.date(1999, 12, 31),
                    datetime.date(2000, 1, 1), datetime.date(2030, 6, 15), datetime.date(1900, 3, 1),
                    datetime.date(2024, 1, 1), datetime.date(2024, 12, 31)], pa.date32()),
    "s": pa.array(["abc", "ÄÖÜ", None, "", "ab%c", "Straße", "zeta", "ABC", "a_c"], pa.string()),
    "b": pa.array([True, False, None, True, None, False, True, False, True], pa.bool_()),
})

ROOT = Field.from_arrow(pa.field("row", pa.struct(list(TABLE.schema)), False))

# (kestrum predicate, the same predicate in duckdb's SQL or None when it is the
# same text, the row ids where the answers differ by design).
PREDICATES = [
    ("i > 1", None, set()),
    ("i >= 0 and b", None, set()),
    ("i > 100 or b", None, set()),
    ("not (i < 0)", None, set()),
    ("not b or i is null", None, set()),
    ("i between -1 and 5", None, set()),
    ("i not between -1 and 5", None, set()),
    ("i in (1, 2, null)", None, set()),
    ("i not in (1, 2)", None, set()),
    ("i is distinct from 2", None, set()),
    ("i is not distinct from null", None, set()),
    ("big > 10", None, set()),
    ("big = 9223372036854775807 or big < -9223372036854775807", None, set()),
    ("f > 1.0", None, set()),
    ("f < 0.0", None, {5}),  # -0.0 orders below 0.0 here; duckdb takes them as equal
    ("f = 0.0", None, {5}),
    ("f >= -1e308", None, set()),
    ("f in (2.5, 10.0)", None, set()),
    ("d > 2", None, set()),
    ("d between -1 and 10", None, set()),
    ("d = 100", None, set()),
    ("dt >= date '2000-01-01'", "dt >= DATE '2000-01-01'", set()),
    ("dt < date '1970-01-02'", "dt < DATE '1970-01-02'", set()),
    ("year(dt) = 2024", None, set()),
    ("month(dt) = 12", None, set()),
    ("s like 'ab%'", None, set()),
    ("s like 'ab\\%%' escape '\\'", "s LIKE 'ab\\%%' ESCAPE '\\'", set()),
    ("s ilike 'abc'", None, set()),
    ("s like '_'", None, set()),
    ("s like 'a_c'", None, set()),
    ("s = ''", None, set()),
    ("s > 'Z'", None, set()),
    ("lower(s) = 'straße'", None, set()),
    ("length(s) = 3", None, set()),
    ("starts_with(s, 'ab')", None, set()),
    ("coalesce(i, 0) = 0", None, set()),
    ("case when i > 3 then true when i < 0 then false end", None, set()),
    ("i + 1 > 3", None, set()),
    ("i * 2 - 1 = 3", None, set()),
    ("try_cast(s as int64) is null", "try_cast(s AS BIGINT) IS NULL", set()),
    ("cast(i as float64) > 1.5", "cast(i AS DOUBLE) > 1.5", set()),
]


def duckdb_rows(sql_where):
    tbl = TABLE  # noqa: F841 - read by duckdb by its name
    got = duckdb.sql(f"SELECT rid FROM tbl WHERE {sql_where} ORDER BY rid").fetchall()
    return {r[0] for r in got}


@pytest.mark.parametrize(("predicate", "sql", "differs"), PREDICATES, ids=[p[0] for p in PREDICATES])
def test_filters_agree_with_duckdb(predicate, sql, differs):
    f = Filter(predicate)
    kept = f.apply_arrow_table(TABLE)
    ours = kept.column("rid").to_pylist()
    assert ours == sorted(ours), "rows keep their order"
    theirs = duckdb_rows(sql or predicate)
    assert set(ours) ^ theirs == differs
    # The same rows through a batch, a reader, the bound mask and the row tier.
    batch = TABLE.to_batches()[0]
    assert f.apply_arrow_batch(batch).column(0).to_pylist() == ours
    reader = f.apply_arrow_reader(pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches()))
    assert reader.read_all().column("rid").to_pylist() == ours
    bound = f.bind(ROOT)
    assert [r for r, m in zip(range(9), bound.filter_mask_arrow_batch(batch).to_pylist()) if m] == ours
    assert [row["rid"] for row in batch.to_pylist() if bound.matches(row)] == ours


def norm(v):
    """NaN equal to itself and -0.0 apart from 0.0, as the evaluators order them."""
    if isinstance(v, float):
        return "nan" if math.isnan(v) else (v, math.copysign(1.0, v))
    return v


TERMS = [
    ("i + 1", None, set()),
    ("i * 3 - big", None, set()),
    ("-i", None, set()),
    ("f * 2", None, set()),
    ("d + 1", None, set()),
    ("coalesce(i, -100)", None, set()),
    ("case when i > 3 then 'big' when i < 0 then 'neg' else 'small' end", None, set()),
    ("lower(s)", None, set()),
    ("upper(s)", None, {5}),  # the full mapping: ß is SS, as str.upper; duckdb keeps one letter
    ("length(s)", None, set()),
    ("substring(s, 2, 2)", None, set()),
    ("concat(s, '!')", "s || '!'", set()),
    ("year(dt)", None, set()),
    ("day(dt)", None, set()),
    ("try_cast(s as int64)", "try_cast(s AS BIGINT)", set()),
    ("cast(i as utf8)", "cast(i AS VARCHAR)", set()),
    ("i in (1, 7)", None, set()),
    ("s ilike 'ä%'", None, set()),
    ("f = f", None, set()),  # NaN equals itself on both sides
]


@pytest.mark.parametrize(("term", "sql", "differs"), TERMS, ids=[t[0] for t in TERMS])
def test_terms_agree_with_duckdb_and_across_tiers(term, sql, differs):
    bound = Term.parse(term).bind(ROOT)
    batch = TABLE.to_batches()[0]
    column = bound.evaluate_arrow_batch(batch)
    assert len(column) == batch.num_rows
    by_rows = [bound.eval(row) for row in batch.to_pylist()]
    assert [norm(v) for v in by_rows] == [norm(v) for v in column.to_pylist()]
    tbl = TABLE  # noqa: F841 - read by duckdb by its name
    theirs = [r[0] for r in duckdb.sql(f"SELECT {sql or term} FROM tbl ORDER BY rid").fetchall()]
    assert {k for k, (a, b) in enumerate(zip(by_rows, theirs)) if norm(a) != norm(b)} == differs



ROW_FORMS = {
    "dict": {"b": "x", "a": 1},
    "dict subclass": type("Row", (dict,), {})(a=1, b="x"),
    "list": [1, "x"],
    "tuple": (1, "x"),
    "named tuple": __import__("collections").namedtuple("Row", "a b")(1, "x"),
}


@pytest.mark.parametrize("row", ROW_FORMS.values(), ids=ROW_FORMS.keys())
def test_a_row_is_its_columns_by_name_or_in_order(row):
    # A named tuple is a tuple here: its values in schema order, not one record.
    root = Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int64()), pa.field("b", pa.utf8())]), False))
    assert Term.parse("concat(b, cast(a as utf8))").bind(root).eval(row) == "x1"
    assert native.Selector("b, a + 1 as c").bind(root).apply_row(row) == {"b": "x", "c": 2}

def test_a_selector_binds_with_parameter_values():
    root = "row: struct<a: int64, b: int64>"
    bound = native.Selector(":p + a as q, :p * b, a").bind(root, {"p": 10})
    assert [f.name for f in bound.output] == ["q", ":p * b", "a"]
    assert bound.apply_row([1, 2]) == {"q": 11, ":p * b": 20, "a": 1}
    batch = pa.record_batch({"a": [1, 2], "b": [3, 4]})
    assert bound.apply_arrow_batch(batch).to_pylist() == [{"q": 11, ":p * b": 30, "a": 1},
                                                          {"q": 12, ":p * b": 40, "a": 2}]
    with pytest.raises(ValueError, match="parameter"):
        native.Selector(":p + a as q").bind(root, {"r": 1})


def test_rows_by_name_or_position_and_null_answers():
    root = Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int64()), pa.field("b", pa.int64())]), False))
    bound = Term.parse("a + b").bind(root)
    assert bound.eval({"b": 2, "a": 1}) == bound.eval([1, 2]) == bound.eval((1, 2)) == 3
    assert bound.eval({"a": 1, "other": 5}) is None
    p = Filter("a > b").bind(root)
    assert p.matches({"a": 1}) is False and p.eval({"a": 1}) is None
    # One value is no row: the evaluator names its kind; a set has no order.
    with pytest.raises(ValueError, match=r"^invalid record value at row: expected an ordered sequence of 2 column "
                                         r"values, got i64$"):
        bound.eval(5)
    with pytest.raises(ValueError, match="expected a sequence of column values in schema order, or a mapping"):
        bound.eval({1, 2})
    with pytest.raises(ValueError, match="expected 2 column values, got 3"):
        bound.eval([1, 2, 3])
    # A term that answers no boolean never answers yes.
    assert bound.matches([1, 2]) is False and bound.matches({"a": 0, "b": 0}) is False
    with pytest.raises(ValueError, match="expected 2 column values, got 3"):
        bound.matches([1, 2, 3])
    with pytest.raises(ValueError, match="expected a boolean `where` clause"):
        Filter("a + b").bind(root)


def test_bound_members_and_batches_by_column_name():
    root = Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int64()), pa.field("b", pa.int64())]), False))
    bound = Term.parse("b > 1").bind(root)
    assert bound.columns == ["b"] and bound.column_indices == [1] and bound.reads_rows
    assert bound.is_predicate and str(bound) == "b > 1" and repr(bound) == 'Bound("b > 1")'
    assert bound.schema == root and bound.term == Term.parse("b > 1")
    with pytest.raises(TypeError):
        hash(bound)
    with pytest.raises(TypeError):
        type(bound)()
    upper = pa.record_batch({"B": [0, 5, None], "A": [1, 2, 3], "x": [9, 9, 9]})
    assert bound.evaluate_arrow_batch(upper).to_pylist() == [False, True, None]
    assert bound.filter_mask_arrow_batch(upper).to_pylist() == [False, True, False]
    with pytest.raises(ValueError, match="expected the batch to carry column b"):
        bound.evaluate_arrow_batch(pa.record_batch({"a": [1]}))
    everything = pa.record_batch({"a": [1, 2], "b": [5, 6]})
    assert bound.filter_arrow_batch(everything) is everything
    assert Filter("a >= 1").apply_arrow_batch(everything) is everything
    assert Filter.always_true().apply_arrow_batch(everything) is everything
    batches = [pa.record_batch({"a": [1, 2], "b": v}) for v in ([5, 0], [0, 1], [7, 8])]
    reader = bound.filter_arrow_reader(pa.RecordBatchReader.from_batches(batches[0].schema, batches))
    assert [b.num_rows for b in reader] == [1, 0, 2]
    # A predicate that keeps every row hands the caller's own reader back.
    source = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    assert Term.parse("true").bind(root).filter_arrow_reader(source) is source


def test_term_field_is_the_bound_output_field():
    root = Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int64()), pa.field("s", pa.utf8())]), False))
    for text in ("a * 2", "a > 1", "lower(s)", "a"):
        term = Term.parse(text)
        assert term.field(root) == term.bind(root).field, text
    assert Term.parse("a + 1").field("row: struct<a: int32>").dtype == Term.parse("a + 1").bind("row: struct<a: int32>").field.dtype
    with pytest.raises(ValueError, match="expected parameter :p to be supplied before typing"):
        Term.parameter("p").gt(1).field(root)
    assert Term.parameter("p").gt(1).bind(root, {"p": 1}).field.dtype == Term.parse("a > 1").field(root).dtype
    with pytest.raises(ValueError):
        Term.parse("nope + 1").field(root)


def test_reader_refuses_before_the_first_pull():
    batches = [pa.record_batch({"a": [1, 2]})]
    source = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    with pytest.raises(ValueError, match="nope"):
        Filter("nope > 1").apply_arrow_reader(source)
    with pytest.raises(ValueError, match="expected a boolean `where` clause"):
        Filter("a + 1").apply_arrow_reader(source)


@pytest.fixture
def clean():
    yield
    for name in native.user_functions():
        native.unregister_user_function(name)


def test_user_functions_from_the_evaluators(clean):
    native.register_user_function("u", "twice", ["x: int64"], "int64", lambda x: None if x is None else 2 * x)
    f = Filter("u.twice(i) > 4")
    expected = [r["rid"] for r in TABLE.to_pylist() if r["i"] is not None and 2 * r["i"] > 4]
    assert f.apply_arrow_table(TABLE).column("rid").to_pylist() == expected
    # A reader pulled on another thread: the call takes the interpreter lock itself.
    out = []
    reader = f.apply_arrow_reader(pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches()))
    worker = threading.Thread(target=lambda: out.append(reader.read_all()))
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive() and out[0].column("rid").to_pylist() == expected
    results = [None] * 8

    def work(k):
        results[k] = f.apply_arrow_table(TABLE).column("rid").to_pylist()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert results == [expected] * 8
    # A vectorized function sees whole columns once per batch.
    calls = []

    def twice_columns(x):
        calls.append(len(x))
        return pc.multiply(x, 2)

    native.register_user_function("u", "twice", ["x: int64"], "int64", twice_columns, vectorized=True)
    assert f.apply_arrow_table(TABLE).column("rid").to_pylist() == expected
    assert calls == [TABLE.num_rows]


def test_user_function_failures(clean):
    def stop(x):
        raise KeyboardInterrupt("stop")

    native.register_user_function("u", "stop", ["x: int64"], "int64", stop)
    native.register_user_function("u", "bad", ["x: int64"], "int64", lambda x: 1 // 0)
    bound = Term.parse("u.stop(i)").bind(ROOT)
    with pytest.raises(KeyboardInterrupt, match="stop"):
        bound.eval(TABLE.to_pylist()[0])
    with pytest.raises(KeyboardInterrupt, match="stop"):
        bound.evaluate_arrow_batch(TABLE.to_batches()[0])
    with pytest.raises(KeyboardInterrupt, match="stop"):
        Filter("u.stop(i) > 0").apply_arrow_table(TABLE)
    with pytest.raises(ValueError, match="ZeroDivisionError"):
        Filter("u.bad(i) > 0").apply_arrow_table(TABLE)


def test_partition_split():
    root = Field.from_arrow(pa.field("row", pa.struct([
        pa.field("year", pa.int64(), metadata={"FIELD:partition": "true"}),
        pa.field("price", pa.float64()),
    ]), False))
    first, rest = Filter("year = 2024 and price < 10.0").bind(root).partition_split()
    assert (first, rest) == (Filter("year = 2024"), Filter("price < 10.0"))
    first, rest = Filter("price < 10.0").bind(root).partition_split()
    assert first.is_always_true and rest == Filter("price < 10.0")


DECIMALS = "row: struct<a: decimal128(10, 4), b: decimal128(12, 4), i: int64>"


@pytest.mark.parametrize("text", ["a * b", "a + b", "a / b", "a + i", "a * b * a", "(a - b) * i",
                                  "cast(a as decimal128(20, 6)) * b"])
def test_bound_decimal_terms_bind_back_to_themselves(text):
    bound = Term(text).bind(DECIMALS)
    again = bound.term.bind(DECIMALS)
    assert again.term == bound.term and again.field == bound.field


@pytest.mark.parametrize("text", ["a > 1 and s", "s and a > 1", "a + 1 > 0 and s and a < 5"])
def test_where_conditions_must_each_be_boolean(text):
    # Typing refuses a text condition; binding the same clause refuses it the
    # same way rather than casting it to boolean.
    root = "row: struct<a: int64, s: utf8>"
    for refused in [lambda: Expression("where " + text).apply_field(root),
                    lambda: Filter.parse("where " + text).bind(root),
                    lambda: Filter(text).apply_records([{"a": 2, "s": "true"}]).collect()]:
        with pytest.raises(ValueError, match="expected a boolean operand in .*, got utf8"):
            refused()


@pytest.mark.parametrize("text", ["dc = f", "dc = 1.5", "f <> dc", "dc in (f, 1)", "dc between f and 2.5"])
def test_decimals_compared_with_floats_type_as_they_bind(text):
    root = "row: struct<dc: decimal128(10, 2), f: float64>"
    assert Term(text).field(root).dtype == Term(text).bind(root).field.dtype == Field("x", "boolean").dtype
    Filter(text).apply_field(root)


def _long_batch():
    import numpy as np
    rng = np.random.default_rng(3)
    rows = 300_007
    return pa.record_batch({
        "i": pa.array(rng.integers(-10**6, 10**6, rows + 3), pa.int64(), mask=rng.random(rows + 3) < 0.05).slice(3),
        "f": pa.array(rng.random(rows), pa.float64()),
        "s": pa.array(np.array(["Ab", "ÄbcD", "", "xyz"])[rng.integers(0, 4, rows)]),
        "z": pa.array(np.where(np.arange(rows) < rows - 2, 1, 0), pa.int64()),
    })


@pytest.mark.parametrize("text, peer", [
    ("f * 2.5 - i", lambda b: pc.subtract(pc.multiply(b["f"], 2.5), pc.cast(b["i"], pa.float64()))),
    ("cast(i as utf8)", lambda b: pc.cast(b["i"], pa.string())),
    ("substring(s, 2, 2)", lambda b: pc.utf8_slice_codeunits(b["s"], 1, 3)),
    ("i > 0 and s = 'Ab'", lambda b: pc.and_kleene(pc.greater(b["i"], 0), pc.equal(b["s"], "Ab"))),
    ("1 + 2", lambda b: pa.array([3] * len(b), pa.int64())),
])
def test_a_long_batch_answers_every_row_in_order(text, peer):
    # Long batches are evaluated a slice at a time, on several threads.
    b = _long_batch()
    root = Field.from_arrow(pa.field("row", pa.struct(list(b.schema)), False))
    assert Term(text).bind(root).evaluate_arrow_batch(b).equals(peer(b))


def test_a_long_batch_fails_as_a_whole_on_a_late_row():
    b = _long_batch()
    root = Field.from_arrow(pa.field("row", pa.struct(list(b.schema)), False))
    with pytest.raises(ValueError, match="division by zero"):
        Term("10 / z").bind(root).evaluate_arrow_batch(b)


def bad_text_table():
    """A table whose text column holds bytes that are not UTF-8."""
    data = pa.py_buffer(b"ok\xff\xfe")
    offsets = pa.py_buffer(pa.array([0, 2, 4], pa.int32()).buffers()[1])
    bad = pa.Array.from_buffers(pa.string(), 2, [None, offsets, data])
    return pa.table({"f": pa.array([1.5, -2.0]), "s": bad})


UTF8_FAULTS = {
    "continuation alone": b"\x80", "continuation after a pair": b"\xc3\xa4\xbf", "overlong pair": b"\xc1\xbf",
    "overlong three": b"\xe0\x9f\xbf", "overlong four": b"\xf0\x8f\xbf\xbf", "surrogate": b"\xed\xa0\x80",
    "above the last code point": b"\xf4\x90\x80\x80", "lead F5": b"\xf5\x80\x80\x80", "byte FF": b"\xff",
    "pair cut short": b"\xc3a", "three cut short": b"\xe2\x82a", "four cut short": b"\xf0\x9f\x98a",
    "value starts inside a character": None, "none": b"",
}


@pytest.mark.parametrize("fault", list(UTF8_FAULTS), ids=list(UTF8_FAULTS))
def test_text_columns_refuse_what_is_not_utf8(fault):
    # Text of every character length around the fault, which moves across
    # the blocks the check reads; the column ends inside a character too.
    body = "ab\u00e4\u20ac\U0001f600z\U0010ffff\ud7ff\ue000".encode() * 12
    for at in [0, 1, 2, 30, 31, 32, 33, 63, 64, 65, 95, 127, 128, len(body) - 1, len(body)]:
        for tail in (b"", b"\xe2\x82"):
            data = body[:at] + (UTF8_FAULTS[fault] or b"") + body[at:] + tail
            cuts = sorted({0, len(data), *range(0, len(data), 7)})
            if UTF8_FAULTS[fault] is None:
                cuts = sorted({*cuts, body.rindex(b"\xe2\x82\xac", 0, max(at, 40)) + 1})
            column = pa.Array.from_buffers(pa.string(), len(cuts) - 1,
                                           [None, pa.py_buffer(pa.array(cuts, pa.int32()).buffers()[1]),
                                            pa.py_buffer(data)])
            values = [data[p:q] for p, q in zip(cuts, cuts[1:])]
            valid = True
            for v in values:
                try:
                    v.decode()
                except UnicodeDecodeError:
                    valid = False
            bound = Term("length(s)").bind(Field("row", "struct<s: utf8>"))
            if valid:
                assert bound.evaluate_arrow_batch(pa.record_batch({"s": column})).to_pylist() == \
                    [len(v.decode()) for v in values]
            else:
                with pytest.raises(Exception, match="(?i)utf-?8"):
                    bound.evaluate_arrow_batch(pa.record_batch({"s": column}))


@pytest.mark.parametrize("kind", ["table", "batch", "reader"])
@pytest.mark.parametrize("expression, reads_text", [
    (Selector("f"), False),
    (Selector("f * 2 as g"), False),
    (Plan.parse("select f where f > 0"), False),
    (Selector("s"), True),
    (Selector("*"), True),
    (Plan.parse("select * exclude (f)"), True),
])
def test_only_the_columns_an_expression_reads_are_checked(kind, expression, reads_text):
    table = bad_text_table()
    value = {"table": table, "batch": table.to_batches()[0], "reader": pa.RecordBatchReader.from_batches(
        table.schema, table.to_batches())}[kind]
    if reads_text:
        with pytest.raises(Exception, match="(?i)utf-?8"):
            out = expression.apply_arrow(value)
            if kind == "reader":
                out.read_all()
        return
    out = expression.apply_arrow(value)
    out = out.read_all() if kind == "reader" else out
    assert "s" not in out.schema.names
    assert out.num_rows == (1 if isinstance(expression, Plan) else 2)


def chunked_table(rows, chunk):
    t = pa.table({
        "rid": pa.array(range(rows), pa.int64()),
        "i": pa.array([(k * 7919) % 1000 - 500 if k % 11 else None for k in range(rows)], pa.int64()),
        "f": pa.array([k / 8 for k in range(rows)], pa.float64()),
        "s": pa.array([str(k % 13) for k in range(rows)], pa.string()),
    })
    return pa.Table.from_batches(t.to_batches(max_chunksize=chunk))


@pytest.mark.parametrize("cpus", [1, 2, 4])
def test_table_batches_answered_in_order_on_every_thread_count(cpus):
    # Enough rows in enough batches that the batches are spread over workers
    # when there are two or more; each answer must equal the whole table's
    # answer computed by pyarrow, in row order and batch by batch.
    table = chunked_table(90_000, 7_000)
    i, f = table.column("i"), table.column("f")
    cases = [
        (Selector("f * 2.5 - i as x"), pa.table({"x": pc.subtract(pc.multiply(f, 2.5), i)})),
        (Filter("i > 100 and s <> '3'"),
         table.filter(pc.and_kleene(pc.greater(i, 100), pc.not_equal(table.column("s"), "3")))),
        (Expression.sequence(["select rid, i * 2 as j", "where j < 0", "select rid"]),
         table.filter(pc.less(pc.multiply(i, 2), 0)).select(["rid"])),
        (Expression.sequence(["where i is null"]), table.filter(pc.is_null(i))),
    ]
    previous = pa.cpu_count()
    pa.set_cpu_count(cpus)
    try:
        for expression, expected in cases:
            got = expression.apply_arrow_table(table)
            assert got.column_names == expected.column_names
            assert got.equals(expected.cast(got.schema)), expression
            if isinstance(expression, Selector):
                assert [len(c) for c in got.column(0).chunks] == [len(c) for c in table.column(0).chunks]
    finally:
        pa.set_cpu_count(previous)


def test_table_failure_is_the_first_failing_batch_in_row_order():
    # The first batch is long and fails at its end, the second is short and
    # fails at once: on two workers the second fails first in time, and the
    # first must still be the one raised.
    rows = 80_000
    first = pa.record_batch({"s": pa.array(["1"] * (rows - 1) + ["early"]), "k": pa.array(range(rows))})
    second = pa.record_batch({"s": pa.array(["late"] + ["2"] * 99), "k": pa.array(range(100))})
    table = pa.Table.from_batches([first, second] * 2)
    previous = pa.cpu_count()
    pa.set_cpu_count(2)
    try:
        for _ in range(5):
            with pytest.raises(ValueError, match="'early'"):
                Selector("s int64 not null, k").apply_arrow_table(table)
    finally:
        pa.set_cpu_count(previous)
