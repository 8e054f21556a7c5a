"""Data types cross to pyarrow and back through Arrow IPC stream schemas: the
native check tool writes one field of every kind as projected to Arrow, and
reads schemas that pyarrow wrote, printing the data types they import as."""
import os
import pathlib
import subprocess

import pyarrow as pa
import pytest

BUILD = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
TOOL = BUILD / "core" / "kestrum_arrow_types_check"

EXT_NAME = b"ARROW:extension:name"
EXT_META = b"ARROW:extension:metadata"


@pytest.fixture
def tool():
    if not TOOL.exists():
        pytest.skip("the native check tool is built only with the tests")
    return TOOL


def identity(field):
    """The storage type and extension identity of a field, whether pyarrow
    resolved the identity to a registered extension type or left it in the
    field metadata."""
    if isinstance(field.type, pa.BaseExtensionType):
        # The registered extension types met here (uuid) carry no metadata.
        return field.type.storage_type, field.type.extension_name, ""
    md = field.metadata or {}
    if EXT_NAME in md:
        return field.type, md[EXT_NAME].decode(), md.get(EXT_META, b"").decode()
    return field.type, None, None


def text_ext(layout, charset, extra=""):
    return f'{{"layout":"{layout}","charset":"{charset}"{extra}}}'


# Field name (the kind's canonical name) -> storage type, extension name,
# extension metadata, as the tool projects one field of every kind.
EXPECTED = {
    "null": (pa.null(), None, None),
    "boolean": (pa.bool_(), None, None),
    "int8": (pa.int8(), None, None),
    "int16": (pa.int16(), None, None),
    "int32": (pa.int32(), None, None),
    "int64": (pa.int64(), None, None),
    "uint8": (pa.uint8(), None, None),
    "uint16": (pa.uint16(), None, None),
    "uint32": (pa.uint32(), None, None),
    "uint64": (pa.uint64(), None, None),
    "float16": (pa.float16(), None, None),
    "float32": (pa.float32(), None, None),
    "float64": (pa.float64(), None, None),
    "datetime64": (pa.timestamp("ms", tz="UTC"), None, None),
    "date32": (pa.date32(), None, None),
    "date64": (pa.date64(), None, None),
    "time32": (pa.time32("ms"), None, None),
    "time64": (pa.time64("ns"), None, None),
    "duration32": (pa.duration("s"), None, None),
    "duration64": (pa.duration("us"), None, None),
    "interval": (pa.month_day_nano_interval(), None, None),
    "binary": (pa.binary(), None, None),
    "large_binary": (pa.large_binary(), None, None),
    "binary_view": (pa.binary_view(), None, None),
    "large_binary_view": (pa.binary_view(), "kestrum.bytes", '{"layout":"large_binary_view"}'),
    "fixed_binary": (pa.binary(7), None, None),
    "sized_binary": (pa.binary(), "kestrum.bytes", '{"layout":"sized_binary","max":7}'),
    "utf8": (pa.string(), None, None),
    "large_utf8": (pa.large_string(), None, None),
    "utf8_view": (pa.string_view(), None, None),
    "large_utf8_view": (pa.string_view(), "kestrum.string", text_ext("large_utf8_view", "utf-8")),
    "fixed_utf8": (pa.binary(7), "kestrum.string", text_ext("fixed_utf8", "utf-8", ',"fixed":7')),
    "sized_utf8": (pa.string(), "kestrum.string", text_ext("sized_utf8", "utf-8", ',"max":7')),
    "ascii": (pa.string(), "kestrum.string", text_ext("ascii", "us-ascii")),
    "large_ascii": (pa.large_string(), "kestrum.string", text_ext("large_ascii", "us-ascii")),
    "ascii_view": (pa.string_view(), "kestrum.string", text_ext("ascii_view", "us-ascii")),
    "large_ascii_view": (pa.string_view(), "kestrum.string", text_ext("large_ascii_view", "us-ascii")),
    "fixed_ascii": (pa.binary(7), "kestrum.string", text_ext("fixed_ascii", "us-ascii", ',"fixed":7')),
    "sized_ascii": (pa.string(), "kestrum.string", text_ext("sized_ascii", "us-ascii", ',"max":7')),
    "cp1252": (pa.binary(), "kestrum.string", text_ext("cp1252", "windows-1252")),
    "large_cp1252": (pa.large_binary(), "kestrum.string", text_ext("large_cp1252", "windows-1252")),
    "cp1252_view": (pa.binary_view(), "kestrum.string", text_ext("cp1252_view", "windows-1252")),
    "large_cp1252_view": (pa.binary_view(), "kestrum.string", text_ext("large_cp1252_view", "windows-1252")),
    "fixed_cp1252": (pa.binary(7), "kestrum.string", text_ext("fixed_cp1252", "windows-1252", ',"fixed":7')),
    "sized_cp1252": (pa.binary(), "kestrum.string", text_ext("sized_cp1252", "windows-1252", ',"max":7')),
    **{code: (pa.string(), f"kestrum.{code}", "")
       for code in ["country", "ccy", "mic", "cfi", "isin", "side", "state", "timeinforce", "cusip",
                    "sedol", "bloomberg", "figi", "unit", "version", "url", "urn", "timezone",
                    "mimetype", "mediatype"]},
    "uuid": (pa.binary(16), "arrow.uuid", ""),
    "serie": (pa.list_(pa.field("item", pa.string())), None, None),
    "serie_view": (pa.list_view(pa.field("item", pa.string())), None, None),
    "fixed_size_serie": (pa.list_(pa.field("item", pa.int16(), nullable=False), 3), None, None),
    "large_serie": (pa.large_list(pa.field("item", pa.string())), None, None),
    "large_serie_view": (pa.large_list_view(pa.field("item", pa.string())), None, None),
    "struct": (pa.struct([pa.field("a", pa.int8()), pa.field("b", pa.string(), nullable=False)]), None, None),
    "union": (pa.sparse_union([pa.field("a", pa.int8()), pa.field("b", pa.uuid())], [0, 5]), None, None),
    "dictionary": (pa.dictionary(pa.int32(), pa.string()), "kestrum.ccy", ""),
    "decimal32": (pa.decimal32(9, 2), None, None),
    "decimal64": (pa.decimal64(18, -3), None, None),
    "decimal128": (pa.decimal128(38, 10), None, None),
    "decimal256": (pa.decimal256(76, 20), None, None),
    "map": (pa.map_(pa.string(), pa.int64()), None, None),
    "sorted_map": (pa.map_(pa.string(), pa.int64(), keys_sorted=True), None, None),
    "run_end_encoded": (pa.run_end_encoded(pa.int32(), pa.float64()), None, None),
    "variant": (pa.struct([pa.field("metadata", pa.binary(), nullable=False),
                           pa.field("value", pa.binary(), nullable=False)]), "arrow.parquet.variant", ""),
    "geometry": (pa.binary(), "geoarrow.wkb", '{"crs":"EPSG:4326"}'),
    "geography": (pa.binary(), "geoarrow.wkb", '{"crs":"OGC:CRS84","edges":"karney"}'),
}


