"""Equality of protocol views (the fix view among them) and the class
declaration entries of the python view."""
import pytest

from kestrum._native import Field


def with_meta(name, **pairs):
    return Field(name, "utf8", metadata=list(pairs.items()))


@pytest.mark.parametrize(
    "left, right, equal",
    [
        ({}, {}, True),
        ({"FIX:tag": "35"}, {"FIX:tag": "35"}, True),
        ({"FIX:tag": "35", "FIX.x": "1", "FIX-y": "2", "FIXED:z": "3"}, {"FIX:tag": "35"}, True),
        ({"FIX:tag": "35", "comment": "a"}, {"FIX:tag": "35", "comment": "b"}, True),
        ({"FIX:tag": "35"}, {"FIX:tag": "36"}, False),
        ({"FIX:tag": "35"}, {"FIX:msg": "35"}, False),
        ({"FIX:tag": "35", "FIX:names": "[]"}, {"FIX:tag": "35"}, False),
        ({"FIX:tag": "35"}, {"FIX:tag": "35", "FIX:names": "[]"}, False),
    ],
)
def test_fix_views_compare_by_their_properties(left, right, equal):
    a, b = with_meta("a", **left).fix, with_meta("b", **right).fix
    assert (a == b) is equal and (a != b) is (not equal)
    assert (b == a) is equal


def test_views_of_different_protocols_compare_by_names_and_values():
    a = with_meta("a", **{"FIX:k": "v"})
    b = with_meta("b", **{"ICEBERG:k": "v"})
    assert a.fix == b.iceberg
    assert a.fix != b.fix
    assert a.fix != "FIX:k"


def test_clearing_class_metadata_removes_every_entry():
    only_kind = with_meta("a", **{"PYTHON:kind": "enum"})
    only_kind.python.class_metadata = None
    assert "PYTHON:kind" not in only_kind.metadata
    full = with_meta("b", **{"PYTHON:module": "m", "PYTHON:qualname": "Q", "PYTHON:kind": "class", "comment": "x"})
    full.python.class_metadata = None
    assert sorted(full.metadata.keys()) == ["comment"]


def test_typed_dict_kind_round_trip():
    f = Field("a", "utf8")
    f.python.class_metadata = ("pkg", "Row", "typed_dict")
    assert f.metadata["PYTHON:kind"] == "typed_dict"
    got = f.python.class_metadata
    assert (got.module, got.qualname, got.kind) == ("pkg", "Row", "typed_dict")
