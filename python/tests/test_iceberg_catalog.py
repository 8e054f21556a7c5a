"""The warehouse catalog: dotted names, lazy views of namespaces and tables, tables made on
their first write and the properties documents, cross-checked with pyiceberg."""
import io
import json
import multiprocessing
import pickle
import re
import shutil
import time

import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.catalog.sql import SqlCatalog  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402


def rows(reader_or_table):
    table = reader_or_table.read_all() if hasattr(reader_or_table, "read_all") else reader_or_table
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


def batch(ids, marked=False):
    region = pa.field("region", pa.string(), metadata={"FIELD:partition": "true"} if marked else None)
    schema = pa.schema([pa.field("id", pa.int64()), region])
    return pa.table({"id": ids, "region": [["eu", "us"][i % 2] for i in ids]}, schema=schema)


def codec(reason):
    return "invalid iceberg data at byte 0: " + reason


@pytest.fixture
def catalog(tmp_path):
    return native.Catalog(str(tmp_path / "wh"))


# ---- Names ---------------------------------------------------------------------------

EMPTY = 'expected non-empty dot-separated segments in the name {}, got an empty one'
SLASH = ("expected a segment without '/' in the name {}, got {}; a namespace nests with dots, "
         "not path separators")
EQUALS = ("expected a segment without '=' in the name {}, got {}; a column=value folder is a partition "
          "directory, not a name")
RESERVED = ('expected a segment other than "metadata" in the name {}; that folder is where each level '
            'keeps its own metadata document')

BAD_NAMES = [
    ("", EMPTY.format('""')),
    ("a..b", EMPTY.format('"a..b"')),
    (".a", EMPTY.format('".a"')),
    ("a.", EMPTY.format('"a."')),
    ("a/b.c", SLASH.format('"a/b.c"', '"a/b"')),
    ("a/b.c=d", SLASH.format('"a/b.c=d"', '"a/b"')),
    ("a=b/c", SLASH.format('"a=b/c"', '"a=b/c"')),
    ("x.a=b", EQUALS.format('"x.a=b"', '"a=b"')),
    ("sales.metadata", RESERVED.format('"sales.metadata"')),
    ("metadata.x", RESERVED.format('"metadata.x"')),
    ("..", EMPTY.format('".."')),
]

CALLS = {
    "table": lambda c, n: c.table(n),
    "tables[]": lambda c, n: c.tables[n],
    "tables in": lambda c, n: n in c.tables,
    "namespaces[]": lambda c, n: c.namespaces[n],
    "namespaces in": lambda c, n: n in c.namespaces,
    "append": lambda c, n: c.append(n, batch([1])),
    "overwrite": lambda c, n: c.overwrite(n, batch([1])),
    "tables.create": lambda c, n: c.tables.create(n, pa.schema([("id", pa.int64())])),
    "namespaces.create": lambda c, n: c.namespaces.create(n),
    "namespace properties": lambda c, n: c.namespace(n).properties,
    "view below": lambda c, n: list(c.namespace(n).tables.keys()),
}


@pytest.mark.parametrize("call", CALLS, ids=str)
@pytest.mark.parametrize("name,reason", BAD_NAMES, ids=[n or "<empty>" for n, _ in BAD_NAMES])
def test_bad_names_are_refused_with_value_error_everywhere(tmp_path, catalog, call, name, reason):
    with pytest.raises(ValueError) as raised:
        CALLS[call](catalog, name)
    assert type(raised.value) is ValueError
    assert str(raised.value) == codec(reason)
    assert not any(p.name != "wh" for p in tmp_path.iterdir())


