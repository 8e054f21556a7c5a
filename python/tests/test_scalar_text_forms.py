"""Scalars as compact JSON text, and strings made from the members of the
core's vocabularies."""
import dataclasses
import json
import struct
import uuid

import pytest

from kestrum._native import Scalar


def state(tag, payload):
    return Scalar._from_pickle((tag, payload))


def f32_bits(value):
    return int.from_bytes(struct.pack("<f", value), "little")


def f64_bits(value):
    return int.from_bytes(struct.pack("<d", value), "little")


@dataclasses.dataclass
class Row:
    b: list
    a: int


POINT = bytes.fromhex("0101000000000000000000f03f0000000000000040")  # WKB POINT (1 2)


def nested(levels):
    value = ("serie", ())
    for _ in range(levels - 1):
        value = ("serie", (value,))
    return Scalar._from_pickle(value)


@pytest.mark.parametrize("make, text", [
    (lambda: Scalar.from_(None), "null"),
    (lambda: Scalar.from_(True), "true"),
    (lambda: Scalar.from_(-7), "-7"),
    (lambda: state("u128", 2**128 - 1), "340282366920938463463374607431768211455"),
    (lambda: state("i128", -2**127), "-170141183460469231731687303715884105728"),
    (lambda: Scalar.from_(1e15), "1000000000000000.0"),
    (lambda: Scalar.from_(1e16), "1e+16"),
    (lambda: Scalar.from_(0.00001), "0.00001"),
    (lambda: Scalar.from_(0.000001), "1e-6"),
    (lambda: Scalar.from_(-0.0), "-0.0"),
    (lambda: Scalar.from_(0.0), "0.0"),
    (lambda: state("f32", f32_bits(0.1)), "0.10000000149011612"),
    (lambda: state("f16", 0x3C00), "1.0"),
    (lambda: Scalar.from_('q"b\\\n\x01é'), '"q\\"b\\\\\\n\\u0001é"'),
    (lambda: Scalar.from_("/\x7f"), '"/\x7f"'),
    (lambda: state("d128", ("0", 2)), '"0.00"'),
    (lambda: state("d128", ("0", -3)), '"0000"'),
    (lambda: state("d32", ("12345", 2)), '"123.45"'),
    (lambda: state("d64", ("-5", 3)), '"-0.005"'),
    (lambda: state("d64", ("7", -2)), '"700"'),
    (lambda: Scalar.decimal("1" * 61, 1), '"' + "1" * 60 + ".1" + '"'),
    (lambda: state("date32", (2932896, "d", "NAIVE")), '"9999-12-31"'),
    (lambda: state("date32", (2932897, "d", "NAIVE")), "2932897"),
    (lambda: state("date32", (-719528, "d", "NAIVE")), '"0000-01-01"'),
    (lambda: state("date32", (-719529, "d", "NAIVE")), "-719529"),
    (lambda: state("date32", (-1, "d", "NAIVE")), '"1969-12-31"'),
    (lambda: state("date64", (86_400_000, "ms", "NAIVE")), '"1970-01-02"'),
    (lambda: state("time64", (86_399_999_999_999, "ns", "NAIVE")), '"23:59:59.999999999"'),
    (lambda: state("time32", (61, "s", "NAIVE")), '"00:01:01"'),
    (lambda: state("datetime64", (0, "ms", "UTC")), '"1970-01-01T00:00:00.000Z"'),
    (lambda: state("datetime64", (0, "s", "+05:30")), '"1970-01-01T05:30:00+05:30"'),
    (lambda: state("datetime64", (0, "s", "NAIVE")), '"1970-01-01T00:00:00"'),
    (lambda: state("datetime64", (0, "us", "NAIVE")), '"1970-01-01T00:00:00.000000"'),
    (lambda: state("duration32", (0, "s", "NAIVE")), '"PT0S"'),
    (lambda: state("duration64", (0, "ns", "NAIVE")), '"PT0.000000000S"'),
    (lambda: state("duration32", (90, "s", "NAIVE")), '"PT90S"'),
    (lambda: state("duration32", (-1500, "ms", "NAIVE")), '"-PT1.500S"'),
    (lambda: state("duration32", (3, "d", "NAIVE")), "3"),
    (lambda: state("interval", (5, 0, 0, "year_month")), "5"),
    (lambda: state("interval", (0, 3, 2_000_000, "day_time")), "[3,2]"),
    (lambda: state("interval", (1, 2, 3, "month_day_nano")), "[1,2,3]"),
    (lambda: Scalar.from_(b"abc"), '"YWJj"'),
    (lambda: Scalar.from_(b"\x00"), '"AA=="'),
    (lambda: Scalar.from_(b""), '""'),
    (lambda: state("geospatial", POINT), '"AQEAAAAAAAAAAADwPwAAAAAAAABA"'),
    (lambda: Scalar.from_(uuid.UUID(int=0x000102030405060708090A0B0C0D0E0F)),
     '"00010203-0405-0607-0809-0a0b0c0d0e0f"'),
    (lambda: state("version", "1.2"), '"1.2"'),
    (lambda: state("version", "1.0.3"), '"1.0.3"'),
    (lambda: state("timezone", "Europe/Paris"), '"Europe/Paris"'),
    (lambda: state("country", "FR"), '"FR"'),
    (lambda: state("figi", "BBG000BLNNH6"), '"BBG000BLNNH6"'),
    (lambda: Scalar.from_([]), "[]"),
    (lambda: Scalar.from_({}), "{}"),
    (lambda: state("struct", ()), "{}"),
    (lambda: Scalar.from_([1, None, "x"]), '[1,null,"x"]'),
    (lambda: Scalar.from_({"z": 1, "a": [True]}), '{"z":1,"a":[true]}'),
    (lambda: Scalar.from_(Row(b=[1, 2], a=1)), '{"a":1,"b":[1,2]}'),
    (lambda: state("variant", (b"\x01\x00\x00", b"\x0c\x01")), "1"),
    (lambda: nested(128), "[" * 127 + "[]" + "]" * 127),
])
def test_json_text(make, text):
    value = make()
    assert value.into_json() == text
    assert value.into_json_bytes() == text.encode()


