"""The user-function registry from Python: registering, listing, describing
and removing functions, the signature field, and calls of one row."""

import re

import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import Field, Filter, Selector, Term


@pytest.fixture
def clean():
    yield
    for name in native.user_functions():
        native.unregister_user_function(name)


def test_register_list_describe_remove(clean):
    sig = native.register_user_function("Util", "Scale", ["a: float64", "b: float64"], "float64", lambda a, b=1.5: a * b,
                                        defaults={"B": 1.5})
    assert native.user_functions() == ["util.scale"]
    assert native.user_function_signature("UTIL.SCALE") == sig
    assert isinstance(sig, Field) and sig.name == "util.scale" and not sig.nullable
    assert [c.name for c in sig] == ["a", "b"]
    assert [c.metadata.get("FUNCTION:default") for c in sig] == [None, "1.5"]
    assert sig.metadata.get("FUNCTION:returns").endswith(" null")
    assert Term.call("util.scale", ["x"]) == Term("util.scale(x)")
    assert native.unregister_user_function("util.scale") is True
    assert native.unregister_user_function("util.scale") is False
    assert native.user_function_signature("util.scale") is None
    assert native.user_functions() == []


def test_registering_again_replaces(clean):
    native.register_user_function("u", "f", [], "int64", lambda: 1)
    native.register_user_function("u", "f", ["x: int64"], "int64", lambda x: x)
    assert native.user_functions() == ["u.f"]
    assert len(native.user_function_signature("u.f")) == 1


def test_names_are_kept_in_byte_order(clean):
    for ns, name in [("b", "x"), ("a", "z"), ("a", "b"), ("A", "_c")]:
        native.register_user_function(ns, name, [], "int64", len)
    assert native.user_functions() == ["a._c", "a.b", "a.z", "b.x"]


def test_returns_as_field_and_parameters_as_struct(clean):
    sig = native.register_user_function("u", "g", Field.from_str("p: struct<a: int64, b: utf8>"),
                                        Field.from_str("anything: int64 not null"), print)
    assert [c.name for c in sig] == ["a", "b"]
    assert sig.metadata.get("FUNCTION:returns") == "int64 not null"
    plain = native.register_user_function("u", "h", Field.from_str("x: int64"), "utf8", print)
    assert len(plain) == 0
    assert plain.metadata.get("FUNCTION:returns") == "utf8 null"
    # A pyarrow field keeps its nullability; a pyarrow type has none to keep.
    for returns, text in [(pa.field("r", pa.int64(), nullable=False), "int64 not null"),
                          (pa.field("r", pa.int64()), "int64 null"), (pa.int64(), "int64 null")]:
        sig = native.register_user_function("u", "k", [], returns, print)
        assert sig.metadata.get("FUNCTION:returns") == text
        assert Term("u.k()").field("row: struct<a: int64>").nullable == (not text.endswith("not null"))