def test_segments_stay_literal_folder_names(tmp_path, catalog):
    # Escapes are never decoded, so no segment climbs out of the warehouse.
    for name in ("%2e%2e", "%2E%2E.%2e%2e", "a%2Fb", "q?x", "h#f", "Metadata"):
        catalog.append(name, batch([1]))
    wh = tmp_path / "wh"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["wh"]
    assert (wh / "%2e%2e" / "metadata").is_dir()
    assert (wh / "%2E%2E" / "%2e%2e" / "metadata").is_dir()
    assert (wh / "a%2Fb" / "metadata").is_dir()
    assert (wh / "q?x" / "metadata").is_dir()
    assert (wh / "Metadata" / "metadata").is_dir()
    assert sorted(catalog.tables.keys()) == sorted(["%2e%2e", "a%2Fb", "q?x", "h#f", "Metadata"])
    assert list(catalog.namespaces) == ["%2E%2E"]
    assert rows(catalog.tables["q?x"].scan()) == rows(batch([1]))
    for call in (lambda: catalog.append("a\x00b", batch([1])), lambda: "%2e%2e\x00" in catalog.tables):
        with pytest.raises(ValueError, match="must not contain NUL"):
            call()


def test_names_must_be_text(catalog):
    for call in (lambda: catalog.table(1), lambda: catalog.tables[1], lambda: 1 in catalog.tables,
                 lambda: catalog.namespaces[1], lambda: 1 in catalog.namespaces, lambda: catalog.namespace(None)):
        with pytest.raises(TypeError):
            call()


def test_object_store_warehouse_refuses_every_name():
    catalog = native.Catalog(native.S3Folder("s3://bucket/wh/", options={"region": "us-east-1"}))
    for call in (lambda: catalog.table("a.b"), lambda: "a" in catalog.tables, lambda: catalog.namespaces["a"],
                 lambda: catalog.append("a", batch([1]))):
        with pytest.raises(ValueError, match=r"expected a backend that can hold a folder for a catalog name, "
                                             r"got s3://bucket/wh/a"):
            call()


# ---- Levels and listings -----------------------------------------------------------

def test_a_level_lists_its_tables_and_namespaces_only(tmp_path, catalog):
    wh = tmp_path / "wh"
    catalog.append("t", batch([1, 2]))
    (wh / "ns").mkdir()
    (wh / "metadata").mkdir()
    (wh / ".hidden").mkdir()
    (wh / "file.txt").write_text("x")
    assert list(catalog.namespaces.keys()) == ["ns"]
    assert list(catalog.tables.keys()) == ["t"]
    assert list(catalog.tables) == ["t"] and len(catalog.tables) == 1 and len(catalog.namespaces) == 1
    assert "t" in catalog.tables and "t" not in catalog.namespaces
    assert "ns" in catalog.namespaces and "ns" not in catalog.tables
    (wh / "plain").write_text("x")
    for name in ("plain", "missing", "file.txt"):
        assert name not in catalog.tables and name not in catalog.namespaces
    # A folder of a dotted name is listed, but its key resolves below a.
    (wh / "a.b").mkdir()
    assert sorted(catalog.namespaces) == ["a.b", "ns"]
    assert "a.b" not in catalog.namespaces


def test_empty_and_missing_warehouses(tmp_path):
    missing = native.Catalog(str(tmp_path / "nowhere"))
    assert missing.properties == {}
    assert missing.namespace("any text at all").name == "any text at all"
    assert "a" not in missing.tables and "a" not in missing.namespaces
    with pytest.raises(KeyError, match='expected a namespace at "a", got nothing'):
        missing.namespaces["a"]
    (tmp_path / "empty").mkdir()
    empty = native.Catalog(str(tmp_path / "empty"))
    assert len(empty.tables) == 0 and len(empty.namespaces) == 0
    assert list(empty.tables.keys()) == [] and list(empty.namespaces.values()) == []
    assert list(empty.namespace("ns").tables.keys()) == [] and len(empty.namespace("ns.x").namespaces) == 0
    assert not (tmp_path / "empty" / "ns").exists()