def test_every_kind_projects_to_the_arrow_type_pyarrow_sees(tool, tmp_path):
    path = tmp_path / "kinds.arrows"
    subprocess.run([str(tool), "write", str(path)], check=True)
    with pa.ipc.open_stream(path.read_bytes()) as reader:
        schema = reader.schema
    assert len(schema) == 83
    assert set(schema.names) == set(EXPECTED)
    for field in schema:
        storage, name, meta = identity(field)
        want_storage, want_name, want_meta = EXPECTED[field.name]
        assert storage == want_storage, field.name
        assert (name, meta) == (want_name, want_meta), field.name
    # A child keeps its own identity: the serie's items are currency codes.
    item = schema.field("serie").type.value_field
    assert item.metadata == {EXT_NAME: b"kestrum.ccy", EXT_META: b""}


def read_back(tool, tmp_path, fields):
    """Writes a pyarrow schema as an IPC stream; answers the tool's reading
    of each field: name -> data type text (or "error: ..."), plus any
    metadata it kept."""
    path = tmp_path / "pyarrow.arrows"
    schema = pa.schema(fields)
    with pa.ipc.new_stream(str(path), schema):
        pass
    out = subprocess.run([str(tool), "read", str(path)], check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        name, *rest = line.split("\t")
        rows[name] = rest[0] if len(rest) == 1 else tuple(rest)
    return rows


def ext(name, meta=None):
    md = {EXT_NAME: name}
    if meta is not None:
        md[EXT_META] = meta
    return md


def test_pyarrow_schemas_read_back_as_data_types(tool, tmp_path):
    cases = [
        (pa.field("i", pa.int16()), "int16"),
        (pa.field("h", pa.float16()), "float16"),
        (pa.field("ts", pa.timestamp("us")), "datetime64(us)"),
        (pa.field("tsz", pa.timestamp("s", tz="UTC")), 'datetime64(s,"UTC")'),
        (pa.field("t32", pa.time32("s")), "time32(s)"),
        (pa.field("d", pa.duration("ms")), "duration64(ms)"),
        (pa.field("iv", pa.month_day_nano_interval()), "interval(month_day_nano)"),
        (pa.field("fsb", pa.binary(16)), "fixed_binary(16)"),
        (pa.field("uuid", pa.uuid()), "uuid"),
        (pa.field("s", pa.string_view()), "utf8_view"),
        (pa.field("dec", pa.decimal128(10, -5)), "decimal128(10,-5)"),
        (pa.field("dec32", pa.decimal32(4, 1)), "decimal32(4,1)"),
        (pa.field("l", pa.list_(pa.int8())), 'serie(field("item",int8,nullable=true,metadata={}))'),
        (pa.field("lv", pa.large_list_view(pa.int8())), 'large_serie_view(field("item",int8,nullable=true,metadata={}))'),
        (pa.field("fsl", pa.list_(pa.int8(), 2)), 'fixed_size_serie(field("item",int8,nullable=true,metadata={}),2)'),
        (pa.field("st", pa.struct([])), "struct()"),
        (pa.field("m", pa.map_(pa.string(), pa.int8(), keys_sorted=True)),
         'map(field("entries",struct(field("key",utf8,nullable=false,metadata={}),field("value",int8,nullable=true,metadata={})),nullable=false,metadata={}),keys_sorted=true)'),
        (pa.field("u", pa.dense_union([pa.field("a", pa.int8())], [7])), 'union(dense,7=field("a",int8,nullable=true,metadata={}))'),
        (pa.field("ree", pa.run_end_encoded(pa.int16(), pa.utf8())),
         'run_end_encoded(field("run_ends",int16,nullable=false,metadata={}),field("values",utf8,nullable=true,metadata={}))'),
        (pa.field("ccy", pa.string(), metadata=ext(b"kestrum.ccy")), "ccy"),
        (pa.field("mic", pa.dictionary(pa.int8(), pa.string()), metadata=ext(b"kestrum.mic", b"")),
         "dictionary(int8,mic)"),
        (pa.field("fa", pa.binary(3),
                  metadata=ext(b"kestrum.string", b'{"layout":"fixed_ascii","charset":"us-ascii","fixed":3}')),
         "fixed_ascii(3)"),
        (pa.field("geo", pa.binary(), metadata=ext(b"geoarrow.wkb", b'{"crs":"EPSG:4326","edges":"thomas"}')),
         'geography("EPSG:4326","thomas")'),
        (pa.field("var", pa.struct([pa.field("metadata", pa.binary(), nullable=False),
                                    pa.field("value", pa.binary())]),
                  metadata=ext(b"arrow.parquet.variant")), "variant"),
        # A name on storage that does not fit it leaves the plain type and
        # keeps the entry.
        (pa.field("url", pa.large_string(), metadata=ext(b"kestrum.url")),
         ("large_utf8", "ARROW:extension:name=kestrum.url")),
        (pa.field("old", pa.string(), metadata=ext(b"kestrum.currency")),
         'error: invalid metadata value for "ARROW:extension:name": Arrow field old uses retired extension '
         "kestrum.currency; expected kestrum.ccy"),
        (pa.field("dup", pa.struct([pa.field("a", pa.int8()), pa.field("a", pa.int8())])),
         'error: invalid StructType datatype: duplicate field name "a"'),
    ]
    rows = read_back(tool, tmp_path, [f for f, _ in cases])
    for field, want in cases:
        assert rows[field.name] == want, (field.name, rows[field.name])


def test_nesting_limit_through_pyarrow(tool, tmp_path):
    def lists(levels):
        t = pa.int32()
        for _ in range(levels):
            t = pa.list_(t)
        return t

    rows = read_back(tool, tmp_path, [pa.field("ok", lists(63)), pa.field("deep", lists(64))])
    assert rows["ok"].startswith("serie(")
    assert rows["deep"] == "error: invalid ArrowImport datatype: datatype nesting exceeds the limit of 64"
