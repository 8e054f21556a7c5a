"""Term from Python: construction, builders, operators, inspection, and the
text, JSON, pickle, copy and hash round trips over generated terms."""

import copy
import dataclasses
import datetime
import decimal
import json
import pickle
import re
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import kestrum._native as native
from kestrum._native import DataType, Filter, Scalar, Term

RESERVED = ["and", "or", "not", "is", "null", "true", "false", "in", "between", "like", "ilike", "glob", "escape",
            "case", "when", "then", "else", "end", "cast", "try_cast", "as", "distinct", "from", "select", "where"]
FUNCTIONS = ["lower", "upper", "length", "substring", "trim", "starts_with", "ends_with", "contains", "concat",
             "year", "month", "day", "hour", "truncate", "coalesce", "if_null", "size", "get", "slice"]
COMPARISONS = ["=", "<>", "<", "<=", ">", ">=", "is distinct from", "is not distinct from"]


@dataclasses.dataclass
class Point:
    x: int
    label: str


# ---- Generated terms -------------------------------------------------------------

names = st.one_of(
    st.sampled_from(["a", "b", "price", "_x", "A1", "é", "a b", 'say "hi"', "it's", "1a", "a.b"]),
    st.sampled_from(RESERVED + [w.upper() for w in RESERVED]),
    st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=5),
)

plain_values = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63), 2**63 - 1),
    st.integers(0, 2**64 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1e-300, 1e300, 0.1, -2.5]),
    st.text(max_size=6),
    st.binary(max_size=4),
    st.dates(),
    st.decimals(allow_nan=False, allow_infinity=False, places=2, min_value=-10**6, max_value=10**6),
)

typed_values = st.one_of(
    st.tuples(st.just("int8"), st.integers(-128, 127)),
    st.tuples(st.just("uint8"), st.integers(0, 255)),
    st.tuples(st.just("int16"), st.integers(-(2**15), 2**15 - 1)),
    st.tuples(st.just("float32"), st.floats(width=32)),
    st.tuples(st.just("utf8"), st.text(max_size=4)),
)

leaves = st.one_of(
    names.map(Term.column),
    plain_values.map(Term.literal),
    typed_values.map(lambda p: Term.typed_literal(*p)),
    st.sampled_from(["p", "q", "select"]).map(Term.parameter),
    st.tuples(names, names, st.integers(-3, 3)).map(lambda p: Term.column(p[0]).child(p[1]).at(p[2])),
)

dtypes = st.sampled_from(["int64", "utf8", "float64", "boolean", "date32", "decimal128(10, 2)", "list<int32>"])


def extend(children):
    pair = st.tuples(children, children)
    return st.one_of(
        pair.map(lambda p: p[0] + p[1]),
        pair.map(lambda p: p[0] - p[1]),
        pair.map(lambda p: p[0] * p[1]),
        pair.map(lambda p: p[0] / p[1]),
        pair.map(lambda p: p[0] % p[1]),
        pair.map(lambda p: p[0] & p[1]),
        pair.map(lambda p: p[0] | p[1]),
        children.map(lambda t: ~t),
        children.map(lambda t: -t),
        st.tuples(children, st.sampled_from(COMPARISONS), children).map(lambda p: p[0].compare(p[1], p[2])),
        st.tuples(children, st.lists(children, min_size=1, max_size=3)).map(lambda p: p[0].is_in(p[1])),
        st.tuples(children, children, children).map(lambda p: p[0].between(p[1], p[2])),
        children.map(lambda t: t.is_null()),
        children.map(lambda t: t.is_not_null()),
        pair.map(lambda p: p[0].like(p[1])),
        pair.map(lambda p: p[0].ilike(p[1])),
        pair.map(lambda p: p[0].glob(p[1])),
        st.tuples(children, dtypes).map(lambda p: p[0].cast(p[1])),
        st.tuples(children, dtypes).map(lambda p: p[0].try_cast(p[1])),
        children.map(lambda t: Term.call("lower", [t])),
        st.tuples(children, children, children).map(lambda p: Term.call("substring", list(p))),
        st.lists(children, min_size=1, max_size=3).map(lambda ts: Term.call("coalesce", ts)),
        st.tuples(st.lists(pair, min_size=1, max_size=2), st.one_of(st.none(), children)).map(lambda p: Term.case(*p)),
        st.tuples(children, names).map(lambda p: p[0].child(p[1])),
        st.tuples(children, st.integers(-3, 3)).map(lambda p: p[0].at(p[1])),
        st.tuples(children, st.one_of(st.none(), st.integers(-3, 3))).map(lambda p: p[0].slice(p[1])),
        st.lists(st.tuples(children, names), min_size=1, max_size=3).map(
            lambda fs: Term("struct(" + ", ".join(f"{t} as {quote(n)}" for t, n in fs) + ")")),
        st.lists(pair, max_size=2).map(lambda es: Term("{" + ", ".join(f"{k}: {v}" for k, v in es) + "}")),
        st.lists(children, max_size=3).map(lambda es: Term("[" + ", ".join(str(e) for e in es) + "]")),
    )