def test_views_index_nested_names_at_every_level(catalog):
    table = catalog.append("sales.eu.orders", batch([1, 2, 3]))
    assert table.location.endswith("/wh/sales/eu/orders")
    same = [catalog.tables["sales.eu.orders"], catalog.namespaces["sales"].tables["eu.orders"],
            catalog.namespaces["sales"].namespaces["eu"].tables["orders"], catalog.table("sales.eu.orders"),
            catalog.namespace("sales.eu").tables["orders"]]
    assert {t.table_uuid for t in same} == {table.table_uuid}
    nested = catalog.namespaces["sales.eu"]
    assert nested.name == "sales.eu" and catalog.namespaces["sales"].namespaces["eu"].name == "sales.eu"
    assert list(catalog.namespaces["sales"].namespaces.items())[0][0] == "eu"
    assert list(catalog.namespaces["sales"].namespaces.items())[0][1].name == "sales.eu"
    assert [n.name for n in catalog.namespaces.values()] == ["sales"]
    assert [(k, t.table_uuid) for k, t in nested.tables.items()] == [("orders", table.table_uuid)]
    assert [t.table_uuid for t in nested.tables.values()] == [table.table_uuid]
    # Outer folders made by the write are namespaces without documents.
    assert catalog.namespaces["sales"].properties == {} and nested.properties == {}


def test_absence_is_key_error_only_where_a_view_is_indexed(tmp_path, catalog):
    catalog.append("sales.orders", batch([1]))
    (tmp_path / "wh" / "sales" / "notes.txt").write_text("x")
    tables = catalog.namespace("sales").tables
    with pytest.raises(KeyError) as raised:
        tables["missing"]
    assert raised.value.args == ('expected a table at "sales.missing", got nothing',)
    with pytest.raises(KeyError, match='expected a table at "ns.t", got nothing'):
        catalog.namespace("ns").tables["t"]
    with pytest.raises(ValueError) as raised:
        catalog.table("sales.missing")
    assert type(raised.value) is ValueError
    assert str(raised.value) == 'expected a table at "sales.missing", got nothing'
    # A regular local file at the name is nothing, a folder without a table a namespace.
    with pytest.raises(KeyError):
        tables["notes.txt"]
    with pytest.raises(ValueError) as raised:
        catalog.tables["sales"]
    assert type(raised.value) is ValueError
    assert str(raised.value) == codec('expected a table at "sales", got a namespace')
    with pytest.raises(ValueError, match=r'expected a namespace at \\"sales.orders\\", got a table|'
                                         r'expected a namespace at "sales.orders", got a table'):
        catalog.namespaces["sales.orders"]
    for call in (lambda: catalog.namespace("sales.orders").tables.keys(), lambda: len(catalog.namespace("sales.orders").namespaces),
                 lambda: catalog.namespace("sales.orders").tables.values(),
                 lambda: catalog.namespace("sales.orders").properties):
        with pytest.raises(ValueError, match="got a table"):
            call()
    with pytest.raises(ValueError, match='expected a namespace at "nope", got nothing'):
        catalog.namespace("nope").properties


def test_a_failure_ends_an_iterator_for_good(tmp_path, catalog):
    wh = tmp_path / "wh"
    for name in ("a", "b"):
        (wh / name).mkdir(parents=True)
    (wh / "c" / "metadata").mkdir(parents=True)
    (wh / "c" / "metadata" / "v1.metadata.json").write_text("{not json")
    (wh / "d").mkdir()
    names = iter(catalog.namespaces)
    assert [next(names), next(names)] == ["a", "b"]
    with pytest.raises(ValueError):
        next(names)
    with pytest.raises(StopIteration):
        next(names)
    with pytest.raises(ValueError):
        len(catalog.namespaces)
    values = catalog.namespaces.values()
    assert [next(values).name, next(values).name] == ["a", "b"]
    with pytest.raises(ValueError):
        next(values)
    assert list(values) == []


