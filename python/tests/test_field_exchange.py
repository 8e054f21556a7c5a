"""Fields from Python values, type hints and dataclasses, and fields and
struct roots to and from pyarrow and the structural documents."""
import copy
import json
import sys
import types

import pyarrow as pa
import pytest

from kestrum._native import DataType, Field

ZOO = [
    pa.null(), pa.bool_(), pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(), pa.uint32(),
    pa.uint64(), pa.float16(), pa.float32(), pa.float64(), pa.decimal32(5, 2), pa.decimal64(12, 3),
    pa.decimal128(10, 2), pa.decimal256(40, 5), pa.timestamp("s"), pa.timestamp("ms", tz="UTC"),
    pa.timestamp("us", tz="Europe/Paris"), pa.timestamp("ns", tz="+05:30"), pa.date32(), pa.date64(),
    pa.time32("s"), pa.time32("ms"), pa.time64("us"), pa.time64("ns"), pa.duration("s"), pa.duration("ns"),
    pa.month_day_nano_interval(), pa.binary(), pa.large_binary(), pa.string(), pa.large_string(),
    pa.binary_view(), pa.string_view(), pa.binary(4), pa.list_(pa.int32()), pa.large_list(pa.string()),
    pa.list_(pa.int8(), 3), pa.list_view(pa.int16()), pa.large_list_view(pa.int16()),
    pa.struct([("a", pa.int32()), pa.field("b", pa.string(), nullable=False, metadata={"k": "v"})]),
    pa.map_(pa.string(), pa.int64()), pa.map_(pa.string(), pa.int64(), keys_sorted=True),
    pa.dictionary(pa.int32(), pa.string()), pa.dictionary(pa.int8(), pa.string(), ordered=True),
    pa.dense_union([pa.field("i", pa.int32()), pa.field("s", pa.string())]),
    pa.sparse_union([pa.field("i", pa.int32())], [5]), pa.run_end_encoded(pa.int32(), pa.string()), pa.uuid(),
    pa.dictionary(pa.int32(), pa.uuid()), pa.struct([("ids", pa.dictionary(pa.int8(), pa.uuid()))]),
    pa.map_(pa.field("k", pa.string(), False), pa.field("v", pa.dictionary(pa.int16(), pa.uuid()))),
    pa.run_end_encoded(pa.int32(), pa.uuid()), pa.run_end_encoded(pa.int16(), pa.dictionary(pa.int32(), pa.uuid())),
    pa.list_(pa.run_end_encoded(pa.int64(), pa.uuid())),
]
CASES = [(t, n) for t in ZOO for n in ((True,) if t == pa.null() else (True, False))]


@pytest.mark.parametrize("arrow_type, nullable", CASES, ids=[f"{t}-{n}" for t, n in CASES])
def test_pyarrow_zoo_round_trips(arrow_type, nullable):
    arrow_field = pa.field("f", arrow_type, nullable=nullable, metadata={"m": "1"})
    f = Field.from_arrow(arrow_field)
    assert f.into_arrow().equals(arrow_field, check_metadata=True)
    assert Field.from_str(str(f)) == f
    assert Field.from_json(f.into_json()) == f
    assert Field.from_json(f.into_json_bytes()) == f
    assert Field.from_dict(f.into_dict()) == f
    assert Field.from_arrow(f.into_arrow()) == f


@pytest.mark.parametrize("text", sorted({str(t) for t in DataType.logical_names().values()})
                         + ["ascii", "fixed_ascii(3)", "country", "version", "url", "mimetype", "geometry"])
def test_own_kinds_cross_pyarrow(text):
    f = Field("f", text, metadata={"comment": "c"})
    assert Field.from_arrow(f.into_arrow()) == f
    assert Field.from_json(f.into_json()) == f


def test_document_forms():
    f = Field("a", "struct<x: int32>", False, {"k": "v"})
    assert f.into_json() == f.into_json(indent=None) and "\n" not in f.into_json()
    assert json.loads(f.into_json(indent=2)) == f.into_dict() == json.loads(f.into_json())
    assert "\n" + " " * 16 + '"' in f.into_json(indent=40)
    assert f.into_json_bytes() == f.into_json().encode()
    data = bytearray(f.into_json_bytes())
    assert Field.from_json(data) == f
    assert Field.from_json(f.into_dict()) == f
    with pytest.raises(OverflowError):
        f.into_json(indent=256)
    with pytest.raises(ValueError):
        Field.from_json('{"name": "a"}')
    reordered = Field("a", "struct<x: int32>", False, [("k", "v")])
    assert reordered.into_json() == f.into_json()


