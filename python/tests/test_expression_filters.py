"""Filter from Python: construction and its coercion, parsing with or without
`where`, composition, and the shared text, JSON, pickle and hash members."""

import copy
import json
import pickle

import pyarrow as pa
import pyarrow.compute as pc

import pytest

from kestrum._native import Filter, Scalar, Term


@pytest.mark.parametrize("value, text", [
    (None, "true"),
    (True, "true"),
    (False, "false"),
    ("a > 1", "a > 1"),
    ("where a > 1", "a > 1"),
    (["a > 1", "b"], "a > 1 and b"),
    (("a",), "a"),
    ([], "true"),
    (["a", ["b", "c"]], "a and b and c"),
    (Term("a + 1"), "a + 1"),
    (Filter("x"), "x"),
])
def test_constructor_forms(value, text):
    assert str(Filter(value)) == text


def test_constructor_refusals():
    with pytest.raises(ValueError, match=r"invalid record value at \$: expected the text of a where clause, a "
                                         r"boolean, a sequence of conditions, or null, got"):
        Filter(3)
    with pytest.raises(ValueError, match="at byte"):
        Filter("a >")
    with pytest.raises(TypeError):
        Filter()
    with pytest.raises(TypeError):
        type("Sub", (Filter,), {})


def test_parse_takes_an_optional_where():
    plain = Filter.parse("a > 1")
    assert Filter.parse("where a > 1") == plain == Filter.parse("WHERE a > 1") == Filter.parse("  Where a > 1")
    assert str(Filter.parse("where a > 1")) == "a > 1"
    with pytest.raises(ValueError, match="at byte 6"):
        Filter.parse("where ")
    with pytest.raises(ValueError):
        Term.parse("where a > 1")
    with pytest.raises(TypeError):
        Filter.parse(b"a")


def test_static_constructors_and_flags():
    assert Filter.all([]) == Filter.always_true()
    assert Filter.any([]) == Filter.always_false()
    f = Filter("a > 1")
    assert Filter.all([f]) == f
    assert Filter.all([Filter.all(["a", "b"]), "c"]) == Filter("a and b and c")
    assert Filter(None).is_always_true and Filter(True).is_always_true
    assert Filter(False).is_always_false
    assert not Filter.parse("a > 1").is_always_true
    assert not Filter("1 = 1").is_always_true
    assert Filter.from_json('{"and":[]}').is_always_true
    assert Filter.from_json('{"or":[]}').is_always_false
    with pytest.raises(TypeError):
        Filter.all(5)


def test_composition():
    f, g, h = Filter("a"), Filter("b"), Filter("c")
    assert ~~f == f
    assert str(~f) == "not a"
    assert len(((f & g) & h).conjuncts()) == 3
    assert (f | g) | h == Filter.any([f, g, h])
    assert Filter.always_true().conjuncts() == []
    assert Filter("a > 1").conjuncts() == [Filter("a > 1")]
    assert isinstance(f & True, Filter)
    assert isinstance(f & Term("x"), Filter)
    assert isinstance(Term("x") & f, Term)
    with pytest.raises(ValueError):
        f & 5
    with pytest.raises(TypeError):
        5 & f
    with pytest.raises(TypeError):
        True & f
    with pytest.raises(TypeError):
        f + 1


def test_shared_members():
    f = Filter('a = "x""y" and b > 1')
    assert eval(repr(f), {"Filter": Filter}) == f
    assert repr(Filter("a > 1")) == 'Filter("a > 1")'
    assert pickle.loads(pickle.dumps(f)) == f
    assert f.__reduce__() == (Filter, (str(f),))
    assert copy.copy(f) == f and copy.copy(f) is not f
    assert copy.deepcopy(f) == f
    assert Filter.from_json(f.into_json()) == f
    assert json.loads(f.into_json()) == json.loads(f.term.into_json())
    assert hash(f) == hash(Filter(str(f)))
    assert f.stable_hash() == f.term.stable_hash()
    assert (f == 1) is False
    with pytest.raises(TypeError):
        f < 1
    assert Filter("a") < Filter("b")
    assert Filter("A = 1 or b or a").columns() == ["A", "b"]
    assert Filter(":p > :P").parameters() == ["p", "P"]
    lines = Filter("a").explain().split("\n")
    assert len(lines) == 2 and lines[0] == "where" and lines[1].startswith("└─ ")
    assert Filter.explain.__doc__ == "The tree of this filter, drawn one node per line."
    assert Filter("a and true").simplify() == Filter("a")
    Filter("a > 1").check_budget()
    deep = Term("a")
    for _ in range(33):
        deep = -deep
    with pytest.raises(ValueError, match="got 34"):
        Filter(deep).check_budget()