def quote(name):
    return '"' + name.replace('"', '""') + '"'


terms = st.recursive(leaves, extend, max_leaves=12)

FAST = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@FAST
@given(terms)
def test_generated_terms_round_trip(t):
    text = str(t)
    assert Term(text) == t, text
    assert Term.parse(text) == t
    document = t.into_json()
    json.loads(document)
    assert Term.from_json(document) == t, document
    assert pickle.loads(pickle.dumps(t)) == t
    assert copy.copy(t) == t and copy.copy(t) is not t
    assert copy.deepcopy(t) == t
    assert eval(repr(t), {"Term": Term}) == t
    assert hash(Term(text)) == hash(t)
    assert str(Term(text)) == text


@FAST
@given(terms)
@example(Term("not ((a or b or c) and (d or e))"))
@example(Term("not (a and b)"))
def test_simplify_never_adds_nodes(t):
    assert t.simplify().node_count() <= t.node_count()


@FAST
@given(terms, terms)
def test_order_agrees_with_equality(a, b):
    assert (a < b) + (a == b) + (a > b) == 1
    assert (a <= b) == (not a > b)
    if a == b:
        assert hash(a) == hash(b)


# ---- Texts that need care ---------------------------------------------------------


@pytest.mark.parametrize("word", RESERVED + [w.upper() for w in RESERVED] + [w.title() for w in RESERVED])
def test_reserved_words_are_quoted_and_read_back(word):
    assert native.expression_needs_quoting(word)
    t = Term.column(word)
    assert str(t) == f'"{word}"'
    assert Term(str(t)) == t
    p = Term.parameter(word)
    assert Term(str(p)) == p


@pytest.mark.parametrize("name, needs", [
    ("", True), ("_", False), ("a1", False), ("price_2", False), ("1a", True), ("a-b", True), ("a b", True),
    ("é", True), ("selected", False), ("try_casts", False), ("try_cast", True), ('a"b', True),
])
def test_needs_quoting(name, needs):
    assert native.expression_needs_quoting(name) is needs
    if name:
        assert Term(str(Term.column(name))) == Term.column(name)


def test_vocabularies_are_fresh_lists():
    v = native.expression_vocabularies()
    assert list(v) == ["comparisons", "functions", "verbs"]
    assert v["comparisons"] == COMPARISONS
    assert v["functions"] == FUNCTIONS
    assert v["verbs"] == ["insert into", "insert overwrite", "upsert into", "delete from"]
    v["functions"].clear()
    assert native.expression_vocabularies()["functions"] == FUNCTIONS
    with pytest.raises(TypeError):
        native.expression_needs_quoting(1)


@pytest.mark.parametrize("build", [
    lambda: Term.typed_literal("int8", -128).negate(),
    lambda: Term.typed_literal("int16", -5).negate().negate(),
    lambda: Term.literal(-(2**63)).negate(),
    lambda: -(-Term.column("a")),
    lambda: -Term.typed_literal("uint8", 5),
    lambda: Term.literal(-1) - Term.literal(-1),
    lambda: Term.column("a") - (-Term.column("b")),
    lambda: Term.literal(-1.5).negate().negate(),
    lambda: -Term.typed_literal("float64", float("-inf")),
])
def test_negated_negatives_read_back(build):
    t = build()
    assert "--" not in str(t)
    assert Term(str(t)) == t
    assert Term.from_json(t.into_json()) == t