def test_from_value_forms_and_copies():
    source = Field("a", "int32")
    source._freeze()
    copy = Field.from_value(source)
    copy.set_name("b")
    assert source.name == "a"
    assert Field.from_value("a: int32") == Field.from_arrow("a: int32") == source
    assert Field.from_value(pa.field("a", pa.int32())) == source
    with pytest.raises(TypeError, match="expected a kestrum.Field, dataclass, field string, or PyArrow Field"):
        Field.from_value(5)
    with pytest.raises(ValueError):
        Field.from_value("a: nonsense")


@pytest.fixture
def package_module(monkeypatch):
    def install(name, **functions):
        module = types.ModuleType(name)
        for key, value in functions.items():
            setattr(module, key, value)
        monkeypatch.setitem(sys.modules, name, module)
        return module
    return install


def test_from_pyhint_copies_the_answer_whole(package_module):
    calls = []
    answer = Field("x", "int64")

    def field_from_pyhint(*args):
        calls.append(args)
        return answer

    package_module("kestrum._hints", field_from_pyhint=field_from_pyhint)
    got = Field.from_pyhint("x", int)
    assert calls == [("x", int)] and got == answer and got is not answer
    Field.from_pyhint("x", int, metadata={"k": "v"})
    assert calls[-1] == ("x", int, {"k": "v"})
    hash(answer)
    with pytest.raises(TypeError, match="a hashed Field is frozen"):
        Field.from_pyhint("x", int).set_name("y")
    package_module("kestrum._hints", field_from_pyhint=lambda *a: "not a field")
    with pytest.raises(TypeError):
        Field.from_pyhint("x", int)
    with pytest.raises(TypeError):
        Field.from_pyhint(1, int)


def test_default_pyhint_hands_over_a_copy(package_module):
    seen = []

    def pyhint(field):
        seen.append(field)
        field.set_name("changed")
        return int

    package_module("kestrum._defaults", _default_pyhint_from_field=pyhint)
    f = Field("a", "int64")
    assert f.default_pyhint() is int
    assert f.name == "a" and seen[0] is not f


def test_dataclasses(package_module):
    import dataclasses

    @dataclasses.dataclass
    class Row:
        a: int

    calls = []
    package_module("kestrum._classes", field=lambda cls: Field("row", "struct<a: int64>", False),
                   _dataclass_from_field=lambda f, **kw: calls.append((f, kw)) or Row)
    assert Field.from_value(Row) == Field.from_value(Row(1)) == Field("row", "struct<a: int64>", False)
    root = Field("row", "struct<a: int64>", False)
    assert root.into_dataclass() is Row and calls[-1] == (root, {})
    root.into_dataclass(module="m")
    assert calls[-1][0] is root and calls[-1][1] == {"module": "m"}
    root.into_dataclass("N", module="m")
    assert calls[-1][1] == {"name": "N", "module": "m"}
    for bad in (Field("row", "struct<a: int64>"), Field("row", "int64", False)):
        with pytest.raises(TypeError, match="into_dataclass requires a non-nullable Struct Field"):
            bad.into_dataclass("N", module="m")
    with pytest.raises(TypeError):
        root.into_dataclass(1)


def test_arrow_schemas():
    schema = pa.schema([("a", pa.int8()), pa.field("b", pa.string(), nullable=False)], metadata={"k": "v"})
    root = Field.from_arrow_schema(schema)
    assert (root.name, root.nullable, root.metadata["k"]) == ("row", False, "v")
    assert root.into_arrow_schema().equals(schema, check_metadata=True)
    assert Field.from_arrow_schema(schema, name="t").name == "t"
    with pytest.raises(TypeError):
        Field.from_arrow_schema(schema, name=None)
    empty = Field("r", "struct<>", False, {"k": "v"})
    assert empty.into_arrow_schema() == pa.schema([], metadata={"k": "v"})
    with pytest.raises(ValueError, match='tabular field "x" must have a Struct datatype'):
        Field("x", "int32").into_arrow_schema()
    owned = Field("r", "struct<a: int8>", False, {"KESTRUM:ipc:dictionary-ids": "v1;0=1"})
    with pytest.raises(ValueError, match="this key is transport-owned"):
        owned.into_arrow_schema()
    with pytest.raises(TypeError):
        Field.from_arrow_schema(5)