def test_entries_are_classified_when_the_listing_reaches_them(tmp_path, catalog):
    for name, ids in (("a", [1]), ("b", [2]), ("c", [3])):
        catalog.append(name, batch(ids))
    items = catalog.tables.items()
    assert next(items)[0] == "a"
    # b went away after the listing began: it is no table any more when reached.
    shutil.rmtree(tmp_path / "wh" / "b")
    name, table = next(items)
    assert name == "c" and rows(table.scan()) == rows(batch([3]))
    assert list(items) == []


def test_views_are_lazy_and_never_stale(tmp_path, catalog):
    tables = catalog.namespace("ns").tables
    names = catalog.namespaces
    assert len(tables) == 0 and list(names) == []
    other = native.Catalog(native.LocalFolder(str(tmp_path / "wh")))
    other.append("ns.t", batch([1]))
    assert list(tables) == ["t"] and list(names) == ["ns"]
    iterator = tables.keys()
    other.append("ns.u", batch([1]))
    assert sorted(iterator) == ["t", "u"]


# ---- Creation ---------------------------------------------------------------------

def test_tables_create_and_open_or_create(tmp_path, catalog):
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("p", pa.string(), metadata={"FIELD:partition": "true"})])
    table = catalog.namespace("ns").tables.create("t", schema)
    assert [f.field_id for f in StaticTable.from_metadata(table.metadata_location).schema().fields] == [1, 2]
    assert table.spec.into_json() == {"spec-id": 0, "fields": [
        {"name": "p", "transform": "identity", "source-id": 2, "field-id": 1000}]}
    assert table.format_version == 2
    conflict = 'expected to create a table at "ns.t", got an existing {}'
    with pytest.raises(ValueError, match=conflict.format("table")):
        catalog.tables.create("ns.t", schema)
    with pytest.raises(ValueError, match=conflict.format("namespace").replace("ns.t", "ns")):
        catalog.tables.create("ns", schema)
    (tmp_path / "wh" / "f").write_text("x")
    # A regular local file counts as nothing there: the table replaces nothing but needs the folder.
    other = catalog.tables.open_or_create("ns.t", pa.schema([("zzz", pa.string())]))
    assert other.table_uuid == table.table_uuid and [f.name for f in other.schema] == ["id", "p"]
    with pytest.raises(ValueError, match=codec(r'expected a table at "ns", got a namespace').replace("(", r"\(")):
        catalog.tables.open_or_create("ns", schema)
    with pytest.raises(TypeError):
        catalog.tables.open_or_create("ns.fresh", 42)
    assert not (tmp_path / "wh" / "ns" / "fresh").exists()
    fresh = catalog.tables.open_or_create("ns.fresh", schema)
    assert fresh.version == 1 and "fresh" in catalog.namespace("ns").tables


RACED = ["sales.eu.orders", "sales.eu.returns", "sales.us.orders"]


def _open_or_create_each(warehouse, start, queue):
    catalog = native.Catalog(warehouse)
    outcomes = []
    while time.time() < start:
        pass
    for name in RACED:
        try:
            outcomes.append((name, "ok", catalog.tables.open_or_create(name, pa.schema([("id", pa.int64())])).table_uuid))
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcomes.append((name, "error", str(e)))
    queue.put(outcomes)


# A table folder whose first version another process is publishing is no
# namespace: each racing creator opens the winner's table or gets the
# publication's conflict.
def test_racing_open_or_create_by_name_opens_the_winners_table_or_gets_the_creation_conflict(tmp_path):
    ctx = multiprocessing.get_context("spawn")
    for run in range(3):
        warehouse = str(tmp_path / f"wh{run}")
        queue = ctx.Queue()
        start = time.time() + 1.5
        workers = [ctx.Process(target=_open_or_create_each, args=(warehouse, start, queue)) for _ in range(6)]
        for w in workers:
            w.start()
        outcomes = [o for _ in workers for o in queue.get(timeout=120)]
        for w in workers:
            w.join(30)
        catalog = native.Catalog(warehouse)
        for name, outcome, detail in outcomes:
            if outcome == "ok":
                assert detail == catalog.table(name).table_uuid
            else:
                assert re.fullmatch(r'expected to create a Iceberg (metadata version|table) at .*, got an existing '
                                    r'Iceberg (metadata version|table)', detail), detail
        assert sorted(catalog.namespace("sales.eu").tables) == ["orders", "returns"]


