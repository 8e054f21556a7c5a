import copy
import os
import pickle
import subprocess
import sys

import pytest

from kestrum._native import Version as V

PARSES = [
    ("5.0SP2", (5, 0, 2), "5.0.2"),
    ("5.0sp2", (5, 0, 2), "5.0.2"),
    ("5.0.2", (5, 0, 2), "5.0.2"),
    ("4.4", (4, 4, 0), "4.4"),
    ("1.2.0", (1, 2, 0), "1.2"),
    ("1.2", (1, 2, 0), "1.2"),
    ("10", (10, 0, 0), "10"),
    ("007", (7, 0, 0), "7"),
    ("255.255.65535", (255, 255, 65535), "255.255.65535"),
]


@pytest.mark.parametrize("text, parts, shown", PARSES)
def test_from_str(text, parts, shown):
    v = V.from_str(text)
    assert (v.major, v.minor, v.patch) == parts
    assert str(v) == shown
    assert v == V(*parts)


@pytest.mark.parametrize("text, major, minor", [
    ("1.2.3.4", 1, 2), ("5.", 5, 0), ("5.x", 5, 0), ("1.2SP", 1, 2), ("255.255.65536", 255, 255), ("2-beta", 2, 0),
])
def test_free_suffix_gives_a_stable_fingerprint_patch(text, major, minor):
    v = V.from_str(text)
    assert (v.major, v.minor) == (major, minor)
    assert 1 <= v.patch <= 65535
    assert V.from_str(text).patch == v.patch


def test_fingerprint_depends_only_on_the_suffix():
    assert V.from_str("1.2.3.4").patch == V.from_str("9.9.3.4").patch
    assert V.from_str("5.").patch != V.from_str("5.x").patch


@pytest.mark.parametrize("text, offset, reason", [
    ("", 0, "expected a decimal major version"),
    ("ab", 0, "expected a decimal major version"),
    ("v1", 0, "expected a decimal major version"),
    ("256", 2, "expected a major version in 0..=255"),
    ("1.300", 4, "expected a minor version in 0..=255"),
    ("1.256", 4, "expected a minor version in 0..=255"),
])
def test_from_str_refusals(text, offset, reason):
    with pytest.raises(ValueError) as info:
        V.from_str(text)
    assert str(info.value) == f"invalid version expression at byte {offset}: {reason}"


@pytest.mark.parametrize("args, error", [
    ((256,), OverflowError), ((1, 256), OverflowError), ((1, 0, 65536), OverflowError), ((1, 0, -1), OverflowError),
    ((-1,), OverflowError), (("1",), TypeError), ((1.0,), TypeError),
])
def test_constructor_refusals(args, error):
    with pytest.raises(error) as info:
        V(*args)
    if error is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"


def test_constructor_defaults_and_text_forms():
    assert (V(3).minor, V(3).patch) == (0, 0)
    assert repr(V(1)) == "Version(1, 0, 0)"
    assert [str(V(*p)) for p in ((1, 0, 0), (1, 2, 0), (1, 0, 3), (5, 0, 2))] == ["1", "1.2", "1.0.3", "5.0.2"]
    assert eval(repr(V(5, 0, 2)), {"Version": V}) == V(5, 0, 2)


def test_order():
    assert V(1, 2) < V(1, 10)
    assert V(1, 0, 65535) < V(1, 1)
    assert sorted([V(2), V(1, 1), V(1, 0, 9)]) == [V(1, 0, 9), V(1, 1), V(2)]
    assert V(1) <= V(1) and V(1) >= V(1) and V(1) != V(1, 0, 1)


def test_comparison_with_a_str():
    assert (V(1) == "1") is False
    with pytest.raises(TypeError):
        V(1) < "1"


def test_copies_and_pickles():
    v = V(4, 5, 600)
    for other in (copy.copy(v), copy.deepcopy(v), v.__deepcopy__(None), pickle.loads(pickle.dumps(v))):
        assert type(other) is V and other == v and other is not v
    assert v.__reduce__() == (V, (4, 5, 600))


@pytest.mark.parametrize("version, text", [
    (V(1, 2, 3), b"1.2.3"),
    (V(1), b"1"),
    (V(1, 2), b"1.2"),
    (V(1, 0, 5), b"1.0.5"),
    (V.from_str("5.0SP2"), b"5.0.2"),
    (V(255, 255, 65535), b"255.255.65535"),
])
def test_stable_hash_is_the_version_scalar_feed(xxh3_64, version, text):
    # The version kind's byte, then the counted text, through XXH3-64.
    want = xxh3_64(b"\x63" + len(text).to_bytes(8, "little") + text)
    assert version.stable_hash() == want
    signed = want - (1 << 64) if want >= 1 << 63 else want
    assert hash(version) == (-2 if signed == -1 else signed)


def test_equal_versions_hash_alike_in_every_process():
    assert hash(V(1, 2)) == hash(V.from_str("1.2.0")) == hash(copy.copy(V(1, 2)))
    assert len({V(1, 2), V.from_str("1.2"), V(1, 2, 1)}) == 2
    code = "from kestrum._native import Version as V; print(hash(V(1, 2, 3)), V(1, 2, 3).stable_hash())"
    runs = set()
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        runs.add(done.stdout)
    assert runs == {f"{hash(V(1, 2, 3))} {V(1, 2, 3).stable_hash()}\n"}


def test_class():
    assert V.__text_signature__ == "(major, minor=0, patch=0)"
    with pytest.raises(TypeError):
        type("Sub", (V,), {})
    with pytest.raises(AttributeError):
        V(1).major = 2