@pytest.mark.parametrize("field", [
    Field("a\x00b", "int8"),
    Field("row", DataType.from_fields([Field("a\x00b", "int8")])),
    Field("xs", "serie<field(\"i\\u0000j\", int8)>"),
    Field("d", "dictionary<int32, struct<\"k\\u0000\": int8>>"),
], ids=["root", "struct child", "serie item", "dictionary value child"])
def test_a_name_holding_nul_is_refused_rather_than_cut(field):
    # The C data interface ends a name at its first NUL byte.
    with pytest.raises(ValueError, match="Null byte at position 1 not allowed in name"):
        field.into_arrow()
    with pytest.raises(ValueError, match="Null byte at position 1 not allowed in name"):
        Field("r", DataType.from_fields([field]), False).into_arrow_schema()


EXT = "ARROW:extension:name"


@pytest.mark.parametrize("arrow_field, want", [
    (pa.field("c", pa.binary(15), metadata={EXT: "arrow.uuid"}),
     'field("c",fixed_binary(15),nullable=true,metadata={"ARROW:extension:name":"arrow.uuid"})'),
    (pa.field("j", pa.int8(), metadata={EXT: "arrow.json"}),
     'field("j",int8,nullable=true,metadata={"ARROW:extension:name":"arrow.json"})'),
    (pa.field("r", pa.struct([pa.field("a", pa.binary(15), metadata={EXT: "arrow.uuid", "k": "v"})])),
     'field("r",struct(field("a",fixed_binary(15),nullable=true,'
     'metadata={"ARROW:extension:name":"arrow.uuid","k":"v"})),nullable=true,metadata={})'),
    (pa.field("c", pa.binary(16), metadata={EXT: "arrow.uuid"}), 'field("c",uuid,nullable=true,metadata={})'),
], ids=["uuid on 15 bytes", "json on int8", "child of a struct", "uuid on its own storage"])
def test_a_registered_extension_name_on_other_storage_stays_an_entry(arrow_field, want):
    # Arrow's importer would build the registered type and refuse the storage.
    assert str(Field.from_arrow(arrow_field)) == want
    schema = pa.schema([arrow_field])
    assert str(Field.from_arrow_schema(schema).dtype) == f"struct({want})"


# ---- Dictionary ids across schemas -----------------------------------------------------------

KEY = "KESTRUM:ipc:dictionary-ids"


def dictionary_child(name, dictionary_id, ordered=False):
    child = Field(name, "dictionary<int32, utf8>")
    child.set_dictionary_options(dictionary_id, ordered)
    return child


def _read_or_refusal(arrow_field, child=None):
    try:
        f = Field.from_arrow(arrow_field)
        return f[child] if child else f
    except ValueError as e:
        return str(e)


# The root's metadata and a child's are read the same way, whether decoded
# straight from the C schema or, naming an extension, by Arrow's importer.
@pytest.mark.parametrize("metadata, arrow_type", [
    ({"k": "v", "a": "1"}, pa.string()),
    ({b"k\xff": b"v\xfe", "z": "1"}, pa.string()),
    ({"http:Content-Type": "text/plain", "alias": "a"}, pa.string()),
    ({"": "x"}, pa.string()),
    ({"HTTP:bad key": "x"}, pa.string()),
    ({"PYTHON:kind": "nope"}, pa.string()),
    ({EXT: "arrow.uuid", "k": "v"}, pa.binary(16)),
    ({EXT: "kestrum.url", "k": "v"}, pa.string()),
    ({f"key{i}": str(i) for i in range(40, 0, -1)}, pa.int8()),
], ids=["plain", "lossy", "canonical", "empty-key", "refused", "known-key", "uuid", "ours", "many"])
def test_root_and_child_metadata_read_alike(metadata, arrow_type):
    root = pa.field("x", arrow_type, metadata=metadata)
    assert _read_or_refusal(root) == _read_or_refusal(pa.field("r", pa.struct([root])), "x")


# A child read with its entries unchanged goes back out as it came, in its
# own order; entries the read rewrote go out as read, in key order.
@pytest.mark.parametrize("metadata, exported", [
    ({"b": "1", "a": "2"}, [(b"b", b"1"), (b"a", b"2")]),
    ({f"key{i}": str(i) for i in range(12)}, [(f"key{i}".encode(), str(i).encode()) for i in range(12)]),
    ({f"key{i}": str(i) for i in range(40, 0, -1)}, [(f"key{i}".encode(), str(i).encode()) for i in range(40, 0, -1)]),
    ({b"k\xff": b"v", "a": "1"}, [(b"a", b"1"), (b"k\xef\xbf\xbd", b"v")]),
    ({"http:Content-Type": "text/plain", "alias": "a"}, [(b"HTTP:content-type", b"text/plain"), (b"alias", b"a")]),
], ids=["unsorted", "counted-up", "counted-down", "lossy", "canonical"])
def test_child_metadata_goes_back_out_as_read(metadata, exported):
    struct = pa.struct([pa.field("x", pa.int64(), metadata=metadata)])
    assert list(DataType.from_arrow(struct).into_arrow().field(0).metadata.items()) == exported


