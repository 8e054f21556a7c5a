"""Data type documents, pyarrow conversions both ways, comparison with and
without child metadata, merging, validation and display."""
import collections
import decimal
import json
import types

import pyarrow as pa
import pytest

from kestrum._native import DataType, Field

TEXTS = [
    "int64", "utf8", "large_binary", "decimal128(38, 10)", "boolean", "float16",
]

NESTED = [
    lambda: DataType.from_str("struct<a: int64, b: utf8>"),
    lambda: DataType._serie("serie", "item: int32", None),
    lambda: DataType._serie("fixed_size_serie", "item: float64", 3),
    lambda: DataType._union([(3, "a: int64"), (1, "b: utf8")], "sparse"),
    lambda: DataType._dictionary("int16", "utf8"),
    lambda: DataType.variant(),
    lambda: DataType.geography(algorithm="karney"),
]


def all_types():
    return [DataType.from_str(t) for t in TEXTS] + [make() for make in NESTED]


@pytest.mark.parametrize("dtype", all_types(), ids=str)
def test_documents_round_trip(dtype):
    text = dtype.into_json()
    assert "\n" not in text
    assert DataType.from_json(text) == dtype
    assert DataType.from_json(dtype.into_json_bytes()) == dtype
    assert DataType.from_json(bytearray(dtype.into_json_bytes())) == dtype
    as_dict = dtype.into_dict()
    assert isinstance(as_dict, dict)
    assert as_dict == json.loads(text)
    assert DataType.from_json(as_dict) == dtype
    assert DataType.from_dict(as_dict) == dtype
    assert dtype.into_json_bytes() == text.encode()


def test_indent_forms():
    dtype = DataType.from_str("struct<a: int64>")
    pretty = dtype.into_json(indent=2)
    assert "\n  " in pretty
    assert json.loads(pretty) == json.loads(dtype.into_json())
    assert dtype.into_json(indent=None) == dtype.into_json()
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            dtype.into_json(indent=bad)
    with pytest.raises(TypeError):
        dtype.into_json(2)


def test_from_json_refusals():
    with pytest.raises(ValueError):
        DataType.from_json("{")
    with pytest.raises(ValueError):
        DataType.from_dict({"type": "no_such_kind"})


def serie_document(item):
    return {"type": "serie", "field": {"name": "item", "dtype": item, "nullable": True}}


# Structural values are read as values, not as JSON text: any mapping,
# sequences of any kind, decimal text for integer members, members a kind
# does not read left alone.
STRUCTURAL = [
    (types.MappingProxyType({"type": "int64"}), "int64"),
    (collections.OrderedDict([("type", "string")]), "utf8"),
    ({"type": "decimal128", "precision": "38", "scale": "-2"}, "decimal128(38, -2)"),
    ({"type": "decimal128", "precision": 38, "scale": 10, "comment": [1, {"x": None}]}, "decimal128(38, 10)"),
    ({"type": "int8", "unit": "not read by int8"}, "int8"),
    (serie_document(types.MappingProxyType({"type": "int16"})), "serie(int16)"),
    # A DataType inside a document stands for its own document.
    (serie_document(DataType.from_str("decimal32(5, 1)")), "serie(decimal32(5, 1))"),
    ({"type": "struct", "fields": ({"name": "a", "dtype": {"type": "int8"}, "nullable": False},)},
     "struct(a: int8 not null)"),
]


@pytest.mark.parametrize("value, text", STRUCTURAL)
def test_structural_values_are_read_without_json(value, text):
    want = DataType.from_str(text)
    assert DataType.from_dict(value) == want
    assert DataType.from_json(value) == want


def nested_series(levels):
    document = {"type": "int8"}
    for _ in range(levels):
        document = serie_document(document)
    return document


@pytest.mark.parametrize("wrap", ["serie({})", "struct(a: {})", "map(utf8, {})", "union(dense, 0: a: {})",
                                  "dictionary(int8, {})"])
