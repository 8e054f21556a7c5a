"""Avro schemas and datums against fastavro: canonical forms and fingerprints,
datums written by either side read by the other, reader-schema resolution
and single-object frames."""
import datetime
import decimal
import io
import uuid

import fastavro
import fastavro.schema
import pytest

import _kestrum_testing as hooks
import json


def fastavro_fingerprint(schema):
    form = fastavro.schema.to_parsing_canonical_form(fastavro.schema.parse_schema(schema))
    return form, int.from_bytes(bytes.fromhex(fastavro.schema.fingerprint(form, "CRC-64-AVRO")), "little")


CANONICAL_SCHEMAS = [
    "int",
    {"type": "int", "logicalType": "date"},
    {"type": "string", "logicalType": "uuid"},
    {"type": "record", "name": "R", "namespace": "n", "doc": "d",
     "fields": [{"name": "a", "type": "long", "default": 0, "order": "descending"}]},
    {"type": "record", "name": "L", "fields": [{"name": "next", "type": ["null", "L"]}]},
    {"type": "record", "name": "a.b.Outer", "fields": [
        {"name": "e", "type": {"type": "enum", "name": "E", "symbols": ["X\tY", "é", 'q"uote']}},
        {"name": "e2", "type": "E"},
        {"name": "f", "type": {"type": "fixed", "name": "F", "namespace": "other", "size": 4}},
        {"name": "f2", "type": "other.F"},
        {"name": "m", "type": {"type": "map", "values": {"type": "array", "items": ["null", "double"]}}},
        {"name": "d", "type": {"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2}},
        {"name": "df", "type": {"type": "fixed", "name": "DF", "size": 8, "logicalType": "decimal",
                                "precision": 10, "scale": 3}},
    ]},
    {"type": "array", "items": {"type": "record", "name": "P", "fields": [{"name": "x", "type": "float"}]}},
]


@pytest.mark.parametrize("schema", CANONICAL_SCHEMAS, ids=range(len(CANONICAL_SCHEMAS)))
def test_canonical_form_and_fingerprint_match_fastavro(schema):
    assert hooks.avro_canonical(json.dumps(schema)) == fastavro_fingerprint(schema)


def test_fingerprint_of_int_is_the_published_one():
    assert hooks.avro_canonical('"int"') == ('"int"', 0x7275D51A3F395C8F)


RECORD = {
    "type": "record", "name": "Row", "namespace": "t",
    "fields": [
        {"name": "b", "type": "boolean"},
        {"name": "i", "type": "int"},
        {"name": "l", "type": "long"},
        {"name": "f", "type": "float"},
        {"name": "d", "type": "double"},
        {"name": "s", "type": "string"},
        {"name": "by", "type": "bytes"},
        {"name": "e", "type": {"type": "enum", "name": "Colour", "symbols": ["RED", "GREEN"]}},
        {"name": "fx", "type": {"type": "fixed", "name": "Four", "size": 4}},
        {"name": "a", "type": {"type": "array", "items": "long"}},
        {"name": "m", "type": {"type": "map", "values": "string"}},
        {"name": "o", "type": ["null", "string"]},
        {"name": "n", "type": {"type": "record", "name": "Inner", "fields": [{"name": "x", "type": "int"}]}},
        {"name": "n2", "type": ["null", "Inner"]},
    ],
}

ROWS = [
    {"b": True, "i": -5, "l": 1 << 40, "f": 1.5, "d": -0.25, "s": "héllo", "by": b"\x00\xff",
     "e": "GREEN", "fx": b"abcd", "a": [1, -2, 3], "m": {"k": "v", "z": ""}, "o": None,
     "n": {"x": 7}, "n2": {"x": -7}},
    {"b": False, "i": 2**31 - 1, "l": -(2**63), "f": 0.0, "d": 1e300, "s": "", "by": b"",
     "e": "RED", "fx": b"\x00\x00\x00\x00", "a": [], "m": {}, "o": "x", "n": {"x": 0}, "n2": None},
]


def fastavro_bytes(schema, value):
    out = io.BytesIO()
    fastavro.schemaless_writer(out, fastavro.parse_schema(schema), value)
    return out.getvalue()


def fastavro_value(schema, data, reader=None):
    parsed = fastavro.parse_schema(schema)
    if reader is None:
        return fastavro.schemaless_reader(io.BytesIO(data), parsed)
    return fastavro.schemaless_reader(io.BytesIO(data), parsed, fastavro.parse_schema(reader))


@pytest.mark.parametrize("row", ROWS, ids=range(len(ROWS)))
def test_records_both_ways(row):
    text = json.dumps(RECORD)
    ours = hooks.avro_encode(text, row)
    assert ours == fastavro_bytes(RECORD, row)
    assert hooks.avro_decode(text, ours) == fastavro_value(RECORD, ours)


LOGICAL = [
    ({"type": "int", "logicalType": "date"}, datetime.date(2024, 2, 29)),
    ({"type": "int", "logicalType": "time-millis"}, datetime.time(12, 30, 1, 5000)),
    ({"type": "long", "logicalType": "time-micros"}, datetime.time(23, 59, 59, 999999)),
    ({"type": "long", "logicalType": "timestamp-millis"},
     datetime.datetime(2024, 1, 2, 3, 4, 5, 6000, tzinfo=datetime.timezone.utc)),
    ({"type": "long", "logicalType": "timestamp-micros"},
     datetime.datetime(1960, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)),
    ({"type": "long", "logicalType": "local-timestamp-millis"}, datetime.datetime(2024, 1, 2, 3, 4, 5, 6000)),
    ({"type": "long", "logicalType": "local-timestamp-micros"}, datetime.datetime(2024, 1, 2, 3, 4, 5, 6)),
    ({"type": "string", "logicalType": "uuid"}, uuid.UUID("123e4567-e89b-12d3-a456-426614174000")),
    ({"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2}, decimal.Decimal("-123.45")),
    ({"type": "fixed", "name": "D", "size": 8, "logicalType": "decimal", "precision": 18, "scale": 3},
     decimal.Decimal("123456789012.345")),
]


@pytest.mark.parametrize("schema,value", LOGICAL, ids=[s.get("logicalType") + str(i) for i, (s, _) in enumerate(LOGICAL)])
def test_logical_types_read_as_fastavro_reads_them(schema, value):
    data = fastavro_bytes(schema, value)
    assert hooks.avro_decode(json.dumps(schema), data) == fastavro_value(schema, data)


@pytest.mark.parametrize("schema,value", LOGICAL, ids=[s.get("logicalType") + str(i) for i, (s, _) in enumerate(LOGICAL)])
def test_logical_types_write_as_fastavro_writes_them(schema, value):
    assert hooks.avro_encode(json.dumps(schema), value) == fastavro_bytes(schema, value)


def test_union_text_not_a_symbol_goes_to_the_string_branch():
    schema = [{"type": "enum", "name": "E", "symbols": ["A"]}, "string"]
    text = json.dumps(schema)
    for value in ["A", "not a symbol"]:
        ours = hooks.avro_encode(text, value)
        assert ours == fastavro_bytes(schema, value)
        assert hooks.avro_decode(text, ours) == value


RESOLUTION = [
    ("int", "long", 150),
    ("int", "float", 150),
    ("long", "double", -(2**40)),
    ("float", "double", 1.5),
    ("string", "bytes", "héllo"),
    ("bytes", "string", b"abc"),
    (["null", "int"], "int", 5),
    ("int", ["null", "long"], 5),
    ("int", ["string", "long"], 5),
    ({"type": "enum", "name": "E", "symbols": ["A", "B", "C"]},
     {"type": "enum", "name": "E", "symbols": ["A", "Z"], "default": "Z"}, "C"),
    ({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int"}, {"name": "gone", "type": "string"}]},
     {"type": "record", "name": "R", "fields": [
         {"name": "a", "type": "long"},
         {"name": "added", "type": "string", "default": "dflt"},
         {"name": "opt", "type": ["null", "int"], "default": None},
         {"name": "rec", "type": {"type": "record", "name": "Sub", "fields": [
             {"name": "p", "type": "int"}, {"name": "q", "type": "int", "default": 9}]}, "default": {"p": 1}},
     ]},
     {"a": 3, "gone": "dropped"}),
    ({"type": "record", "name": "Old", "fields": [{"name": "old_name", "type": "int"}]},
     {"type": "record", "name": "New", "aliases": ["Old"],
      "fields": [{"name": "new_name", "type": "int", "aliases": ["old_name"]}]},
     {"old_name": 4}),
    ({"type": "array", "items": "int"}, {"type": "array", "items": "double"}, [1, 2]),
    ({"type": "map", "values": "int"}, {"type": "map", "values": "long"}, {"a": 1}),
]


@pytest.mark.parametrize("writer,reader,value", RESOLUTION, ids=range(len(RESOLUTION)))
def test_resolution_matches_fastavro(writer, reader, value):
    data = fastavro_bytes(writer, value)
    ours = hooks.avro_decode(json.dumps(writer), data, json.dumps(reader))
    theirs = fastavro_value(writer, data, reader)
    assert ours == theirs
    assert type(ours) is type(theirs)


@pytest.mark.parametrize("writer,reader", [
    ("long", "int"),
    ("double", "float"),
    ({"type": "record", "name": "R", "fields": []},
     {"type": "record", "name": "R", "fields": [{"name": "z", "type": "int"}]}),
    ({"type": "fixed", "name": "H", "size": 16}, {"type": "fixed", "name": "H", "size": 20}),
])
def test_resolution_refusals(writer, reader):
    with pytest.raises(ValueError, match="expected"):
        hooks.avro_decode(json.dumps(writer), b"", json.dumps(reader))


def test_single_object_frames():
    schema = RECORD
    text = json.dumps(schema)
    _, fp = fastavro_fingerprint(schema)
    frame = hooks.avro_single_encode(text, ROWS[0])
    assert frame == b"\xc3\x01" + fp.to_bytes(8, "little") + fastavro_bytes(schema, ROWS[0])
    assert fastavro_value(schema, frame[10:]) == ROWS[0]
    assert hooks.avro_single_decode(text, frame) == ROWS[0]
    with pytest.raises(ValueError, match="fingerprint"):
        hooks.avro_single_decode('"long"', frame)


@pytest.mark.parametrize("schema,data,message", [
    ('"long"', b"\xff" * 9 + b"\x7f", "tenth byte"),
    ('"long"', b"\xff" * 10 + b"\x01", "at most 10 bytes"),
    ('{"type": "array", "items": "int"}', b"\xff" * 9 + b"\x01\x02", "magnitude within 63 bits"),
    ('{"type": "enum", "name": "E", "symbols": ["A"]}', b"\x02", "enum index below 1"),
])
def test_refused_datums(schema, data, message):
    with pytest.raises(ValueError, match=message):
        hooks.avro_decode(schema, data)
