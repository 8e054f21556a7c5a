"""Difference lines between two data types: show_diff joins them, show_diffs
hands them out one by one through a DifferenceIterator."""
import gc

import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import DataType, DifferenceIterator, Field

EQUAL = "\u2713 equal"


def struct_with_child_metadata(value):
    metadata = None if value is None else {"k": value}
    return DataType.from_fields([Field.from_arrow(pa.field("inner", pa.struct([pa.field("x", pa.int64(), metadata=metadata)])))])


# (what, left, right, with_metadata, lines the walk writes, in order)
DIFFERENT = [
    ("leaf kinds", lambda: DataType.from_str("int32"), lambda: DataType.from_str("int64"), True,
     ["\u2260 $.kind: int32 \u2192 int64"]),
    ("decimal parameters", lambda: DataType.from_str("decimal128(20, 2)"),
     lambda: DataType.from_str("decimal128(30, 3)"), True,
     ["\u2260 $.precision: 20 \u2192 30", "\u2260 $.scale: 2 \u2192 3"]),
    ("struct children, in child order", lambda: DataType.from_str("struct<a: int32, b: utf8>"),
     lambda: DataType.from_str("struct<a: int64, b: large_utf8>"), True,
     ["\u2260 $.fields[0].dtype.kind: int32 \u2192 int64",
      "\u2260 $.fields[1].dtype.kind: utf8 \u2192 large_utf8"]),
    ("nested struct, two levels down", lambda: DataType.from_str("struct<o: struct<i: int32>>"),
     lambda: DataType.from_str("struct<o: struct<j: int32>>"), True,
     ["\u2260 $.fields[0].dtype.fields[0].name: \"i\" \u2192 \"j\""]),
    ("child metadata", lambda: struct_with_child_metadata("a"), lambda: struct_with_child_metadata("b"), True,
     ["\u2260 $.fields[0].dtype.fields[0].metadata[\"k\"]: \"a\" \u2192 \"b\""]),
    ("serie item", lambda: DataType._serie("serie", "item: int32", None),
     lambda: DataType._serie("serie", "item: int8", None), True,
     ["\u2260 $.item.dtype.kind: int32 \u2192 int8"]),
]

# Pairs the walk finds nothing between.
EQUAL_PAIRS = [
    ("same leaf", lambda: DataType.from_str("int64"), lambda: DataType.from_str("int64"), True),
    ("same struct", lambda: DataType.from_str("struct<a: int64, b: utf8>"),
     lambda: DataType.from_str("struct<a: int64, b: utf8>"), True),
    ("child metadata left out", lambda: struct_with_child_metadata("a"), lambda: struct_with_child_metadata(None),
     False),
]


@pytest.mark.parametrize("what, left, right, with_metadata, lines", DIFFERENT, ids=[c[0] for c in DIFFERENT])
def test_differences_line_by_line(what, left, right, with_metadata, lines):
    a, b = left(), right()
    for return_equal in (False, True):
        # The marker never joins a walk that found something.
        got = list(a.show_diffs(b, with_metadata=with_metadata, return_equal=return_equal))
        assert got == lines
        assert a.show_diff(b, with_metadata, return_equal) == "\n".join(lines)
    assert all(type(line) is str for line in got)


@pytest.mark.parametrize("what, left, right, with_metadata", EQUAL_PAIRS, ids=[c[0] for c in EQUAL_PAIRS])
def test_equal_pairs_give_the_marker_once(what, left, right, with_metadata):
    a, b = left(), right()
    assert list(a.show_diffs(b, with_metadata=with_metadata)) == []
    assert list(a.show_diffs(b, with_metadata=with_metadata, return_equal=True)) == [EQUAL]
    assert a.show_diff(b, with_metadata=with_metadata) == EQUAL
    assert a.show_diff(b, with_metadata=with_metadata, return_equal=False) == ""


def test_child_metadata_counts_only_with_metadata():
    a, b = struct_with_child_metadata("a"), struct_with_child_metadata(None)
    assert a.show_diff(b) != EQUAL
    assert "metadata" in a.show_diff(b)
    assert a.show_diff(b, with_metadata=False) == EQUAL


def test_iterator_protocol():
    it = DataType.from_str("int8").show_diffs(DataType.from_str("int8"), return_equal=True)
    assert type(it) is DifferenceIterator
    assert iter(it) is it
    assert next(it) == EQUAL
    # Exhausted for good: the marker is not handed out a second time.
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert list(it) == []


def test_iterator_resumes_where_it_stopped():
    a = DataType.from_str("struct<a: int32, b: int32, c: int32>")
    b = DataType.from_str("struct<a: int64, b: int64, c: int64>")
    it = a.show_diffs(b)
    first = next(it)
    rest = list(it)
    assert [first] + rest == a.show_diff(b).split("\n")
    assert len(rest) == 2


def test_iterator_owns_its_walk():
    a = DataType.from_str("struct<o: struct<i: int32>>")
    b = DataType.from_str("struct<o: struct<i: utf8>>")
    expected = a.show_diff(b)
    it = a.show_diffs(b)
    del a, b
    gc.collect()
    assert "\n".join(it) == expected


def test_difference_iterator_class_flags():
    assert native.DifferenceIterator is DifferenceIterator
    assert DifferenceIterator.__module__ == "kestrum._native"
    assert DifferenceIterator.__doc__ == "Owning lazy iterator over stable native schema-difference lines."
    with pytest.raises(TypeError, match="cannot create"):
        DifferenceIterator()
    with pytest.raises(TypeError):
        type("Sub", (DifferenceIterator,), {})
    assert DifferenceIterator.__hash__ is None
    it = DataType.from_str("int8").show_diffs(DataType.from_str("int16"))
    with pytest.raises(TypeError):
        hash(it)
    with pytest.raises(AttributeError):
        it.anything = 1


def test_text_signatures():
    assert DataType.show_diff.__text_signature__ == "($self, other, with_metadata=True, return_equal=True)"
    assert DataType.show_diffs.__text_signature__ == "($self, other, with_metadata=True, return_equal=False)"


ARGUMENT_ERRORS = [
    ("other not a data type", lambda f, d: f(d, "int64"), "other"),
    ("other as None", lambda f, d: f(d, None), "other"),
    ("with_metadata not bool", lambda f, d: f(d, d, with_metadata=1), "with_metadata"),
    ("return_equal not bool", lambda f, d: f(d, d, return_equal="yes"), "return_equal"),
]


@pytest.mark.parametrize("member", [DataType.show_diff, DataType.show_diffs], ids=["show_diff", "show_diffs"])
@pytest.mark.parametrize("what, call, name", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_name_the_argument(member, what, call, name):
    d = DataType.from_str("int64")
    with pytest.raises(TypeError) as info:
        call(member, d)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