def test_deepest_documents_read_back(wrap):
    # A map level nests five Python containers deep in its document: the
    # deepest data types still read back from their dict form.
    # A map costs two levels of the one data type limit (the map and its
    # entries struct).
    levels = DataType.PARSE_RECURSION_LIMIT - 1
    if wrap.startswith("map"):
        levels //= 2
    text = "int8"
    for _ in range(levels):
        text = wrap.format(text)
    dtype = DataType.from_str(text)
    assert DataType.from_dict(dtype.into_dict()) == dtype
    assert DataType.from_json(dtype.into_dict()) == dtype


def test_structural_refusals_speak_of_the_value():
    cyclic = {"type": "serie"}
    cyclic["field"] = {"name": "item", "dtype": cyclic}
    cases = [
        (5, ValueError, "invalid record value at $: expected a datatype mapping, got i64"),
        ({"type": "decimal64", "precision": "1e2", "scale": 0}, ValueError,
         'invalid record value at $.precision: expected an integer, got "1e2"'),
        ({"type": "decimal64", "precision": decimal.Decimal("38"), "scale": 0}, ValueError,
         "invalid record value at $.precision: expected an integer, got d128"),
        (cyclic, ValueError, "cyclic Python values cannot be serialized"),
        (nested_series(200), ValueError, "Python value exceeds the 321-level codec limit"),
        ({"type": object()}, TypeError,
         "unsupported value type builtins.object; use a dataclass, mapping, or supported scalar"),
    ]
    for value, error, message in cases:
        for read in (DataType.from_dict, DataType.from_json):
            with pytest.raises(error) as info:
                read(value)
            assert str(info.value) == message
            assert "line" not in str(info.value)


@pytest.mark.parametrize("dtype, arrow", [
    (DataType.from_str("int64"), pa.int64()),
    (DataType.from_str("utf8"), pa.utf8()),
    (DataType.from_str("large_utf8"), pa.large_utf8()),
    (DataType.from_str("binary_view"), pa.binary_view()),
    (DataType.from_str("decimal128(38, 10)"), pa.decimal128(38, 10)),
    (DataType.from_str("boolean"), pa.bool_()),
    (DataType.from_str("struct<a: int64, b: utf8>"), pa.struct([pa.field("a", pa.int64()), pa.field("b", pa.utf8())])),
    (DataType._serie("serie", "item: int32", None), pa.list_(pa.field("item", pa.int32()))),
    (DataType._serie("large_serie", "item: int32", None), pa.large_list(pa.field("item", pa.int32()))),
    (DataType._serie("fixed_size_serie", "item: int32", 3), pa.list_(pa.field("item", pa.int32()), 3)),
    (DataType._dictionary("int16", "utf8"), pa.dictionary(pa.int16(), pa.utf8())),
    (DataType._union([(3, "a: int64"), (1, "b: utf8")], "sparse"),
     pa.sparse_union([pa.field("a", pa.int64()), pa.field("b", pa.utf8())], [3, 1])),
])
def test_into_arrow_and_back(dtype, arrow):
    assert dtype.into_arrow() == arrow
    assert DataType.from_arrow(arrow) == dtype


# Trees written straight into the C schema and trees that take the field
# projection (extension entries, crossing forms, the refusals), side by side.
@pytest.mark.parametrize("text", [
    "null", "bool", "int8", "uint16", "int32", "uint64", "float16", "float32", "float64", "date32", "date64",
    "time32(s)", "time32(ms)", "time64(us)", "time64(ns)", "timestamp(0)", "timestamp(3) with time zone",
    "timestamp(9, Europe/Paris)", "duration32(s)", "duration64(ns)", "interval(year_month)",
    "interval(day_time)", "interval", "binary", "large_binary", "binary_view", "fixed_binary(7)", "utf8",
    "large_utf8", "utf8_view", "decimal32(9, 2)", "decimal64(18, -3)", "decimal128(38, 10)", "decimal256(76, 0)",
    "int8[]", "large_list<utf8 not null>", "list_view<int8>", "large_list_view<date32>",
    "fixed_size_serie<int16, 4>", "struct<>", "struct<a: int8 not null, b: struct<c: list<binary>>>",
    'struct<field(a, int8, metadata={k: v}), b: utf8>', "struct<a: uuid, b: ascii>", "list<uuid>",
    "struct<a: dictionary<int8, utf8>, b: map<utf8, int64>>", "run_end_encoded<int32, utf8>",
    "list<dictionary<int32, uuid>>", "dense_union<a: int8, b: utf8>",
])
def test_straight_exports_match_the_projection(text):
    dtype = DataType.from_str(text)
    projected = Field("f", dtype).into_arrow().type
    straight = dtype.into_arrow()
    assert straight.equals(projected, check_metadata=True)
    assert DataType.from_arrow(straight) == DataType.from_arrow(projected)
    # Each export is a tree of its own, released on its own.
    assert [dtype.into_arrow() for _ in range(3)] == [straight] * 3