@pytest.mark.parametrize("value", [Point(1, "x"), [Point(2, "y")], [[1], []], [1, 2], {"k": [1, 2]}])
def test_nested_literals_read_back(value):
    # A nested constant is written as a cast of its items, which reads back
    # as the constant itself.
    t = Term.literal(value)
    assert Term.from_json(t.into_json()) == t
    assert Term(str(t)) == t
    assert pickle.loads(pickle.dumps(t)) == t


def test_nested_literal_text_binds_to_the_same_constant():
    """The cast text of a nested constant is a cast of a constructor: it
    reads back as that cast, and binding folds it to the same constant, also
    for structs inside series and maps."""
    import pyarrow as pa
    root = native.Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int64())]), False))
    for value in [Point(1, "x"), [Point(2, "y")], [[1], []], [1, 2], {"k": [1, 2]}, [{"a": 1}],
                  {"p": Point(3, "z")}, [[Point(4, "w")]]]:
        t = Term.literal(value)
        read = Term(str(t))
        assert read.bind(root).term == t.bind(root).term, str(t)
        assert read.bind(root).eval([1]) == t.bind(root).eval([1])


def test_nested_literals_read_back_from_json():
    for value in [Point(1, "x"), [Point(2, "y")], [[1], []], [1, 2]]:
        t = Term.literal(value)
        assert Term.from_json(t.into_json()) == t


@pytest.mark.parametrize("literal, expected", [
    # A literal is also read in its sequence form, [dtype, value].
    ('[{"type":"int64"},{"type":"i64","value":5}]', Term.literal(5)),
    ('{"value":{"type":"i64","value":5},"dtype":{"type":"int64"}}', Term.literal(5)),
    ('[{"type":"int64"}]', "invalid length 1, expected struct StructuralLiteral with 2 elements"),
    ('[]', "invalid length 0, expected struct StructuralLiteral with 2 elements"),
    ('5', "invalid type: integer `5`, expected struct StructuralLiteral"),
])
def test_literals_read_from_either_json_form(literal, expected):
    document = '{"literal":' + literal + '}'
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=re.escape(expected)):
            Term.from_json(document)
    else:
        assert Term.from_json(document) == expected


# ---- Limits -------------------------------------------------------------------------

LIMIT_RE = r"invalid expression expression at byte 0: "


def chain(depth):
    # A left-deep arithmetic chain: depth levels.
    return "a" + " + 1" * (depth - 1)


def in_list(nodes):
    # `a in (...)`: one node for `in`, one for `a`, one per candidate.
    return "a in (" + ", ".join(["1"] * (nodes - 2)) + ")"


def test_depth_limit_in_text_and_json():
    t32 = Term(chain(32))
    assert t32.depth() == 32
    t32.check_budget()
    assert Term.from_json(t32.into_json()) == t32
    with pytest.raises(ValueError, match="nesting within the hard limit of 32, got 33"):
        Term(chain(33))
    deep = t32 + 1
    assert deep.depth() == 33
    with pytest.raises(ValueError, match=LIMIT_RE + "expected nesting within the hard limit of 32, got 33"):
        deep.check_budget()
    with pytest.raises(ValueError, match="32"):
        Term.from_json(deep.into_json())
    with pytest.raises(ValueError, match="nesting within the hard limit of 32"):
        Term("(" * 40 + "a" + ")" * 40)


def test_node_limit_in_text_and_json():
    full = Term(in_list(100_000))
    assert full.node_count() == 100_000
    full.check_budget()
    assert Term.from_json(full.into_json()) == full
    with pytest.raises(ValueError, match="expected at most 100000 nodes"):
        Term(in_list(100_001))
    over = Term.column("a").is_in([1] * 99_999)
    assert over.node_count() == 100_001
    with pytest.raises(ValueError, match=LIMIT_RE + "expected at most 100000 nodes, got at least 100001"):
        over.check_budget()
    with pytest.raises(ValueError, match="expected at most 100000 nodes"):
        Term.from_json(over.into_json())
    assert Term.column("a").is_in(range(200_000)).node_count() == 100_001


