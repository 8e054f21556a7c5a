"""Nested data types built from fields; rebuilding children from fields
given as field text, (name, type) pairs or pyarrow fields; membership."""
import pyarrow as pa
import pytest

from kestrum._native import DataType, Field


def entries(key_nullable=False, value_nullable=True, nullable=False):
    return pa.field(
        "entries",
        pa.struct([pa.field("key", pa.utf8(), key_nullable), pa.field("value", pa.int64(), value_nullable)]),
        nullable,
    )


# The children of from_fields and variant are kestrum.Field objects; any
# other item is refused by its position, whatever field form it spells.
@pytest.mark.parametrize("build", [DataType.from_fields, DataType.variant])
@pytest.mark.parametrize("item", [
    "b: int64",
    "b int64",
    ("b", "int64"),
    ("b", DataType.from_str("int64")),
    pa.field("b", pa.int64()),
    5,
    object(),
])
def test_children_must_be_fields(build, item):
    with pytest.raises(TypeError) as info:
        build([Field("a", "int64"), item])
    assert str(info.value) == "field at index 1 must be a kestrum.Field"


def test_field_given_only_as_an_arrow_schema_exporter():
    class Exporter:
        def __arrow_c_schema__(self):
            return pa.field("a", pa.int64()).__arrow_c_schema__()

    with pytest.raises(TypeError, match="^field at index 0 must be a kestrum.Field$"):
        DataType.from_fields([Exporter()])
    assert DataType.from_fields([Field.from_arrow(Exporter())]) == DataType.from_str("struct<a: int64>")


def test_from_fields_refusals():
    with pytest.raises(ValueError) as info:
        DataType.from_fields([Field("a", "int64"), Field("a", "utf8")])
    assert str(info.value) == 'invalid StructType datatype: duplicate field name "a"'


def test_from_fields_empty_and_not_iterable():
    assert len(DataType.from_fields([])) == 0
    assert DataType.from_fields(iter([])).id == "struct"
    assert DataType.from_fields(iter([Field("a", "int64")])) == DataType.from_str("struct<a: int64>")
    with pytest.raises(TypeError):
        DataType.from_fields(5)


def test_map_kinds_and_refusals():
    plain = DataType._map(entries(), False)
    assert (plain.id, plain.keys_sorted, len(plain)) == ("map", False, 1)
    assert DataType._map(entries(), True).id == "sorted_map"
    cases = [
        (entries(nullable=True), "invalid map datatype: entries field must be non-null"),
        (pa.field("entries", pa.struct([pa.field("key", pa.utf8(), False)]), False),
         "invalid map datatype: entries field must hold a key and a value"),
        (entries(key_nullable=True), "invalid Map datatype: key field must be non-null"),
    ]
    for field, message in cases:
        with pytest.raises(ValueError) as info:
            DataType._map(field, False)
        assert str(info.value) == message


@pytest.mark.parametrize("kind, length, want", [
    ("serie", None, "serie"),
    ("SERIE", None, "serie"),
    ("list", None, "serie"),
    ("large_serie", None, "large_serie"),
    ("serie_view", None, "serie_view"),
    ("large_serie_view", None, "large_serie_view"),
    ("fixed_size_serie", 3, "fixed_size_serie"),
    ("fixed_size_serie", 0, "fixed_size_serie"),
])
def test_serie_kinds(kind, length, want):
    built = DataType._serie(kind, "item: int32", length)
    assert built.id == want
    assert len(built) == 1


@pytest.mark.parametrize("kind, length, exc, message", [
    ("fixed_size_serie", None, TypeError, "fixed_size_serie requires a length"),
    ("fixed_size_serie", -1, ValueError, "invalid FixedSizeSerie datatype: length must be non-negative: -1"),
    ("serie", 3, ValueError, 'invalid serie kind/length combination: "serie", Some(3)'),
    ("struct", None, ValueError, 'invalid serie kind/length combination: "struct", None'),
    ("nothing", None, ValueError, 'invalid serie kind/length combination: "nothing", None'),
])
def test_serie_refusals(kind, length, exc, message):
    with pytest.raises(exc) as info:
        DataType._serie(kind, "item: int32", length)
    assert str(info.value) == message


def test_serie_length_out_of_range():
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        DataType._serie("fixed_size_serie", "item: int32", 2**31)


def test_union_keeps_ids_and_mode():
    built = DataType._union([(5, "a: int64"), (2, ("b", "utf8"))], "sparse")
    assert (built.id, built.union_mode, built.union_type_ids, len(built)) == ("union", "sparse", (5, 2), 2)
    assert DataType._union([], "dense").union_type_ids == ()


