"""The Iceberg schema functions of the module: promotions against pyiceberg's promotion rule, field numbering, and
schema documents round-tripped against pyiceberg's Schema JSON over every primitive and nested type."""
import json

import pyarrow as pa
import pytest

import kestrum._native as native

PROMOTIONS = [
    ("int32", "int64", True),
    ("float32", "float64", True),
    ("int64", "int64", True),
    ("int64", "int32", False),
    ("int32", "float64", False),
    ("int32", "utf8", False),
    (pa.decimal128(10, 2), pa.decimal128(12, 2), True),
    (pa.decimal128(10, 2), pa.decimal128(12, 3), False),
    (pa.decimal128(10, 2), pa.decimal128(10, 2), True),
    (pa.decimal128(12, 2), pa.decimal128(10, 2), False),
    (pa.decimal128(10, 2), pa.decimal256(12, 2), False),
    (pa.float64(), pa.float32(), False),
]


@pytest.mark.parametrize("old,new,legal", PROMOTIONS)
def test_can_promote(old, new, legal):
    if legal:
        assert native.can_promote(old, new) is None
    else:
        with pytest.raises(ValueError, match="invalid iceberg data at byte 0: expected an Iceberg-legal promotion"):
            native.can_promote(old, new)


def test_can_promote_agrees_with_pyiceberg():
    pyiceberg = pytest.importorskip("pyiceberg")  # noqa: F841
    from pyiceberg.exceptions import ResolveError
    from pyiceberg.schema import promote
    from pyiceberg.types import DecimalType, DoubleType, FloatType, IntegerType, LongType, StringType

    pairs = [
        (IntegerType(), LongType(), "int32", "int64"),
        (FloatType(), DoubleType(), "float32", "float64"),
        (LongType(), IntegerType(), "int64", "int32"),
        (IntegerType(), DoubleType(), "int32", "float64"),
        (IntegerType(), StringType(), "int32", "utf8"),
        (DecimalType(10, 2), DecimalType(12, 2), pa.decimal128(10, 2), pa.decimal128(12, 2)),
        (DecimalType(12, 2), DecimalType(10, 2), pa.decimal128(12, 2), pa.decimal128(10, 2)),
    ]
    for peer_old, peer_new, old, new in pairs:
        try:
            promote(peer_old, peer_new)
            peer = True
        except ResolveError:
            peer = False
        try:
            native.can_promote(old, new)
            ours = True
        except ValueError:
            ours = False
        assert ours == peer, (peer_old, peer_new)
    # The pinned pyiceberg compares a decimal's scale with itself and so lets decimal(10, 2) become
    # decimal(12, 3); the Iceberg format keeps the scale, and so do we.
    promote(DecimalType(10, 2), DecimalType(12, 3))
    with pytest.raises(ValueError):
        native.can_promote(pa.decimal128(10, 2), pa.decimal128(12, 3))


def nested_schema():
    return pa.schema([
        pa.field("a", pa.struct([pa.field("x", pa.int32()), pa.field("y", pa.utf8())])),
        pa.field("b", pa.int64(), nullable=False),
    ])


def ids_of(document):
    out = {}

    def walk(fields):
        for f in fields:
            out[f["name"]] = f["id"]
            if isinstance(f["type"], dict) and f["type"].get("type") == "struct":
                walk(f["type"]["fields"])

    walk(document["fields"])
    return out


def test_assign_field_ids_numbers_depth_first():
    numbered = native.assign_field_ids(nested_schema())
    assert ids_of(native.schema_into_json(numbered)) == {"a": 1, "x": 2, "y": 3, "b": 4}
    numbered = native.assign_field_ids(nested_schema(), start=10)
    assert ids_of(native.schema_into_json(numbered)) == {"a": 10, "x": 11, "y": 12, "b": 13}
    for start, text in [(2**40, "out of range integral type conversion attempted"),
                        (2**70, "Python int too large to convert to C long")]:
        with pytest.raises(OverflowError) as raised:
            native.assign_field_ids(nested_schema(), start=start)
        assert str(raised.value) == text and raised.value.__notes__ == ["while processing 'start'"]
    with pytest.raises(ValueError, match="call assign_field_ids first"):
        native.schema_into_json(nested_schema())


def test_a_root_that_is_no_struct_is_refused_at_the_root(tmp_path):
    # Numbering a schema and creating a table from it refuse the same root alike.
    root = native.Field("x", "int64")
    for number in (native.assign_field_ids, lambda r: native.Table.create(native.LocalFolder(str(tmp_path)), r)):
        with pytest.raises(ValueError) as raised:
            number(root)
        assert str(raised.value) == 'invalid record value at $: expected a struct root, got field "x" of int64'
    assert not (tmp_path / "metadata").exists()


def test_schema_documents_round_trip_with_pyiceberg():
    pytest.importorskip("pyiceberg")
    from pyiceberg.schema import Schema
    from pyiceberg.types import (
        BinaryType, BooleanType, DateType, DecimalType, DoubleType, FixedType, FloatType, IntegerType, ListType,
        LongType, MapType, NestedField, StringType, StructType, TimestampType, TimestamptzType, TimeType, UUIDType,
    )

    peer = Schema(
        NestedField(1, "b", BooleanType(), required=True),
        NestedField(2, "i", IntegerType(), required=False, doc="an int"),
        NestedField(3, "l", LongType(), required=True),
        NestedField(4, "f", FloatType(), required=False),
        NestedField(5, "d", DoubleType(), required=False),
        NestedField(6, "dec", DecimalType(38, 10), required=False),
        NestedField(7, "date", DateType(), required=False),
        NestedField(8, "time", TimeType(), required=False),
        NestedField(9, "ts", TimestampType(), required=False),
        NestedField(10, "tstz", TimestamptzType(), required=False),
        NestedField(11, "s", StringType(), required=False),
        NestedField(12, "u", UUIDType(), required=False),
        NestedField(13, "fx", FixedType(7), required=False),
        NestedField(14, "bin", BinaryType(), required=False),
        NestedField(15, "lst", ListType(16, LongType(), element_required=True), required=False),
        NestedField(17, "m", MapType(18, StringType(), 19, DoubleType(), value_required=False), required=False),
        NestedField(20, "st", StructType(NestedField(21, "inner", StringType(), required=False)), required=True),
        schema_id=4,
        identifier_field_ids=[1, 3],
    )
    document = json.loads(peer.model_dump_json())
    field = native.schema_from_json("row", document)
    written = native.schema_into_json(field)
    assert list(written)[0] == "type"
    assert written["schema-id"] == 4
    assert Schema.model_validate(written) == peer
    assert written == document


def test_v3_types_and_defaults_round_trip_with_pyiceberg():
    pytest.importorskip("pyiceberg")
    from pyiceberg.schema import Schema
    from pyiceberg.types import (
        IntegerType, NestedField, StringType, TimestampNanoType, TimestamptzNanoType, UnknownType,
    )

    peer = Schema(
        NestedField(1, "id", IntegerType(), required=True, initial_default=7, write_default=8),
        NestedField(2, "label", StringType(), required=False, initial_default="x", write_default="y"),
        NestedField(3, "ns", TimestampNanoType(), required=False),
        NestedField(4, "nstz", TimestamptzNanoType(), required=False),
        NestedField(5, "nothing", UnknownType(), required=False),
        schema_id=9,
    )
    document = json.loads(peer.model_dump_json())
    written = native.schema_into_json(native.schema_from_json("row", document))
    assert written == document
    assert Schema.model_validate(written) == peer