def test_text_with_a_double_quote_in_repr():
    f = Filter("\"a\"\"b\" = 'q\"'")
    assert '\\"' in repr(f)
    assert eval(repr(f), {"Filter": Filter}) == f


def test_every_member_has_a_readable_signature():
    import inspect

    import kestrum._native as native

    for cls in (Term, Filter, native.FieldPath):
        inspect.signature(cls)
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("__"):
                inspect.signature(getattr(cls, name))
    for name in ["expression_needs_quoting", "expression_vocabularies", "register_user_function",
                 "unregister_user_function", "user_functions", "user_function_signature"]:
        inspect.signature(getattr(native, name))
    assert str(inspect.signature(Term.slice)) == "(self, /, start=None, end=None)"
    assert str(inspect.signature(native.register_user_function)) == (
        "(namespace, name, parameters, returns, callable, *, defaults=None, vectorized=False)")


def test_large_batches_keep_the_rows_pyarrow_keeps():
    # Fixed-width values gathered along the mask's runs, nulls and a sliced
    # start included.
    import numpy as np
    rng = np.random.default_rng(3)
    rows = 300_001
    a = pa.array(rng.integers(0, 20, rows + 3), pa.int64(), mask=rng.random(rows + 3) < 0.1).slice(3)
    table = pa.table({
        "a": a,
        "b": pa.array(rng.random(rows), pa.float32()),
        "c": pa.array(rng.integers(0, 5, rows), pa.int8()),
        "s": pa.array(rng.integers(0, 9, rows).astype(str)),
        "d": pa.array(rng.integers(0, 10**6, rows).astype(np.int32), pa.int32()).cast(pa.date32()),
        "t": pa.array(rng.random(rows) < 0.5),
    })
    for text, mask in [("a = 7", pc.equal(table["a"], 7)), ("c < 2 or b > 0.9", None)]:
        if mask is None:
            mask = pc.or_kleene(pc.less(table["c"], 2), pc.greater(table["b"], pa.scalar(0.9, pa.float32())))
        assert Filter(text).apply_arrow_table(table).equals(table.filter(mask))


def test_a_batch_filtered_in_slices_keeps_the_rows_in_order_and_fails_as_a_whole():
    # A batch of millions of rows is filtered as slices on workers: the kept
    # rows come back in order, and a failure in a late slice fails the call.
    import numpy as np
    rng = np.random.default_rng(5)
    rows = 2_500_003
    table = pa.table({
        "a": pa.array(rng.integers(0, 20, rows), pa.int64(), mask=rng.random(rows) < 0.05),
        "s": pa.array(rng.integers(0, 9, rows).astype(str)),
        "z": pa.array(np.where(np.arange(rows) < rows - 5, 1, 0), pa.int64()),
    }).combine_chunks()
    got = Filter("a = 7 or s = '3'").apply_arrow_table(table)
    assert got.equals(table.filter(pc.or_kleene(pc.equal(table["a"], 7), pc.equal(table["s"], "3"))))
    with pytest.raises(ValueError, match="division by zero"):
        Filter("10 / z > 1").apply_arrow_table(table)


@pytest.mark.parametrize("values_type", [pa.utf8(), pa.large_utf8(), pa.binary(), pa.large_binary(),
                                         pa.list_(pa.int32()), pa.bool_()])