def test_tables_create_takes_an_iterable_of_fields_as_the_columns(catalog):
    marked = native.Field("p", "utf8", metadata={"FIELD:partition": "true"})
    table = catalog.tables.create("t", (f for f in [native.Field("id", "int64"), pa.field("x", pa.int32()), marked]))
    assert [(f.name, f.field_id) for f in StaticTable.from_metadata(table.metadata_location).schema().fields] == [
        ("id", 1), ("x", 2), ("p", 3)]
    assert [f.source_id for f in table.spec.fields] == [3]
    with pytest.raises(TypeError):
        catalog.tables.create("u", [native.Field("id", "int64"), 5])
    assert "u" not in catalog.tables


def test_namespaces_create_and_open_or_create(tmp_path, catalog):
    made = catalog.namespaces.create("a.b")
    assert made.name == "a.b" and repr(made) == 'Namespace("a.b")'
    assert (tmp_path / "wh" / "a" / "b" / "metadata" / "namespace.json").read_text() == '{"properties":{}}'
    assert made.properties == {} and catalog.namespaces["a"].properties == {}
    with pytest.raises(ValueError, match='expected to create a namespace at "a.b", got an existing namespace'):
        catalog.namespaces.create("a.b")
    assert catalog.namespaces.open_or_create("a.b").name == "a.b"
    assert catalog.namespace("a").namespaces.create("c").name == "a.c"
    assert catalog.namespace("x.y").namespaces.create("z").name == "x.y.z"
    catalog.append("a.t", batch([1]))
    with pytest.raises(ValueError, match='expected to create a namespace at "a.t", got an existing table'):
        catalog.namespaces.create("a.t")
    with pytest.raises(ValueError, match=r'expected a namespace at "a.t", got a table'):
        catalog.namespaces.open_or_create("a.t")
    assert sorted(catalog.namespace("a").namespaces) == ["b", "c"]


# ---- Writes by name --------------------------------------------------------------

