"""One row per fault the expression classes mend: each row states the sound
behaviour a faulty build would miss."""

import pickle
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import Filter, Term


def literal_without_a_data_type_raises():
    # Mended: the value converts but no data type holds it; a null constant
    # in its place would match rows the caller never meant.
    with pytest.raises(ValueError):
        Term.literal([1, "a"])


def literal_of_a_mapping_is_a_map_constant():
    # Mended: the inferred map type was wrapped twice and refused.
    t = Term.literal({"a": 1, "b": None})
    assert "map(" in str(t) and "{'a': 1, 'b': null}" in str(t)


def struct_terms_text_reads_back():
    s = Term("struct(struct(1 as a) as b, [struct(2 as c)] as \"select\")")
    assert Term(str(s)) == s


def nested_constants_read_back():
    # Mended: a serie, map or struct constant is written as a cast of its
    # items, which read back as a cast node rather than the constant.
    for value in ([{"a": 1}], [1, 2], [], [[1], [2, None]], {"a": 1, "b": None}, {}, [{"k": [1.5]}]):
        t = Term.literal(value)
        assert Term(str(t)) == t and pickle.loads(pickle.dumps(t)) == t
    typed = Term.typed_literal("struct<a: int64, b: utf8>", (1, "x"))
    assert Term(str(typed)) == typed
    # Cast by the builder, the constant is that literal too; a cast that
    # fails stays a cast, failing where it is evaluated.
    built = Term("[1, 2]").cast("serie<int32>")
    assert built.is_literal and Term(str(built)) == built
    assert not Term("cast([1.5] as serie<int32>)").is_literal


def negated_negative_reads_back():
    for t in [Term.typed_literal("int8", -128).negate(), -(-Term.column("a")), Term.literal(-(2**63)).negate()]:
        assert "--" not in str(t)
        assert Term(str(t)) == t