# Entries in their own order on fields at every depth and under every
# nested kind.
_MD = {"z": "1", "a": "2", "m\u00e9": "3"}


def _f(name, arrow_type, nullable=True, metadata=_MD):
    return pa.field(name, arrow_type, nullable, metadata=metadata)


@pytest.mark.parametrize("arrow_field, in_order", [
    (_f("s", pa.struct([_f("a", pa.int8()), _f("b", pa.struct([_f("c", pa.utf8())]))])), True),
    (_f("l", pa.list_(_f("item", pa.int64()))), True),
    (_f("f", pa.list_(_f("item", pa.struct([_f("x", pa.int8())])), 3)), True),
    (_f("m", pa.map_(_f("key", pa.utf8(), False), _f("value", pa.struct([_f("v", pa.int8())])))), True),
    (_f("u", pa.sparse_union([_f("i", pa.int8()), _f("t", pa.utf8())])), True),
    (_f("r", pa.run_end_encoded(pa.int32(), pa.struct([_f("v", pa.int8())]))), True),
    (_f("d", pa.dictionary(pa.int32(), pa.utf8())), True),
    (_f("e", pa.struct([_f("id", pa.uuid()), _f("n", pa.int8())])), True),
], ids=["structs", "list", "fixed list of struct", "map", "union", "run-end", "dictionary", "extension"])
def test_metadata_of_every_node_crosses_back_as_given(arrow_field, in_order):
    read = Field.from_arrow(arrow_field)
    assert read == Field.from_arrow(pa.schema([arrow_field]).field(0))
    assert read.into_arrow().equals(arrow_field, check_metadata=True)
    struct = pa.struct([arrow_field])
    back = DataType.from_arrow(struct).into_arrow()
    assert back.equals(struct, check_metadata=True)
    exported = list(back.field(0).metadata.items())
    assert exported == (list(arrow_field.metadata.items()) if in_order else sorted(exported))
    assert Field.from_arrow(back.field(0)) == read


# A root read from Arrow goes back out in its producer's order too, from a
# field, a schema's field or a struct's child; once the map is changed it
# goes out in key order.
@pytest.mark.parametrize("read", [
    lambda f: Field.from_arrow(f),
    lambda f: Field.from_arrow_schema(pa.schema([f])).dtype[0],
    lambda f: DataType.from_arrow(pa.struct([f]))[0],
], ids=["field", "schema", "struct child"])
def test_a_root_goes_back_out_in_the_order_it_came_until_changed(read):
    given = pa.field("x", pa.int64(), metadata={"z": "1", "a": "2", "m": "3"})
    field = read(given)
    assert list(field.into_arrow().metadata) == [b"z", b"a", b"m"]
    assert copy.copy(field).into_arrow().equals(given, check_metadata=True)
    field.metadata.update({"b": "4"})
    assert list(field.into_arrow().metadata) == [b"a", b"b", b"m", b"z"]


def test_dictionary_ids_cross_arrow_schemas():
    root = Field("row", "struct<a: int8>", False)
    root.set_field_by_path("d", dictionary_child("d", 42, True))
    root.set_field_by_path("s", Field("s", "struct<x: int8>"))
    root.set_field_by_path("s.e", dictionary_child("e", -7))
    schema = root.into_arrow_schema()
    assert schema.metadata[KEY.encode()] == b"v1;1=42;2.1=-7"
    back = Field.from_arrow_schema(schema)
    assert back == root and KEY not in back.metadata
    assert back["d"].dictionary_id == 42 and back["d"].dictionary_is_ordered


def sidecar_schema(value):
    return pa.schema([pa.field("d", pa.dictionary(pa.int32(), pa.string())), ("i", pa.int8())],
                     metadata={KEY: value})