@pytest.mark.parametrize("members, mode, exc, message", [
    ([(0, "a: int64")], "Dense", ValueError, "union mode must be 'sparse' or 'dense'"),
    ([(1, "a: int64"), (1, "b: int64")], "dense", ValueError, "invalid Union datatype: duplicate type id: 1"),
    ([(-1, "a: int64")], "dense", ValueError, "invalid Union datatype: type id must be non-negative: -1"),
    ([(0, "a: int64"), (1, "a: utf8")], "dense", ValueError, 'invalid Union datatype: duplicate field name "a"'),
    ([(0, "a: int64"), (64, "b: int64"), (1, "a: utf8"), (-1, "c: int64")], "dense", ValueError,
     'invalid Union datatype: duplicate field name "a"'),
    ([(0, "a: int64"), (0, "a: utf8")], "dense", ValueError, "invalid Union datatype: duplicate type id: 0"),
    ([(0, "a: int64"), [1, "b: int64"]], "dense", TypeError, "union member at index 1 must be an (int8, Field) pair"),
    ([(0, "a: int64", 1)], "dense", TypeError, "union member at index 0 must be an (int8, Field) pair"),
    ([(200, "a: int64")], "dense", TypeError, "union member at index 0 must be an (int8, Field) pair"),
    ([(0, 7)], "dense", TypeError, "union member at index 0 must be an (int8, Field) pair"),
])
def test_union_refusals(members, mode, exc, message):
    with pytest.raises(exc) as info:
        DataType._union(members, mode)
    assert str(info.value) == message


def test_variant_members():
    assert DataType.variant().id == "variant"
    assert DataType.variant(None).id == "variant"
    three = DataType.variant([Field("a", "int64"), Field("b", "utf8"), Field("c", "boolean")])
    assert (three.id, three.union_mode, three.union_type_ids) == ("union", "dense", (0, 1, 2))
    assert len(DataType.variant([Field(f"f{i}", "int8") for i in range(128)])) == 128
    with pytest.raises(ValueError) as info:
        DataType.variant([Field(f"f{i}", "int8") for i in range(129)])
    assert str(info.value) == "invalid Variant datatype: a variant cannot contain more than 128 members"
    with pytest.raises(ValueError, match="duplicate field name"):
        DataType.variant([Field("a", "int64"), Field("a", "utf8")])


def test_run_end_encoded():
    built = DataType._run_end_encoded(pa.field("run_ends", pa.int32(), False), "values: utf8")
    assert (built.id, len(built)) == ("run_end_encoded", 2)
    with pytest.raises(ValueError, match="^invalid RunEndEncoded datatype: expected a non-null run_ends field"):
        DataType._run_end_encoded("run_ends: int32", "values: utf8")


def test_dictionary_accepts_pyarrow_and_text():
    built = DataType._dictionary(pa.int32(), "utf8")
    assert built == DataType._dictionary("int32", pa.utf8())
    assert built.dictionary_key == DataType.from_str("int32")


def test_with_fields():
    struct = DataType.from_str("struct<a: int64, b: utf8>")
    renamed = struct.with_fields(["x: int64", "y: utf8"])
    assert renamed == DataType.from_str("struct<x: int64, y: utf8>")
    union = DataType._union([(5, "a: int64"), (2, "b: utf8")], "sparse")
    rebuilt = union.with_fields(["c: int8", "d: int8"])
    assert (rebuilt.union_type_ids, rebuilt.union_mode) == ((5, 2), "sparse")
    fixed = DataType._serie("fixed_size_serie", "item: int32", 4)
    assert fixed.with_fields(["x: int64"]) == DataType._serie("fixed_size_serie", "x: int64", 4)
    leaf = DataType.from_str("int64")
    assert leaf.with_fields([]) == leaf
    with pytest.raises(ValueError) as info:
        DataType._map(entries(), False).with_fields([])
    assert str(info.value) == "invalid DataType datatype: expected 1 children for a map, got 0"
    # a hashed data type still answers a rebuilt copy
    hash(struct)
    assert struct.with_fields(["x: int64", "y: utf8"]) == renamed


def test_membership():
    struct = DataType.from_str("struct<a: int64, b: utf8, c: boolean>")
    cases = [("a", True), ("nope", False), (0, True), (2, True), (-3, True), (3, False), (-4, False),
             (2**70, False), (1.5, False), (object(), False),
             # a Field is contained when a direct child equals it in name,
             # nullability, metadata and data type
             (Field("b", "utf8"), True), (Field("b", "utf8", metadata={"k": "v"}), False),
             (Field("b", "utf8", nullable=False), False), (Field("b", "large_utf8"), False),
             (Field("x", "utf8"), False)]
    for item, want in cases:
        assert (item in struct) is want, item
    assert (0 in DataType.from_str("int64")) is False
    assert DataType("serie<int8>")[0] in DataType("serie<int8>")
    assert Field("x", "int8") not in DataType("int8")