@pytest.mark.parametrize("head, step", [("a", ".b"), ("l", "[0]"), ("m", "['k']"), ("x.y.z[0]", " .y.z[0]")])
def test_long_paths_are_one_node_within_the_node_limit(head, step):
    # A path is read in one pass however long it is; its segments count
    # against the node limit, so one of more than 100,000 is refused.
    within = Term(head + step * 20_000)
    assert within.node_count() == 1 and Term.from_json(within.into_json()) == within
    over = head + step * 100_000
    with pytest.raises(ValueError, match=LIMIT_RE + "expected at most 100000 nodes, got at least 100001"):
        Term(over)


@pytest.mark.parametrize("text", [
    "a + a * a > a",
    '"a" = a and a in (a, 1, 1.0, 1, "a") and -1 < 1',
    "x.y = x and x[1] = x",
    # More distinct spellings than the parser remembers, then repeats.
    " or ".join(f"c{i % 6000} = {i % 7000}" for i in range(15_000)),
])
def test_spellings_read_again_give_the_same_terms_as_fresh_ones(text):
    # A column or number written again in one text shares the node read
    # first; the tree must be the one a fresh build gives, in every form.
    t = Term.parse(text)
    fresh = Term.from_json(t.into_json())
    assert fresh == t and hash(fresh) == hash(t) and fresh.stable_hash() == t.stable_hash()
    assert str(t) == str(fresh) and Term.parse(str(t)) == t
    assert pickle.loads(pickle.dumps(t)) == t


def test_path_segments_count_against_the_node_limit():
    within = Term.column("a").path(["b"] * 99_999)
    assert within.node_count() == 1
    within.check_budget()
    assert Term.from_json(within.into_json()) == within
    over = Term.column("a").path(["b"] * 100_000)
    assert over.node_count() == 100_001
    with pytest.raises(ValueError, match=LIMIT_RE + "expected at most 100000 nodes, got at least 100001"):
        over.check_budget()
    with pytest.raises(ValueError, match="expected at most 100000 nodes"):
        Term.from_json(over.into_json())


def test_case_nest_over_nested_literal_reads_back_from_json():
    t = Term.literal([[Point(1, "x")]])
    for _ in range(31):
        t = Term.case([(Term.column("c"), t)])
    assert t.depth() == 32
    assert Term.from_json(t.into_json()) == t


# ---- Robustness ------------------------------------------------------------------------

POSITION = re.compile(r" at byte (\d+)")


def mutate(text, data):
    raw = bytearray(text.encode())
    for _ in range(data.draw(st.integers(1, 3))):
        action = data.draw(st.sampled_from(["delete", "insert", "replace"]))
        at = data.draw(st.integers(0, len(raw)))
        piece = data.draw(st.sampled_from(list(b"()[]{}'\",.:;-+*/%<>=!`\\ \n\t0aZ_") + [0xC3, 0xFF, 0x80]))
        if action == "delete" and at < len(raw):
            del raw[at]
        elif action == "insert":
            raw.insert(at, piece)
        elif at < len(raw):
            raw[at] = piece
    return raw.decode(errors="replace")


def check_refusal(parse, text):
    try:
        parse(text)
    except ValueError as e:
        m = POSITION.search(str(e))
        assert m, str(e)
        assert int(m.group(1)) <= len(text.encode()), str(e)


@FAST
@given(terms, st.data())
def test_mutated_texts_raise_value_error_with_a_position(t, data):
    text = mutate(str(t), data)
    check_refusal(Term.parse, text)
    check_refusal(Filter.parse, text)
    check_refusal(native.FieldPath, text)


@FAST
@given(terms, st.data())
def test_mutated_documents_raise_value_error(t, data):
    text = mutate(t.into_json(), data)
    try:
        Term.from_json(text)
    except ValueError:
        pass