@pytest.mark.parametrize("value", [
    [1, 2.5, "é", None, True, {"k": [{"x": -3}]}],
    {"a": {"b": {"c": []}}},
    "line\nbreak\ttab\x1f",
    2**64,
])
def test_json_text_reads_back_in_python(value):
    assert json.loads(Scalar.from_(value).into_json()) == value


@pytest.mark.parametrize("make, reason", [
    (lambda: Scalar.from_(float("nan")), "JSON cannot represent a non-finite float"),
    (lambda: Scalar.from_([1.0, float("-inf")]), "JSON cannot represent a non-finite float"),
    (lambda: Scalar.from_({"a": 1, 2: 1}), "JSON object keys must be strings; use a record or string-key mapping"),
    (lambda: nested(129), "nesting depth limit exceeded while encoding"),
    # Values no reader takes back under their own type are refused, not
    # written as bare numbers.
    (lambda: state("date64", (86_400_001, "ms", "NAIVE")), "date64 must be signed 64-bit whole-day milliseconds"),
    (lambda: state("time64", (86_400_000_000_000, "ns", "NAIVE")),
     "time-of-day value must be in 0..86400000000000 for ns"),
    (lambda: state("time64", (-1, "ns", "NAIVE")), "time-of-day value must be in 0..86400000000000 for ns"),
])
def test_json_refusals(make, reason):
    value = make()
    for write in (value.into_json, value.into_json_bytes):
        with pytest.raises(ValueError) as info:
            write()
        assert str(info.value).endswith(reason)


@pytest.mark.parametrize("kind, value, text", [
    ("Codec", "gzip", "gzip"),
    ("Codec", "ZSTD", "zstd"),
    ("IOKind", "Directory", "directory"),
    ("IOMode", "readonly", "readonly"),
    ("TimeUnit", "us", "us"),
    ("TimeUnit", "month_day_nano", "month_day_nano"),
    ("  UnionMode\t", "sparse", "sparse"),
    ("DataTypeId", "int64", "int64"),
    ("DataTypeKind", "geospatial", "geospatial"),
    ("EdgeAlgorithm", "Karney", "karney"),
])
def test_from_enum(kind, value, text):
    s = Scalar.from_enum(kind, value)
    assert s.kind == "string"
    assert s.as_str() == text


@pytest.mark.parametrize("kind, value", [
    ("Codecs", "gzip"),
    ("codec", "gzip"),
    ("IOKind", "folder"),
    ("UnionMode", "sparse dense"),
    ("TimeUnit", ""),
])
def test_from_enum_refusals_name_both_texts(kind, value):
    with pytest.raises(ValueError) as info:
        Scalar.from_enum(kind, value)
    assert str(info.value) == f'invalid enum scalar expression at byte 0: unknown "{kind}" member "{value}"'


def test_from_enum_takes_texts_only():
    with pytest.raises(TypeError):
        Scalar.from_enum("Codec", 1)
    with pytest.raises(TypeError):
        Scalar.from_enum(b"Codec", "gzip")
