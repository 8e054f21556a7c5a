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
