"""FieldPath from Python: parsing, writing, joining, the getters, the order,
the stable hash and pickling."""

import copy
import pickle
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrum._native import FieldPath

ROOTS = [lambda: FieldPath(), lambda: FieldPath(None), lambda: FieldPath(""), lambda: FieldPath("   "),
         lambda: FieldPath.root(), lambda: FieldPath(FieldPath())]


@pytest.mark.parametrize("make", ROOTS)
def test_roots(make):
    p = make()
    assert p == FieldPath.root()
    assert (len(p), p.is_root, str(p), bool(p)) == (0, True, "", False)
    assert p.parent() is None and p.column_name is None and p.name is None


def test_getters_and_navigation():
    p = FieldPath("a.b[2]")
    assert len(p) == 3 and p.segments == ("a", "b", 2)
    assert p.name is None and p.column_name == "b"
    assert str(p.parent()) == "a.b"
    assert str(p.join(3)) == "a.b[2][3]"
    aliased = FieldPath("a as x")
    assert (aliased.alias, aliased.name, aliased.column_name) == ("x", "a", "x")
    assert aliased.join("b").alias is None and aliased.parent().alias is None
    spaced = FieldPath.root().join("first name")
    assert str(spaced) == '"first name"' and FieldPath(str(spaced)) == spaced
    assert FieldPath.root().join("a.b") == FieldPath('"a.b"')
    assert str(FieldPath.root().join(-1)) == "[-1]" and FieldPath("[-1]") == FieldPath.root().join(-1)
    ranged = FieldPath("a[1:3]")
    assert ranged.segments == ("a", 0) and ranged.column_name is None
    assert FieldPath("m['k']").column_name == "k" and FieldPath("['k']").name == "k"
    assert FieldPath.root().join(True).segments == (1,)
    for bad in [1.5, 2**63, None, b"a"]:
        with pytest.raises(TypeError, match="expected a segment name or a position"):
            FieldPath.root().join(bad)
    with pytest.raises(TypeError, match="expected a FieldPath or a path string"):
        FieldPath(1)
    with pytest.raises(ValueError, match="at byte"):
        FieldPath("a[")
    with pytest.raises(TypeError):
        type("Sub", (FieldPath,), {})


@pytest.mark.parametrize("smaller, larger", [
    ("a.b", "a.b.c"), ("a.b", "a.c"), ("a", "a as x"), ("a as x", "a as y"), ("a", "a[0]"), ("a[0]", "a['k']"),
    ("a['k']", "a[1:]"), ("a[:1]", "a[0:]"), ("a[1:]", "a[x > 1]"), ("", "a"),
])
def test_order(smaller, larger):
    a, b = FieldPath(smaller), FieldPath(larger)
    assert a < b and b > a and a != b and a <= b
    assert sorted([b, a]) == [a, b]


def test_equality_hash_and_pickle():
    built = [FieldPath("a.b[0]"), FieldPath.root().join("a").join("b").join(0), FieldPath(FieldPath("a.b[0]")),
             pickle.loads(pickle.dumps(FieldPath("a.b[0]"))), copy.copy(FieldPath("a.b[0]"))]
    for p in built:
        assert p == built[0] and hash(p) == hash(built[0])
        s = p.stable_hash()
        assert hash(p) == (-2 if s == 2**64 - 1 else (s - 2**64 if s >= 2**63 else s))
    assert (FieldPath("a") == "a") is False
    with pytest.raises(TypeError):
        FieldPath("a") < "a"
    assert FieldPath("a").__reduce__() == (FieldPath, ("a",))
    assert repr(FieldPath('"x""y"')) == 'FieldPath("\\"x\\"\\"y\\"")'


def test_stable_hash_is_the_same_in_another_process():
    texts = ["", "a", "a.b[0]['k'][1:][x > 1] as total", '"é"']
    here = [FieldPath(t).stable_hash() for t in texts]
    code = "import kestrum._native as n, sys; print([n.FieldPath(t).stable_hash() for t in sys.argv[1:]])"
    out = subprocess.run([sys.executable, "-c", code, *texts], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(here)


segments = st.one_of(st.text(min_size=1, max_size=4), st.integers(-(2**63) + 1, 2**63 - 1))


@settings(max_examples=200, deadline=None)
@given(st.lists(segments, max_size=5))
def test_joined_paths_read_back(items):
    p = FieldPath.root()
    for item in items:
        p = p.join(item)
    assert len(p) == len(items)
    assert FieldPath(str(p)) == p
    assert pickle.loads(pickle.dumps(p)) == p
    assert eval(repr(p), {"FieldPath": FieldPath}) == p


def test_smallest_position_reads_back():
    p = FieldPath.root().join(-(2**63))
    assert FieldPath(str(p)) == p
    assert FieldPath("a[-9223372036854775808]") == FieldPath("a").join(-(2**63))
    # one past either end is refused, the sign kept apart from the magnitude
    for text in ("a[9223372036854775808]", "a[-9223372036854775809]"):
        with pytest.raises(ValueError, match="expected a serie position that fits in 64 bits"):
            FieldPath(text)


@pytest.mark.parametrize("make, message", [
    (lambda: FieldPath("a..b"), "invalid field path expression at byte 2: expected a segment name, got"),
    (lambda: FieldPath("a[1.5]"), "invalid field path expression at byte 2: expected a whole serie position"),
    (lambda: FieldPath("a b"), "invalid field path expression at byte 2: expected the end of the expression, got"),
    # an empty name writes `""`, which no path text reads back, so no path holds one
    (lambda: FieldPath.root().join(""), "invalid field path expression at byte 0: expected a non-empty field name"),
    (lambda: FieldPath("a").join(""), "invalid field path expression at byte 0: expected a non-empty field name"),
])
def test_refusals_name_the_field_path(make, message):
    with pytest.raises(ValueError) as caught:
        make()
    assert str(caught.value).startswith(message)