@pytest.mark.parametrize("dtype, message", [
    (DataType.from_fields([Field("a\0b", "int8")]), "Null byte at position 1 not allowed in name"),
    (DataType.from_str("duration32(d)"), "day is a date unit and has no Arrow time unit"),
    (DataType.from_str("struct<a: list<duration64(d)>>"), "day is a date unit and has no Arrow time unit"),
], ids=["nul in a name", "day duration", "nested day duration"])
def test_straight_exports_refuse_what_the_projection_refuses(dtype, message):
    for export in (dtype.into_arrow, lambda: Field("f", dtype).into_arrow()):
        with pytest.raises(ValueError, match=message):
            export()


def test_kinds_without_arrow_type_travel_as_storage():
    ascii_type = DataType.from_str("ascii")
    assert ascii_type.into_arrow() == pa.utf8()
    # a bare Arrow type names only the storage kind
    assert DataType.from_arrow(pa.utf8()) == DataType.from_str("utf8")


def test_from_arrow_refuses_other_objects():
    with pytest.raises(TypeError):
        DataType.from_arrow(5)


def test_every_data_type_crosses_pyarrow():
    for dtype in all_types():
        arrow = dtype.into_arrow()
        assert isinstance(arrow, pa.DataType)
        assert DataType.from_arrow(arrow).into_arrow() == arrow


def test_into_arrow_schema():
    struct = DataType.from_str("struct<a: int64, b: utf8>")
    schema = struct.into_arrow_schema()
    assert schema == pa.schema([pa.field("a", pa.int64()), pa.field("b", pa.utf8())])
    with pytest.raises(ValueError) as info:
        DataType.from_str("int64").into_arrow_schema()
    assert str(info.value) == 'tabular field "row" must have a Struct datatype'


def test_from_value_accepts_pyarrow_types():
    assert DataType(pa.int32()) == DataType.from_str("int32")
    assert DataType.from_value(pa.list_(pa.int8())) == DataType.from_arrow(pa.list_(pa.int8()))


def test_equals_with_and_without_child_metadata():
    plain = DataType.from_fields([Field.from_arrow(pa.field("inner", pa.struct([pa.field("x", pa.int64())])))])
    tagged = DataType.from_fields(
        [Field.from_arrow(pa.field("inner", pa.struct([pa.field("x", pa.int64(), metadata={"k": "v"})])))])
    assert plain.equals(plain)
    assert not plain.equals(tagged)
    assert plain.equals(tagged, with_metadata=False)
    assert plain != tagged
    with pytest.raises(TypeError):
        plain.equals("int64")


def test_merge_with():
    assert DataType.from_str("int32").merge_with("int64") == DataType.from_str("int64")
    assert DataType.from_str("int32").merge_with(pa.int8()) == DataType.from_str("int32")
    with pytest.raises(ValueError):
        DataType.from_str("int32").merge_with(DataType.from_str("struct<a: int64>"))


def test_validate_and_pretty():
    struct = DataType.from_str("struct<a: int64, b: utf8>")
    assert struct.validate() is None
    pretty = struct.pretty()
    assert "a" in pretty and "b" in pretty

    class Printer:
        def __init__(self):
            self.texts = []

        def text(self, value):
            self.texts.append(value)

    printer = Printer()
    assert struct._repr_pretty_(printer, False) is None
    assert printer.texts == [pretty]
    with pytest.raises(TypeError):
        struct._repr_pretty_(printer, 1)