@pytest.mark.parametrize("value, message", [
    ("", "expected canonical v1 dictionary-ID entries such as v1;0=42;1.0=-7"),
    ("v2;0=1", "expected canonical v1 dictionary-ID entries such as v1;0=42;1.0=-7"),
    ("v1;", "expected at least one non-zero dictionary-ID entry after v1;"),
    ("v1;0=1;", 'expected one path=id entry, got ""'),
    ("v1;0=1=2", 'expected one non-empty path=id entry, got "0=1=2"'),
    ("v1;01=5", 'expected a canonical unsigned positional path, got "01"'),
    ("v1;1..2=5", 'expected an unsigned positional path, got "1..2"'),
    ("v1;18446744073709551616=5", "expected an unsigned positional path"),
    ("v1;0=x", 'expected a signed 64-bit dictionary ID, got "x" at path 0'),
    ("v1;0=+5", 'expected a canonical non-zero dictionary ID, got "\\+5" at path 0'),
    ("v1;0=-0", "expected a canonical non-zero dictionary ID"),
    ("v1;1=5;0=6", 'expected strictly increasing unique positional paths, got "0" after "1"'),
    ("v1;0.1=5;0=6", 'expected strictly increasing unique positional paths, got "0" after "0.1"'),
    ("v1;1=5", "positional path 1 names a int8 field, not a dictionary field"),
    ("v1;0=5;3=6", "positional path 3 does not name an existing dictionary field"),
])
def test_sidecar_refusals(value, message):
    with pytest.raises(ValueError, match=message):
        Field.from_arrow_schema(sidecar_schema(value))


def test_sidecar_parses_the_extremes():
    root = Field.from_arrow_schema(sidecar_schema("v1;0=-9223372036854775808"))
    assert root["d"].dictionary_id == -9223372036854775808 and len(root.metadata) == 0


# ---- DataType constructors and conversions ----------------------------------------------------

@pytest.mark.parametrize("name, want", [
    ("UTC_Timestamp", "utctimestamp"), ("utc-timestamp", "utctimestamp"), ("utc timestamp", "utctimestamp"),
    ("Price", "price"), ("MIC", "mic"), ("Exchange", "mic"),
])
def test_from_logical_name(name, want):
    assert DataType.from_logical_name(name) == DataType.logical_names()[want]


def test_logical_name_refusal_lists_the_names():
    with pytest.raises(ValueError, match=r"expected a registered logical name \(ccy, country, mic, exchange, .*"
                                         r"got \"Prices\""):
        DataType.from_logical_name("Prices")


def test_fixed_size_binary():
    t = DataType.fixed_size_binary(16)
    assert t.fixed_byte_width == 16 and t.into_arrow() == pa.binary(16)
    with pytest.raises(ValueError, match="invalid bytes datatype: expected a width of at least one byte, got 0"):
        DataType.fixed_size_binary(0)
    with pytest.raises(OverflowError):
        DataType.fixed_size_binary(-1)


def test_data_type_compatibility_targets_and_dictionary_value():
    t = DataType.from_str("struct<x: uint64>")
    assert t.into_scheme_compat("arrow") == t
    with pytest.raises(ValueError, match="expected one of arrow, spark, polars, pandas, iceberg, got s3"):
        t.into_scheme_compat("s3")
    with pytest.raises(ValueError, match="scheme must start with an ASCII letter"):
        t.into_scheme_compat("9")
    d = DataType.from_str("dictionary<int32, utf8>")
    assert str(d._dictionary_value_type()) == "utf8"
    with pytest.raises(TypeError, match="dictionary value type is available only on dictionary datatypes"):
        t._dictionary_value_type()


def test_field_structural_documents_are_read_without_json():
    # Mappings that json cannot dump, decimal text for integer members and
    # members a kind does not read; failures name the path, not a line.
    import types
    document = {"name": "a", "dtype": {"type": "decimal64", "precision": "10", "scale": 2},
                "nullable": True, "extra": 1}
    for read in (Field.from_dict, Field.from_json):
        assert read(types.MappingProxyType(document)) == Field("a", "decimal64(10, 2)")
        with pytest.raises(ValueError) as info:
            read({"name": "a", "dtype": {"type": "decimal64", "precision": "x", "scale": 2}})
        assert str(info.value) == 'invalid record value at $.precision: expected an integer, got "x"'


def test_dictionary_ids_below_series_and_maps():
    item = Field("item", "dictionary<int32, utf8>")
    item.set_dictionary_options(9, False)
    root = Field("row", "struct<l: list<int8>, m: map<utf8, int8>>", False)
    root.set_field_by_path("l[0]", item)
    value = Field("value", "dictionary<int8, utf8>")
    value.set_dictionary_options(-3, True)
    entries = root["m"][0]
    entries.set_field_at(1, value)
    root.set_field_by_path("m", Field("m", DataType.from_str(str(root["m"].dtype)).with_fields([entries])))
    schema = root.into_arrow_schema()
    assert schema.metadata[KEY.encode()] == b"v1;0.0=9;1.0.1=-3"
    back = Field.from_arrow_schema(schema)
    assert back == root
    assert back["l"][0].dictionary_id == 9 and back["m"][0][1].dictionary_id == -3