def poisoned_registry_raises():
    code = textwrap.dedent("""
        import _kestrum_testing as t
        t.poison_user_function_registry()
        for call in [t.user_functions, lambda: t.unregister_user_function("u.f"),
                     lambda: t.user_function_signature("u.f"),
                     lambda: t.register_user_function("u", "g", [], "int64", print)]:
            try:
                print(call())
            except ValueError as e:
                print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["invalid record value at $.function: the function registry lock is poisoned"] * 4


def interrupt_in_a_user_function_stays_one():
    import _kestrum_testing as t

    def stop():
        raise KeyboardInterrupt

    t.register_user_function("fault", "stop", [], "int64", stop)
    try:
        with pytest.raises(KeyboardInterrupt):
            t.call_user_function_row("fault.stop", [])
    finally:
        t.unregister_user_function("fault.stop")


def documents_without_a_readable_text_are_refused():
    # Mended: these read, then pickled to texts that do not parse.
    for document, reason in [
        ('{"path": []}', "expected a path of at least one segment, got none"),
        ('{"path": [{"field": "a"}, {"field": ""}]}', "expected a non-empty field name, got an empty one"),
        ('{"parameter": ""}', "expected a non-empty parameter name, got an empty one"),
        ('{"struct": [["", {"parameter": "p"}]]}', "expected a non-empty struct field name, got an empty one"),
    ]:
        with pytest.raises(ValueError, match="invalid schema JSON: " + reason):
            Term.from_json(document)
    t = Term.from_json('{"struct": [["x", {"path": [{"field": "a"}, {"field": "b c"}]}]]}')
    assert pickle.loads(pickle.dumps(t)) == t


def table_failures_read_as_themselves():
    # Mended: "Unknown error: X. Detail: X" through tables.
    table = pa.table({"a": [1, 2], "s": ["x", "y"]})
    for apply in [lambda: Filter("a / 0 > 1").apply_arrow_table(table),
                  lambda: Filter("a / 0 > 1").apply_arrow(table),
                  lambda: native.Expression("select a / 0 as c").apply_arrow_table(table),
                  lambda: native.Expression("select a / 0 as c").apply_arrow_batch(table.to_batches()[0])]:
        with pytest.raises(ValueError) as raised:
            apply()
        assert str(raised.value) == "division by zero"
    with pytest.raises(ValueError) as raised:
        native.Selector("s int64 not null").apply_arrow_table(table)
    message = str(raised.value)
    assert message.startswith('invalid record value at $.s: expected every value to fit the required column "s", got ')
    assert "Invalid:" not in message and "Detail:" not in message


def record_failures_carry_one_prefix():
    # Mended: "Arrow schema error: Invalid: incompatible Arrow record schema: ...",
    # then "Arrow schema error: External error: incompatible Arrow record schema: ..."
    batch = pa.record_batch({"s": ["a"]})
    # not `s` alone: a selector that publishes its input unchanged hands any batch back
    bound = native.Selector("s as t").bind(native.Field("row", "struct<s: int64>", False))
    with pytest.raises(ValueError) as raised:
        bound.apply_arrow_batch(batch)
    assert str(raised.value) == ("incompatible Arrow record schema: "
                                 "Arrow datatype string differs from the s field's int64")


def builders_refuse_what_does_not_read_back():
    # Mended: `a in ()`, `""` and `a.""` were built, written, and then
    # refused by the text reader and by unpickling.
    empty_in = "expected at least one value in the `in` list"
    empty_name = "invalid field path expression at byte 0: expected a non-empty field name, got an empty one"
    for build, message in [
        (lambda: Term.column("a").is_in([]), "invalid expression expression at byte 0: " + empty_in),
        (lambda: Term.from_json('{"in": [{"path": [{"field": "a"}]}, []]}'),
         "invalid schema JSON: " + empty_in + " at line 1 column 38"),
        (lambda: Term.column(""), empty_name),
        (lambda: Term.column("a").child(""), empty_name),
        (lambda: Term.column("a").path(["b", ""]), empty_name),
        (lambda: Term.parameter(""),
         "invalid expression expression at byte 0: expected a non-empty parameter name, got an empty one"),
        (lambda: Term.case([], 1), "invalid expression expression at byte 0: expected at least one `when` branch"),
        (lambda: Term.call("concat", []),
         "invalid expression expression at byte 0: expected concat to take at least 1 argument(s), got 0 argument(s)"),
        (lambda: Term.call("LCASE", ["a", "b"]),
         "invalid expression expression at byte 0: expected lower to take exactly 1 argument(s), got 2 argument(s)"),
    ]:
        with pytest.raises(ValueError) as raised:
            build()
        assert str(raised.value) == message
    for t in (Term.column("a").is_in([1]), Term.column("a b").child("c d"), Term.case([("a", 1)], 0),
              Term.call("substring", ["a", 1])):
        assert Term(str(t)) == t and pickle.loads(pickle.dumps(t)) == t


def refusals_name_what_they_refuse():
    # Mended: a chain's depth, a document's column, the input field.
    with pytest.raises(ValueError, match="expected nesting within the hard limit of 32, got 100000$"):
        Term("+".join(["a"] * 100_000))
    with pytest.raises(ValueError, match="expected value at line 1 column 1$"):
        Term.from_json("[1]")
    for apply in [lambda: native.Selector("a").apply_field(native.Field("x", "int8")),
                  lambda: native.Expression("where a > 1").apply_field(native.Field("x", "int8"))]:
        with pytest.raises(ValueError, match='expected a struct root, got field "x" of int8'):
            apply()


def bound_selectors_project_batches_of_a_nullable_root():
    # Mended: a root that allows null (the default of field text) refused every
    # batch, even for `*`; and `is_all` followed the identity flag.
    batch = pa.record_batch({"a": [1], "b": [2]})
    for root in ["row: struct<a: int64, b: int64>", "row: struct<a: int64, b: int64> not null"]:
        everything = native.Selector.all().bind(root)
        assert (everything.is_identity, everything.is_all) == (True, False)
        assert everything.apply_arrow_batch(batch).equals(batch)
        for text, want in [("b, a", {"b": [2], "a": [1]}), ("a + 1 as c", {"c": [2]})]:
            bound = native.Selector(text).bind(root)
            assert bound.apply_arrow_batch(batch).to_pydict() == want
            assert bound.apply_arrow_reader(pa.RecordBatchReader.from_batches(batch.schema, [batch])).read_all().to_pydict() == want


@pytest.mark.parametrize("check", [
    literal_without_a_data_type_raises,
    literal_of_a_mapping_is_a_map_constant,
    struct_terms_text_reads_back,
    nested_constants_read_back,
    negated_negative_reads_back,
    poisoned_registry_raises,
    interrupt_in_a_user_function_stays_one,
    documents_without_a_readable_text_are_refused,
    table_failures_read_as_themselves,
    record_failures_carry_one_prefix,
    builders_refuse_what_does_not_read_back,
    refusals_name_what_they_refuse,
    bound_selectors_project_batches_of_a_nullable_root,
], ids=lambda f: f.__name__)
def test_fault(check):
    check()