@pytest.mark.parametrize("call, message", [
    (lambda: native.register_user_function("u", "9x", [], "int64", print),
     'invalid record value at $.function: expected an identifier as the function name, got "9x"'),
    (lambda: native.register_user_function("", "f", [], "int64", print),
     'invalid record value at $.function: expected an identifier as the function namespace, got ""'),
    (lambda: native.user_function_signature("nodot"),
     'invalid record value at $.function: expected a function spelled `namespace.name`, got "nodot"'),
    (lambda: native.unregister_user_function("util.scale.extra"),
     'invalid record value at $.function: expected an identifier as the function name, got "scale.extra"'),
    (lambda: native.register_user_function("u", "f", ["a: int64", "b: int64"], "int64", print, defaults={"a": 1}),
     "invalid record value at $.u.f.b: expected every parameter after a defaulted one to carry a default too"),
    (lambda: native.register_user_function("u", "f", ["a: int64"], "int64", print, defaults={"c": 1}),
     'expected a default for one of the parameters, got "c"'),
    (lambda: native.register_user_function("u", "f", ["a: int64", "A: int64"], "int64", print),
     'invalid record value at $.u.f: expected each parameter once, got "A" twice'),
])
def test_refusals(clean, call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message
    assert native.user_functions() == []


def test_argument_types(clean):
    with pytest.raises(TypeError):
        native.register_user_function("u", "f", [], "int64", print, defaults=[("a", 1)])
    with pytest.raises(TypeError):
        native.register_user_function("u", "f", [], "int64", print, vectorized=1)
    with pytest.raises(TypeError):
        native.register_user_function(1, "f", [], "int64", print)
    with pytest.raises(ValueError, match="int8"):
        native.register_user_function("u", "f", ["a: int8"], "int64", print, defaults={"a": 300})


def test_default_for_the_last_parameter_only(clean):
    sig = native.register_user_function("u", "f", ["a: int64", "b: float64"], "float64", print, defaults={"b": 1.5})
    assert [c.metadata.get("FUNCTION:default") for c in sig] == [None, "1.5"]


@pytest.fixture
def testing_registry(t):
    yield t
    for name in t.user_functions():
        t.unregister_user_function(name)


def test_row_calls_convert_both_ways(testing_registry):
    t = testing_registry
    t.register_user_function("u", "scale", ["a: float64", "b: float64"], "float64", lambda a, b: a * b)
    assert t.call_user_function_row("u.scale", [2.0, 3.0]) == 6.0
    t.register_user_function("u", "label", ["s: utf8", "n: int64"], "utf8", lambda s, n: f"{s}:{n}")
    assert t.call_user_function_row("u.label", ["é", 7]) == "é:7"


def test_a_failing_call_names_the_function_and_the_exception(testing_registry):
    t = testing_registry

    def fails(x):
        raise KeyError("x")

    t.register_user_function("Util", "Fails", ["x: int64"], "int64", fails)
    with pytest.raises(ValueError) as e:
        t.call_user_function_row("util.fails", [1])
    assert str(e.value) == "invalid record value at $.util.fails: KeyError: 'x'"
    t.register_user_function("u", "odd", [], "int64", lambda: object())
    with pytest.raises(ValueError, match=r"^invalid record value at \$\.u\.odd: TypeError: unsupported value type"):
        t.call_user_function_row("u.odd", [])


def test_an_interrupt_stays_an_interrupt(testing_registry):
    t = testing_registry

    def interrupted(x):
        raise KeyboardInterrupt("stop")

    t.register_user_function("u", "stop", ["x: int64"], "int64", interrupted)
    with pytest.raises(KeyboardInterrupt, match="stop"):
        t.call_user_function_row("u.stop", [1])
    # Nothing of it is left behind for the next failure.
    t.register_user_function("u", "bad", [], "int64", lambda: 1 / 0)
    with pytest.raises(ValueError, match="ZeroDivisionError: division by zero"):
        t.call_user_function_row("u.bad", [])


def test_calls_from_many_threads(testing_registry):
    import threading

    t = testing_registry
    t.register_user_function("u", "inc", ["x: int64"], "int64", lambda x: x + 1)
    results = [None] * 8

    def work(i):
        results[i] = [t.call_user_function_row("u.inc", [k]) for k in range(200)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert results == [list(range(1, 201))] * 8


def test_calls_complete_defaults_and_skip_nulls_on_both_tiers(clean):
    import pyarrow as pa
    from kestrum._native import Selector

    calls = []

    def f(a, b):
        calls.append((a, b))
        return a * 10 + b

    native.register_user_function("ns", "f", ["a: int64 not null", "b: int64"], "int64", f, defaults={"b": 1})
    table = pa.table({"x": pa.array([5, None, 2], pa.int64())})
    root = Field.from_arrow(pa.field("row", pa.struct(table.schema), False))
    bound = Term.parse("ns.f(x)").bind(root)
    # The missing argument takes its stored default; a null for the
    # parameter that is not nullable answers null without a call.
    assert [bound.eval(r) for r in table.to_pylist()] == [51, None, 21]
    assert calls == [(5, 1), (2, 1)]
    calls.clear()
    assert Selector("ns.f(x) as v").apply_arrow_table(table).column("v").to_pylist() == [51, None, 21]
    assert calls == [(5, 1), (2, 1)]


@pytest.mark.parametrize("vectorized", [False, True])
def test_an_answer_declared_not_null_is_null_where_no_call_is_made_on_every_road(clean, vectorized):
    import pyarrow.compute as pc

    def add_one(a):
        return pc.add(a, 1) if vectorized else a + 1

    native.register_user_function("q", "nn", [Field("a", "int64", False)], Field("r", "int64", False), add_one,
                                  vectorized=vectorized)
    table = pa.table({"x": pa.array([5, None, 2], pa.int64())})
    root = Field("row", "struct<x: int64>")
    # The row whose argument is null for a parameter that is not nullable
    # answers null, so the call's field is nullable.
    assert Term("q.nn(x)").field(root).nullable
    bound = Term("q.nn(x)").bind(root)
    assert [bound.eval(r) for r in table.to_pylist()] == [6, None, 3]
    assert bound.evaluate_arrow_batch(table.to_batches()[0]).to_pylist() == [6, None, 3]
    assert Selector("q.nn(x) as y").apply_arrow_table(table).column("y").to_pylist() == [6, None, 3]
    assert Filter("q.nn(x) > 3").apply_arrow_table(table).column("x").to_pylist() == [5]
    assert Selector("q.nn(x) as y").apply_records(table.to_pylist(), root).collect() == [{"y": 6}, {"y": None}, {"y": 3}]


@pytest.mark.parametrize("text, message", [
    ("ns.f()", "invalid record value at $: expected ns.f to take 1 to 2, got 0 argument(s)"),
    ("ns.f(x, x, x)", "invalid record value at $: expected ns.f to take 1 to 2, got 3 argument(s)"),
    ("ns.g(x)", "invalid record value at $: expected a registered function for ns.g, got none; "
                "register it before binding"),
])
def test_call_refusals_name_their_place_once(clean, text, message):
    native.register_user_function("ns", "f", ["a: int64", "b: int64"], "int64", print, defaults={"b": 1})
    with pytest.raises(ValueError) as e:
        Term.parse(text).bind(Field("row", "struct<x: int64>", False))
    assert str(e.value) == message



@pytest.mark.parametrize("answer, expected", [
    # Another type that casts to the declared return is cast.
    (lambda x: pa.array(["1", "2", "3"]), [1, 2, 3]),
    (lambda x: pa.array([1.0, None, 3.0]), [1, None, 3]),
    (lambda x: pa.array(["a", "2", "3"]), "expected a whole number, got string"),
    (lambda x: pa.array([1, 2]), "incompatible Arrow record schema: user function t.f answered 2 rows for a batch of 3"),
])
def test_a_vectorized_answer_is_held_to_the_batch_and_cast_to_the_return(clean, answer, expected):
    native.register_user_function("t", "f", ["x: int64"], "int64", answer, vectorized=True)
    bound = Term("t.f(a)").bind(Field("row", "struct<a: int64>"))
    batch = pa.record_batch({"a": pa.array([1, 2, 3])})
    if isinstance(expected, list):
        out = bound.evaluate_arrow_batch(batch)
        assert out.type == pa.int64() and out.to_pylist() == expected
        return
    # Every road tells the refusal in its own words, once.
    messages = set()
    for road in [lambda: bound.evaluate_arrow_batch(batch), lambda: Filter("t.f(a) > 0").apply_arrow_batch(batch),
                 lambda: Selector("t.f(a) as v").apply_arrow_batch(batch)]:
        with pytest.raises(ValueError, match=re.escape(expected)) as raised:
            road()
        messages.add(str(raised.value))
    assert len(messages) == 1, messages