_P = '{"parameter": "p"}'


# Each refusal names the byte it stopped at: an empty object its closing
# brace, a bare kind name the end of the name.
@pytest.mark.parametrize("text, message", [
    ("{}", "expected value at line 1 column 2"),
    (" {\n}", "expected value at line 2 column 1"),
    ('"not"', "invalid type: unit variant, expected newtype variant at line 1 column 5"),
    ('"compare"', "invalid type: unit variant, expected tuple variant at line 1 column 9"),
    ('"case"', "invalid type: unit variant, expected struct variant at line 1 column 6"),
    ('{"Not": %s}' % _P, "unknown variant `Not`, expected one of `literal`"),
    ('{1: 2}', "key must be a string at line 1 column 2"),
    ('{"not" 1}', "expected `:` at line 1 column 8"),
    ('{"not": %s,"and": []}' % _P, "expected value at line 1 column 26"),
    ('{"not": %s;}' % _P, "expected value at line 1 column 26"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"not": %s} x' % _P, "trailing characters"),
])
def test_term_document_refusals(text, message):
    with pytest.raises(ValueError) as raised:
        Term.from_json(text)
    assert message in str(raised.value)


def test_stable_hash_is_the_same_in_another_process(xxh3_64):
    texts = ["a > 1 and b like 'x%'", "lower(\"select\") = 'é'", "case when a then [1, 2] else null end", "-(-a)"]
    here = [Term(t).stable_hash() for t in texts]
    for t, h in zip(texts, here):
        assert h == xxh3_64(str(Term(t)).encode())
        signed = h - 2**64 if h >= 2**63 else h
        assert hash(Term(t)) == (-2 if signed == -1 else signed)
    code = ("import kestrum._native as n, sys, json; "
            "print(json.dumps([n.Term(t).stable_hash() for t in json.loads(sys.argv[1])]))")
    out = subprocess.run([sys.executable, "-c", code, json.dumps(texts)], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == here


# ---- Builders -----------------------------------------------------------------------------


def test_text_operands_are_parsed_and_literals_are_not():
    a = Term.column("a")
    assert a.eq("b") == Term("a = b")
    assert a.eq("'b'") == Term("a = 'b'") == a.eq(Term.literal("b"))
    assert Term.literal("a + 1").as_literal()[0].as_py() == "a + 1"
    assert Term("a + 1") == a + 1
    assert Term.column("a.b").as_column() == "a.b"


def test_all_and_any_flatten_one_level():
    a, b, c = Term("a"), Term("b"), Term("c")
    assert Term.all([]) == Term.always_true() == Term("true")
    assert Term.any([]) == Term.always_false()
    assert Term.all([a]) is not a and Term.all([a]) == a
    assert Term.all([a & b, c]) == Term("a and b and c")
    assert (a & b) & c == Term.all([a, b, c])
    assert len(((a | b) & c).conjuncts()) == 2
    assert (a & a).conjuncts() == [a, a]
    assert Term.always_true().conjuncts() == []


def test_negation_folds_numeric_constants_only():
    assert Term.literal(5).negate() == Term.literal(-5)
    assert Term.literal(5).negate().as_literal()[1] == Term.literal(5).as_literal()[1]
    for t in [Term.typed_literal("int8", -128), Term.typed_literal("uint8", 5), Term.column("a")]:
        assert (-t).is_literal is False
        assert str(-t).startswith("-")
    assert ~~Term.column("a") == Term.column("a")
    assert str(~Term.column("a")) == "not a"


def test_operators_keep_the_written_order():
    a = Term.column("a")
    assert 1 - a == Term("1 - a")
    assert a - 1 == Term("a - 1")
    assert "a" * Term.column("b") == Term("a * b")
    assert a + Filter("x > 1") == Term("a + (x > 1)")
    with pytest.raises(TypeError):
        a + object()
    with pytest.raises(TypeError):
        True & a
    with pytest.raises(ValueError):
        a + "1 +"
    for op in ["__floordiv__", "__pow__", "__xor__", "__lshift__", "__matmul__"]:
        assert not hasattr(Term, op)
    with pytest.raises(TypeError):
        +a
    assert bool(Term.always_false())


def test_rich_comparison_compares_terms():
    a = Term.column("a")
    assert a == Term.column("a")
    assert (a == 1) is False
    assert a != Filter("a")
    with pytest.raises(TypeError):
        a < 1
    assert a.lt(1) == Term("a < 1")
    assert Term.literal(1) < Term.column("a") < Term.parameter("a")
    assert sorted([Term("b"), Term("a"), Term("1")]) == [Term("1"), Term("a"), Term("b")]


def test_compare_vocabulary():
    t = Term.column("t")
    assert t.compare("IS NOT DISTINCT FROM", 1) == t.compare("is not distinct from", 1)
    for op in COMPARISONS:
        assert str(t.compare(op, 1)) == f"t {op} 1"
    with pytest.raises(ValueError) as e:
        t.compare("!=", 1)
    assert str(e.value) == ('unknown comparison "!="; expected one of =, <>, <, <=, >, >=, '
                            "is distinct from, is not distinct from")
    with pytest.raises(ValueError, match="unknown comparison"):
        t.compare("eq", 1)
    with pytest.raises(ValueError) as e:
        t.compare("=\x01", 1)
    assert str(e.value).startswith('unknown comparison "=\\u{1}"; expected one of =, <>')


def test_case_call_and_is_in_forms():
    assert Term.case([("a", 1)], None) == Term.case([("a", 1)])
    assert str(Term.case([("a > 1", 1)], "0")) == "case when a > 1 then 1 else 0 end"
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 1"):
        Term.case([("a > 1",)])
    with pytest.raises(TypeError):
        Term.case([["a > 1", 1]])
    assert Term.column("t").is_in("ab") == Term("t in (a, b)")
    for empty in ([], ()):
        with pytest.raises(ValueError, match="expected at least one value in the `in` list"):
            Term.column("t").is_in(empty)
    assert Term.call("LOWER", ["a"]) == Term("lower(a)")
    with pytest.raises(ValueError, match=r"\$\.function.*one of the functions lower, upper, .*, slice, or a user"):
        Term.call("nope", [])
    with pytest.raises(ValueError, match="one of the functions"):
        Term.call("nobody.registered", [])
    with pytest.raises(TypeError):
        Term.call(1, [])


def test_typed_literals_check_the_value():
    assert str(Term.typed_literal("int8", 5)) == "int8 '5'"
    assert Term.typed_literal("uint16", 7).as_literal()[0].as_py() == 7
    with pytest.raises(ValueError):
        Term.typed_literal("int8", 300)
    with pytest.raises(ValueError):
        Term.typed_literal("nonsense type", 1)


def test_literal_refuses_a_value_without_a_data_type():
    # The value converts, but no data type holds it: its error, never the
    # null constant (which would change what the term matches).
    with pytest.raises(ValueError):
        Term.literal([1, "a"])
    with pytest.raises(TypeError):
        Term.literal(object())
    assert Term.literal(None).is_literal


# ---- Inspection ---------------------------------------------------------------------------


def test_navigation_on_columns_and_computed_terms():
    t = Term.column("a").child("b").at(-1)
    assert (t.node_count(), t.depth(), t.as_column()) == (1, 1, None)
    assert Term.column("a").as_column() == "a"
    g = Term("x + 1").at(0)
    assert g == Term("get(x + 1, 0)")
    assert g.node_count() == 5
    assert Term.column("m").path(["k", 2, Scalar.from_("s")]) == Term("m.k[2]['s']")
    assert Term.column("m").path("ab") == Term("m.a.b")
    assert Term.column("m").path([True]) == Term("m[1]")
    assert Term.column("m").path([]) == Term.column("m")
    with pytest.raises(ValueError, match="expected a text map key, got"):
        Term.column("m").path([1.5])
    with pytest.raises(ValueError, match="expected a text map key"):
        Term.column("m").path([2**70])
    assert Term.column("s").slice() == Term.column("s").slice(None, None) == Term("s[:]")
    assert Term.column("s").slice(1) == Term("s[1:]")
    assert Term.column("s").slice(end=-1) == Term("s[:-1]")
    with pytest.raises(OverflowError):
        Term.column("s").at(2**64)
    with pytest.raises(TypeError):
        Term.column("s").child(1)


def test_inspectors():
    value, dtype = Term.literal(5).as_literal()
    assert isinstance(value, Scalar) and isinstance(dtype, DataType)
    assert Term.column("a").as_literal() is None
    assert Term("null").is_literal and not Term("a").is_literal
    assert Term.all(["a", "b", "c"]).conjuncts() == [Term("a"), Term("b"), Term("c")]
    assert Term("a and (b and c)").conjuncts() == [Term("a"), Term("b"), Term("c")]
    assert Term("a or b").conjuncts() == [Term("a or b")]
    assert Term.column("A").add(Term.column("a")).columns() == ["A"]
    assert Term.parameter("p").add(Term.parameter("P")).parameters() == ["p", "P"]
    assert Term("a").explain().splitlines()[0]
    assert Term("a > 1 and true").simplify().node_count() < Term("a > 1 and true").node_count()
    assert Term.always_true().is_always_true and Term.always_false().is_always_false
    assert not Term("a > 1").is_always_true


def test_shared_members_of_term():
    t = Term('a = "q""x"')
    assert repr(t) == 'Term("a = \\"q\\"\\"x\\"")'
    assert eval(repr(t), {"Term": Term}) == t
    assert repr(Term("a + 1")) == 'Term("a + 1")'
    tab = Term.column("a\tb\n")
    assert "\t" not in repr(tab) and eval(repr(tab), {"Term": Term}) == tab
    assert t.__reduce__() == (Term, (str(t),))
    assert t != Filter(t) and Filter(t).term == t
    with pytest.raises(TypeError):
        Term(1)
    with pytest.raises(TypeError):
        type("Sub", (Term,), {})
    with pytest.raises(ValueError, match="at byte"):
        Term("a +")
    with pytest.raises(ValueError):
        Term.from_json("{}")
    with pytest.raises(ValueError):
        Term.from_json(Term("a").into_json() + " x")


def test_terms_built_far_past_the_limits_refuse_to_write_instead_of_crashing():
    t = Term.column("a")
    for _ in range(4095):
        t = -t
    assert t.depth() == 4096
    assert len(str(t)) > 4096
    deeper = -t
    for write in [str, repr, hash, pickle.dumps, Term.into_json, Term.explain, Term.stable_hash,
                  lambda x: str(Filter(x))]:
        with pytest.raises(ValueError, match="expected a term within 4096 levels to write, got 4097 levels"):
            write(deeper)
    assert deeper.node_count() == 4097 and deeper == copy.copy(deeper)


@pytest.mark.parametrize("items, expected", [
    (["a", "b"], "x in (a, b)"),
    (["'a'", "'b'"], "x in ('a', 'b')"),
    ([1, 2], "x in (1, 2)"),
    ([Filter("a > 1"), Term("b")], "x in (a > 1, b)"),
    ((v for v in [1.5]), "x in (1.5)"),
])
def test_operand_lists(items, expected):
    assert str(Term.column("x").is_in(items)) == expected


def test_operand_list_failures_pass_unchanged():
    def broken():
        yield 1
        raise KeyError("mid-iteration")

    with pytest.raises(KeyError, match="mid-iteration"):
        Term.all(broken())
    with pytest.raises(TypeError):
        Term.all(5)
    with pytest.raises(ValueError, match="at byte"):
        Term.any(["a", "b +"])


@pytest.mark.parametrize("value, text", [
    (b"\x0c\x01", "variant '1'"),
    # One byte past the value: the byte count stands in.
    (b"\x0c\x01\x00", "variant 'variant(3 bytes)'"),
])
def test_a_variant_literal_is_written_as_its_json_text(value, text):
    literal = Term.literal(Scalar._from_pickle(("variant", (b"\x01\x00\x00", value))))
    assert str(literal) == text
    assert literal.explain().splitlines()[0] == "literal " + text