def test_kept_rows_of_every_layout_match_pyarrow(values_type):
    # Sliced, with nulls, the kept rows sparse and in runs.
    rows = 1000
    def value(i):
        if values_type == pa.list_(pa.int32()):
            return [i, i + 1]
        if values_type == pa.bool_():
            return i % 5 == 0
        text = "é" * (i % 4) + str(i)
        return text.encode() if values_type in (pa.binary(), pa.large_binary()) else text
    column = pa.array([None if i % 7 == 0 else value(i) for i in range(rows + 5)], values_type).slice(5)
    table = pa.table({"k": pa.array(range(rows), pa.int64()), "v": column})
    for text, kept in [("k % 3 = 0", lambda i: i % 3 == 0), ("k < 200 or k > 990", lambda i: i < 200 or i > 990)]:
        mask = pa.array([kept(i) for i in range(rows)])
        assert Filter(text).apply_arrow_table(table).equals(table.filter(mask))


VIEW_TYPES = {
    "string_view": pa.string_view(),
    "binary_view": pa.binary_view(),
    "list of string_view": pa.list_(pa.string_view()),
    "struct of string_view": pa.struct([pa.field("t", pa.string_view())]),
}


def _view_value(name, i):
    # Inline (at most 12 bytes) and out-of-line values both.
    text = ("long text past the inline views " if i % 2 else "") + str(i)
    return {"string_view": text, "binary_view": text.encode(), "list of string_view": [text, None],
            "struct of string_view": {"t": text}}[name]


@pytest.mark.parametrize("name", VIEW_TYPES)
@pytest.mark.parametrize("predicate", ["k % 3 = 0", "k > 990 or k < 5", "k < 0"])
def test_view_columns_are_carried_as_polars_and_duckdb_keep_them(name, predicate):
    import duckdb
    import polars as pl
    rows = 1000
    column = pa.array([None if i % 7 == 0 else _view_value(name, i) for i in range(rows + 5)],
                      VIEW_TYPES[name]).slice(5)
    table = pa.table({"k": pa.array(range(rows), pa.int64()), "v": column})
    got = Filter(predicate).apply_arrow_table(table)
    assert got.schema == table.schema
    polars = pl.from_arrow(table).filter(pl.sql_expr(predicate)).to_arrow()
    assert got.to_pylist() == polars.to_pylist()
    con = duckdb.connect()
    con.register("t", table)
    assert got.column("k").to_pylist() == [r[0] for r in con.sql(f"select k from t where {predicate}").fetchall()]
    structs = pa.StructArray.from_arrays([table["k"].combine_chunks(), column], names=["k", "v"])
    assert Filter(predicate).apply_arrow_array(structs).to_pylist() == got.to_pylist()


@pytest.mark.parametrize("predicate, kept", [
    ("s = 'long text past the inline views 3'", [3]),
    ("s like '%views 1%'", [1]),
    ("s is null", [0]),
    ("length(s) = 1", [2]),
])
def test_a_string_view_column_read_by_the_predicate(predicate, kept):
    table = pa.table({"k": [0, 1, 2, 3], "s": pa.array([None, "long text past the inline views 1", "2",
                                                       "long text past the inline views 3"], pa.string_view())})
    got = Filter(predicate).apply_arrow_table(table)
    assert got.schema == table.schema and got.column("k").to_pylist() == kept


def _text(offsets, data, arrow_type=pa.utf8()):
    import struct
    return pa.Array.from_buffers(arrow_type, len(offsets) - 1,
                                 [None, pa.py_buffer(struct.pack(f"<{len(offsets)}i", *offsets)), pa.py_buffer(data)])