def test_first_append_creates_the_table_that_pyiceberg_reads(tmp_path, catalog):
    first = catalog.append("sales.eu.orders", batch([1, 2, 3], marked=True))
    assert first.version == 2 and len(first.snapshots) == 1
    second = catalog.tables.append("sales.eu.orders", batch([4, 5], marked=True))
    assert second.version == 3 and len(second.snapshots) == 2
    assert sorted(p.name for p in (tmp_path / "wh" / "sales" / "eu" / "orders" / "data").iterdir()) == [
        "region=eu", "region=us"]
    static = StaticTable.from_metadata(second.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(batch([1, 2, 3, 4, 5]))
    assert [f.field_id for f in static.schema().fields] == [1, 2]
    assert [f.name for f in static.spec().fields] == ["region"]
    assert "sales" in catalog.namespaces and "eu" in catalog.namespace("sales").namespaces
    assert not (tmp_path / "wh" / "sales" / "metadata").exists()
    # A SQL catalog of pyiceberg takes the table as it stands.
    sql = SqlCatalog("ks", uri=f"sqlite:///{tmp_path}/pyiceberg.db", warehouse=f"file://{tmp_path}/py")
    sql.create_namespace("sales")
    registered = sql.register_table("sales.orders", second.metadata_location)
    assert rows(registered.scan().to_arrow()) == rows(batch([1, 2, 3, 4, 5]))


def test_overwrite_by_name_creates_then_replaces(catalog):
    first = catalog.overwrite("t", batch([1, 2]))
    assert rows(first.scan()) == rows(batch([1, 2]))
    second = catalog.namespace("ns").tables.overwrite("t", batch([7]))
    assert rows(second.scan()) == rows(batch([7]))
    again = catalog.overwrite("t", batch([3]))
    assert rows(again.scan()) == rows(batch([3]))
    assert rows(again.scan_at(first.current_snapshot_id)) == rows(batch([1, 2]))
    assert len(again.snapshots) == 2


def test_options_of_a_write_stay_on_the_table_not_in_storage(catalog):
    options = native.IcebergOptions(target_file_size=12345, commit_retries=7)
    table = catalog.append("t", batch([1]), options=options)
    assert table.options().target_file_size == 12345 and table.options().commit_retries == 7
    assert "write.target-file-size-bytes" not in table.properties
    assert catalog.table("t").options().target_file_size != 12345
    with pytest.raises(TypeError, match="expected IcebergOptions, got RecordOptions"):
        catalog.append("t", batch([1]), options=native.RecordOptions("application/vnd.apache.parquet"))
    assert len(catalog.table("t").snapshots) == 1


def test_writes_refuse_namespaces_and_keep_a_created_table(tmp_path, catalog):
    catalog.namespaces.create("ns")
    with pytest.raises(ValueError, match=r'expected a table at "ns", got a namespace'):
        catalog.append("ns", batch([1]))
    (tmp_path / "wh" / "ns" / "f").mkdir()
    # The table is made before any row is read; a write that then fails leaves it empty.
    schema = batch([1]).schema

    def failing():
        yield batch([1]).to_batches()[0]
        raise RuntimeError("source broke")
    with pytest.raises(Exception):
        catalog.append("ns.t", pa.RecordBatchReader.from_batches(schema, failing()))
    table = catalog.table("ns.t")
    assert table.version == 1 and table.snapshots == [] and rows(table.scan()) == []
    assert sorted(catalog.namespace("ns").tables) == ["t"] and list(catalog.namespace("ns").namespaces) == ["f"]


# ---- Properties documents ---------------------------------------------------------

def test_catalog_and_namespace_properties(tmp_path, catalog):
    assert catalog.update_properties() is None and catalog.update_properties({}, []) is None
    assert not (tmp_path / "wh").exists()
    catalog.update_properties({"owner": "me", "b": "1"})
    catalog.update_properties([("a", "1"), ("a", "2")], ["b"])
    assert catalog.properties == {"a": "2", "owner": "me"}
    assert list(catalog.properties) == ["a", "owner"]
    document = tmp_path / "wh" / "metadata" / "catalog.json"
    assert json.loads(document.read_text()) == {"properties": {"a": "2", "owner": "me"}}
    namespace = catalog.namespaces.create("ns")
    namespace.update_properties({"b": "1", "d": "2"})
    namespace.update_properties({"z": "3", "c": "4"})
    text = (tmp_path / "wh" / "ns" / "metadata" / "namespace.json").read_text()
    assert text == '{"properties":{"b":"1","d":"2","z":"3","c":"4"}}'
    assert list(namespace.properties) == ["b", "c", "d", "z"]
    namespace.update_properties({"x": "1"}, ["x"])
    namespace.update_properties(removes=["never-there"])
    assert "x" not in namespace.properties and len(namespace.properties) == 4
    # A namespace whose folder is missing: an empty call is still no error.
    assert catalog.namespace("missing").update_properties() is None
    with pytest.raises(ValueError, match='expected a namespace at "missing", got nothing'):
        catalog.namespace("missing").update_properties({"a": "1"})


def test_property_refusals_write_nothing(tmp_path, catalog):
    namespace = catalog.namespaces.create("ns")
    namespace.update_properties({"keep": "1"})
    path = tmp_path / "wh" / "ns" / "metadata" / "namespace.json"
    before = path.read_text()
    cases = [
        ({"ok": "1", "ICEBERG:x": "2"}, None, ValueError,
         "expected a property key outside the reserved ICEBERG: prefix, got ICEBERG:x"),
        (None, "a", TypeError, "removes must be an iterable of strings, not one string"),
        ([("a", "1", "2")], None, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({"a": 1}, None, TypeError, None),
        ([["a", "1"]], None, TypeError, None),
        (None, [1], TypeError, None),
        ({"": "1"}, None, ValueError, "metadata keys must not be empty"),
        ({"FIELD:partition": "maybe"}, None, ValueError, None),
    ]
    for updates, removes, kind, message in cases:
        for target in (namespace, catalog):
            with pytest.raises(kind) as raised:
                target.update_properties(updates, removes)
            if message:
                assert message in str(raised.value)
    assert path.read_text() == before
    assert catalog.properties == {}
    # Removals are not checked against the reserved prefix.
    path.write_text('{"properties":{"ICEBERG:old":"1","keep":"1"}}')
    namespace.update_properties(removes=["ICEBERG:old"])
    assert namespace.properties == {"keep": "1"}


@pytest.mark.parametrize("text,message", [
    ("{}", 'expected a {"properties": ...} document at file://'),
    ("[1]", 'expected a {"properties": ...} document at file://'),
    ('{"properties": [1]}', 'to hold a mapping at file://'),
    ('{"properties": {"a": 1}}', "expected string property pairs at file://"),
    ('{"properties": {"": "1"}}', "metadata keys must not be empty"),
    ("{not json", "invalid"),
])
def test_malformed_documents_are_refused_and_never_overwritten(tmp_path, catalog, text, message):
    namespace = catalog.namespaces.create("ns")
    path = tmp_path / "wh" / "ns" / "metadata" / "namespace.json"
    path.write_text(text)
    with pytest.raises(ValueError) as raised:
        namespace.properties
    assert message in str(raised.value)
    with pytest.raises(ValueError):
        namespace.update_properties({"a": "1"})
    assert path.read_text() == text


def test_documents_read_beside_other_members_and_empty_ones(tmp_path, catalog):
    namespace = catalog.namespaces.create("ns")
    path = tmp_path / "wh" / "ns" / "metadata" / "namespace.json"
    path.write_text('{"properties": {"b": "2", "a": "1"}, "other": true}')
    assert list(namespace.properties.items()) == [("a", "1"), ("b", "2")]
    path.write_text("")
    assert namespace.properties == {}
    with pytest.raises(ValueError, match=r'got a: 1'):
        path.write_text('{"properties": {"a": 1}}')
        namespace.properties


# ---- The objects themselves --------------------------------------------------------

def test_reprs_identity_and_no_construction(tmp_path, catalog):
    wh = tmp_path / "wh"
    assert repr(catalog) == f'Catalog("{wh.as_uri()}")' or repr(catalog) == f'Catalog("{wh.as_uri()}/")'
    assert repr(catalog.tables) == "Tables()" and repr(catalog.namespaces) == "Namespaces()"
    assert repr(catalog.namespace('sa"les').tables) == 'Tables("sa\\"les")'
    assert repr(catalog.namespace("sales.eu").namespaces) == 'Namespaces("sales.eu")'
    objects = [catalog, catalog.tables, catalog.namespaces, catalog.namespace("a"), catalog.tables.keys(),
               catalog.tables.values(), catalog.namespaces.items()]
    for o in objects:
        with pytest.raises(TypeError):
            hash(o)
        with pytest.raises(TypeError):
            pickle.dumps(o)
        assert o == o
    assert catalog.tables is not catalog.tables and catalog.tables != catalog.tables
    for cls in (native.Namespaces, native.Namespace, native.Tables, native.IcebergNames,
                native.IcebergNamespaceIterator, native.IcebergTableIterator):
        with pytest.raises(TypeError):
            cls()
    names = catalog.tables.keys()
    assert iter(names) is names
    assert "A warehouse folder of namespaces of Iceberg tables." in native.Catalog.__doc__


def test_warehouse_handles(tmp_path):
    import pyarrow.fs as pafs
    wh = tmp_path / "wh"
    local = native.Catalog(wh)
    assert isinstance(local.warehouse, native.IOBase) and local.warehouse is not local.warehouse
    assert str(local.warehouse).rstrip("/").endswith("/wh")
    assert repr(native.Catalog(native.LocalFolder(str(wh)))).rstrip('/")') == repr(local).rstrip('/")')
    memory = native.Catalog(native.IOBase(io.BytesIO(b"")))
    assert repr(memory) == 'Catalog("<memory>")'
    with pytest.raises(ValueError, match="this catalog has no location"):
        memory.warehouse
    with pytest.raises(ValueError, match="expected a container to resolve a against"):
        memory.table("a")
    assert list(memory.tables) == [] and memory.namespace("a").name == "a"
    with pytest.raises(TypeError):
        native.Catalog(42)
    # A warehouse on a foreign filesystem resolves the same names to the same folders.
    local.append("ns.t", batch([1, 2]))
    foreign = native.Catalog(native.FsFolder(pafs.LocalFileSystem(), str(wh)))
    assert list(foreign.namespaces) == ["ns"] and list(foreign.namespace("ns").tables) == ["t"]
    table = foreign.append("ns.t", batch([3]))
    assert rows(local.table("ns.t").scan()) == rows(batch([1, 2, 3]))
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == rows(batch([1, 2, 3]))
    foreign.namespaces.create("other")
    foreign.namespace("other").update_properties({"k": "v"})
    assert local.namespace("other").properties == {"k": "v"}
    (wh / "plain").write_text("x")
    with pytest.raises(ValueError, match=r'expected a table folder at "plain", got a file'):
        foreign.table("plain")
    with pytest.raises(ValueError, match=r'expected a namespace folder at "plain", got a file'):
        foreign.namespaces["plain"]
    with pytest.raises(ValueError, match=r'expected to create a table at "plain", got an existing file'):
        foreign.tables.create("plain", pa.schema([("id", pa.int64())]))
    assert "plain" not in foreign.tables and "plain" not in foreign.namespaces
    # Listing below the file is that failure too, where an absent namespace lists nothing.
    for view in ("tables", "namespaces"):
        with pytest.raises(ValueError, match=r'expected a namespace folder at "plain", got a file'):
            list(getattr(foreign.namespace("plain"), view))
    assert list(foreign.namespace("absent").tables) == []
    # On local disk a regular file there counts as nothing, so it lists nothing.
    with pytest.raises(KeyError, match=r'expected a table at "plain", got nothing'):
        local.tables["plain"]
    assert list(local.namespace("plain").tables) == [] and len(local.namespace("plain").namespaces) == 0


@pytest.mark.usefixtures("isolated_store_environment")
def test_object_store_warehouse_lists_its_root_and_keeps_its_properties():
    from store_servers import moto_server, run_tool

    with moto_server() as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        assert run_tool("s3://any/", "mkbucket", "cat", options=list(options.items())).code == 0
        catalog = native.Catalog(native.S3Folder("s3://cat/wh/", options=options))
        assert catalog.properties == {}
        catalog.update_properties({"owner": "me"})
        assert catalog.properties == {"owner": "me"}
        native.Table.create(native.S3Path("s3://cat/wh/t/", options=options), pa.schema([("id", pa.int64())]))
        native.Table.create(native.S3Path("s3://cat/wh/ns/inner/", options=options), pa.schema([("id", pa.int64())]))
        assert list(catalog.tables) == ["t"] and list(catalog.namespaces) == ["ns"]
        with pytest.raises(ValueError, match="expected a backend that can hold a folder for a catalog name, "
                                             "got s3://cat/wh/t"):
            catalog.tables["t"]
