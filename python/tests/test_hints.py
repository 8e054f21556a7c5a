"""Python type hints as data types, and the annotation of a data type."""
import datetime
import decimal
import typing
import uuid

import pytest

from kestrum._native import DataType as D
from kestrum._native import Version

HINTS = [
    (int, "int64"),
    (bool, "boolean"),
    (float, "float64"),
    (str, "utf8"),
    (bytes, "binary"),
    (bytearray, "binary"),
    (None, "null"),
    (type(None), "null"),
    (datetime.datetime, "datetime64(us)"),
    (datetime.date, "date32"),
    (datetime.time, "time64(us)"),
    (datetime.timedelta, "duration64(us)"),
    (uuid.UUID, "uuid"),
    (Version, "version"),
    (typing.Optional[int], "int64"),
    (int | None, "int64"),
    (list[int], "serie(int64)"),
    (typing.List[str], "serie(utf8)"),
    (tuple[float, ...], "serie(float64)"),
    (set[bool], "serie(boolean)"),
    (typing.Sequence[bytes], "serie(binary)"),
    (list[list[int | None]], "serie(serie(int64))"),
    (dict[str, float], "map(utf8, float64)"),
    (typing.Mapping[int, list[str]], "map(int64, serie(utf8))"),
    (typing.Annotated[int, D.from_str("int8")], "int8"),
    (typing.Annotated[decimal.Decimal, "decimal128(10, 2)"], "decimal128(10, 2)"),
    (typing.Annotated[int, 3], "int64"),
    ("uint16", "uint16"),
]


@pytest.mark.parametrize("hint, text", HINTS, ids=repr)
def test_hints_read_as_data_types(hint, text):
    want = D.from_str(text)
    assert D.from_pyhint(hint) == want
    if not isinstance(hint, str):
        # Everything that takes a data type takes a hint.
        assert D(hint) == want
        assert D.from_value(hint) == want


@pytest.mark.parametrize("hint, message", [
    (5, "cannot infer a kestrum DataType from the type hint 5"),
    (object, "cannot infer a kestrum DataType from the type hint <class 'object'>"),
    (list, "cannot infer a kestrum DataType from the type hint <class 'list'>"),
    (tuple[int, str], "cannot infer a kestrum DataType from the type hint tuple[int, str]"),
    (int | str, "cannot infer a kestrum DataType from the type hint int | str: a union of several types has no "
                "single data type; annotate it with typing.Annotated[..., DataType]"),
    (decimal.Decimal, "decimal.Decimal carries no precision; annotate it with "
                      "typing.Annotated[decimal.Decimal, DataType.decimal(precision, scale)]"),
])
def test_hints_without_a_data_type_are_refused(hint, message):
    for call in (D, D.from_pyhint, D.utf8().merge_with):
        with pytest.raises(TypeError) as info:
            call(hint)
        assert str(info.value) == message


@pytest.mark.parametrize("text, hint", [
    ("int8", int),
    ("uint64", int),
    ("float32", float),
    ("decimal128(10, 2)", decimal.Decimal),
    ("large_utf8", str),
    ("ccy", str),
    ("url", str),
    ("fixed_binary(4)", bytes),
    ("boolean", bool),
    ("null", type(None)),
    ("date64", datetime.date),
    ("time32(ms)", datetime.time),
    ('datetime64(ns, "UTC")', datetime.datetime),
    ("duration32(s)", datetime.timedelta),
    ("uuid", uuid.UUID),
    ("version", Version),
    ("geometry", bytes),
    ("variant", typing.Any),
    ("serie(int16)", list[int]),
    ("fixed_size_serie(utf8, 3)", list[str]),
    ("map(utf8, serie(float64))", dict[str, list[float]]),
    ("struct(a: int8)", dict[str, typing.Any]),
    ("dictionary(int32, utf8)", str),
    ("run_end_encoded(int32, float64)", float),
])
def test_default_pyhint(text, hint):
    assert D.from_str(text).default_pyhint() == hint


@pytest.mark.parametrize("text", ["int64", "float64", "utf8", "binary", "boolean", "null", "date32",
                                  "datetime64(us)", "time64(us)", "duration64(us)", "uuid", "version",
                                  "serie(int64)", "map(utf8, serie(float64))"])
def test_default_pyhint_reads_back(text):
    dtype = D.from_str(text)
    assert D.from_pyhint(dtype.default_pyhint()) == dtype


def test_default_pyhint_leaves_the_object_alone():
    dtype = D.from_str("serie(int8)")
    hash(dtype)
    assert dtype.default_pyhint() == list[int]
    assert dtype == D.from_str("serie(int8)")