@pytest.mark.parametrize("column, predicate, message", [
    # A column the predicate does not read, at a row it keeps.
    (lambda: _text([0, 1, 9, 3], b"abc"), "a > 1", "offsets outside its data"),
    (lambda: _text([0, 9, 1, 3], b"abc", pa.binary()), "a > 1", "offsets outside its data"),
    (lambda: _text([0, 1, 2, 3], b"a\xffc"), "a > 1", "UTF8"),
    # Every row kept, by the mask or by the literal: the whole column.
    (lambda: _text([0, 9, 1, 3], b"abc"), "a > 0", "out of bounds"),
    (lambda: _text([0, 1, 2, 3], b"\xffbc"), "true", "UTF8"),
    # A column the predicate reads: in full, even at rows it drops.
    (lambda: _text([0, 9, 1, 3], b"abc"), "a > 2 and s = 'c'", "out of bounds"),
    # A layout gathered by Arrow's kernel: in full.
    (lambda: pa.ListArray.from_buffers(pa.list_(pa.int8()), 3, [None, pa.py_buffer(b"\0\0\0\0\x09\0\0\0\x01\0\0\0\x03\0\0\0")],
                                       children=[pa.array([1, 2, 3], pa.int8())]), "a > 2", "out of bounds"),
])
def test_malformed_columns_are_refused_before_their_rows_are_read(column, predicate, message):
    table = pa.table({"a": [1, 2, 3], "s": column()})
    with pytest.raises(ValueError, match=message):
        Filter(predicate).apply_arrow_table(table)


@pytest.mark.parametrize("op", ["<", "<=", ">", ">=", "=", "<>"])
@pytest.mark.parametrize("constant", [1.0, -2.5, 1e300])
def test_float_comparisons_with_a_constant_rank_nan_above_every_number(op, constant):
    import math
    import operator
    values = [1.0, -0.0, 0.0, math.nan, -math.inf, math.inf, None, -2.5, 1e300]
    table = pa.table({"x": pa.array(values, pa.float64()), "f": pa.array(values, pa.float32())})
    compare = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge, "=": operator.eq,
               "<>": operator.ne}[op]
    key = lambda v: (1, 0.0) if math.isnan(v) else (0, v)
    for column in ["x", "f"]:
        typed = table[column].to_pylist()
        k = float(pa.scalar(constant, pa.float32()).as_py()) if column == "f" and constant != 1e300 else constant
        left = [v is not None and compare(key(v), key(k)) for v in typed]
        right = [v is not None and compare(key(k), key(v)) for v in typed]
        assert Filter(f"{column} {op} {constant!r}").apply_arrow_table(table).num_rows == sum(left)
        assert Filter(f"{constant!r} {op} {column}").apply_arrow_table(table).num_rows == sum(right)


@pytest.mark.parametrize("zone, peer_zone", [
    ("Etc/UTC", "Etc/UTC"), ("Etc/GMT", "Etc/GMT"), ("GMT", "GMT"), ("Z", "UTC"),
    ("Asia/Calcutta", "Asia/Calcutta"), ("Europe/Kiev", "Europe/Kiev"),
])
def test_a_zone_named_by_an_alias_reads_as_its_zone(zone, peer_zone):
    # duckdb exports its TIMESTAMPTZ as Etc/UTC: such a column is read under
    # the zone it names and keeps its own zone name.
    duckdb = pytest.importorskip("duckdb")
    import datetime as dt

    from kestrum._native import Selector

    instants = [dt.datetime(2023, 12, 31, 20, tzinfo=dt.timezone.utc), dt.datetime(2024, 7, 1, tzinfo=dt.timezone.utc),
                None]
    t = pa.table({"ts": pa.array(instants, pa.timestamp("us", tz=zone)), "i": [1, 2, 3]})
    u = pa.table({"ts": pa.array(instants, pa.timestamp("us", tz="UTC")), "i": [1, 2, 3]})
    kept = Filter("ts > '2024-06-01T00:00:00Z'").apply_arrow_table(t)
    assert kept.schema == t.schema
    assert kept.column("i").to_pylist() == [
        r[0] for r in duckdb.sql("select i from u where ts > TIMESTAMPTZ '2024-06-01 00:00:00+00'").fetchall()]
    out = Selector("ts, year(ts) as y").apply_arrow_table(t)
    assert out.schema.field("ts").type == t.schema.field("ts").type
    assert out.column("y").to_pylist() == [
        r[0] for r in duckdb.sql(f"select year(ts AT TIME ZONE '{peer_zone}') from u").fetchall()]
