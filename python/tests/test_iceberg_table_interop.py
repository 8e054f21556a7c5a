"""Table details other readers depend on: decimal columns in data files, table locations of
names URLs escape, the resolved target file size, scans that test each file's rows only
against what its statistics leave open, and stored columns found by field id; cross-checked
with pyiceberg and pyarrow."""
import datetime
import decimal
import json
import re
import urllib.parse
import uuid

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.catalog.sql import SqlCatalog  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402
from pyiceberg.types import LongType  # noqa: E402


def rows(reader_or_table):
    table = reader_or_table.read_all() if hasattr(reader_or_table, "read_all") else reader_or_table
    # NaN is shown as text so that equal rows compare equal.
    listed = [{k: "nan" if isinstance(v, float) and v != v else v for k, v in r.items()} for r in table.to_pylist()]
    return sorted(listed, key=lambda r: tuple(str(v) for v in r.values()))


def data_file_paths(table):
    static = table if hasattr(table, "scan") and hasattr(table, "io") else StaticTable.from_metadata(table.metadata_location)
    return [urllib.parse.urlparse(t.file.file_path).path for t in static.scan().plan_files()]


# ---- Decimal columns -------------------------------------------------------------------

# (Iceberg type, precision, scale, Parquet physical type Iceberg lays down for it)
DECIMALS = [
    ("d4", 4, 1, "INT32"),
    ("d9", 9, 2, "INT32"),
    ("d10", 10, 0, "INT64"),
    ("d18", 18, 4, "INT64"),
    ("d19", 19, 2, "FIXED_LEN_BYTE_ARRAY"),
    ("d38", 38, 10, "FIXED_LEN_BYTE_ARRAY"),
]


def decimal_data():
    columns = {"k": pa.array([1, 2, 1, 2, 1], pa.int64())}
    for name, precision, scale, _ in DECIMALS:
        big = decimal.Decimal("9" * (precision - scale) + ("." + "9" * scale if scale else ""))
        values = [decimal.Decimal(0).scaleb(-scale), big.copy_negate(), big, None, decimal.Decimal("1").scaleb(-scale)]
        columns[name] = pa.array(values, pa.decimal128(precision, scale))
    columns["nested"] = pa.array([{"p": decimal.Decimal("1.25")}, None, {"p": None}, {"p": decimal.Decimal("-9.99")},
                                  {"p": decimal.Decimal("0.00")}], pa.struct([("p", pa.decimal128(5, 2))]))
    columns["listed"] = pa.array([[decimal.Decimal("1.5")], [], None, [None, decimal.Decimal("-2.5")], [decimal.Decimal("0.0")]],
                                 pa.list_(pa.decimal128(3, 1)))
    return pa.table(columns)


@pytest.mark.parametrize("spec", [None, ["k"]], ids=["unpartitioned", "identity"])
def test_decimal_columns_are_stored_as_iceberg_lays_them_out(tmp_path, spec):
    data = decimal_data()
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, spec)
    table.append(data)
    assert rows(table.scan()) == rows(data)
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(data)
    assert rows(static.scan(row_filter="d9 = 1.00").to_arrow()) == rows(data.filter(pc.equal(data["d9"], decimal.Decimal("1.00"))))
    paths = data_file_paths(table)
    assert paths
    for path in paths:
        parquet = pq.ParquetFile(path)
        arrow_schema = parquet.schema_arrow
        physical = {parquet.schema.column(i).path: parquet.schema.column(i).physical_type
                    for i in range(len(parquet.schema))}
        for name, precision, scale, stored in DECIMALS:
            assert physical[name] == stored, name
            # The Arrow schema kept in the footer names a type every reader has.
            assert arrow_schema.field(name).type == pa.decimal128(precision, scale)
        assert physical["nested.p"] == "INT32"
        assert arrow_schema.field("nested").type == pa.struct([("p", pa.decimal128(5, 2))])
        assert physical["listed.list.element"] == "INT32"
        assert arrow_schema.field("listed").type.value_type == pa.decimal128(3, 1)
        assert rows(pq.read_table(path)) == rows(pq.read_table(path).cast(arrow_schema))
    # pyiceberg appends to the registered table and reads our files beside its own.
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.register_table("ns.t", table.metadata_location)
    theirs.append(data.slice(0, 2).cast(theirs.schema().as_arrow()))
    assert rows(catalog.load_table("ns.t").scan().to_arrow()) == rows(pa.concat_tables([data, data.slice(0, 2)]))


# ---- Locations ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["a b", "a%20b", "é-ü", "100%", "a+b"])
def test_table_locations_are_the_folders_literal_path(tmp_path, name):
    catalog = native.Catalog(str(tmp_path / "wh"))
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "region": ["eu", "us", "eu"]})
    table = catalog.append("ns." + name, data)
    folder = tmp_path / "wh" / "ns" / name
    assert table.location == "file://" + str(folder)
    assert table.metadata_location == "file://" + str(folder) + "/metadata/" + table.metadata_file_name
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(data)
    for path in data_file_paths(table):
        assert path.startswith(str(folder) + "/data/")
    table.append(data)
    assert rows(catalog.table("ns." + name).scan()) == rows(pa.concat_tables([data, data]))
    # pyiceberg's own appends land in the same folder, beside ours.
    sql = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/other")
    sql.create_namespace("ns")
    theirs = sql.register_table("ns.t", catalog.table("ns." + name).metadata_location)
    theirs.append(data.cast(theirs.schema().as_arrow()))
    assert rows(sql.load_table("ns.t").scan().to_arrow()) == rows(pa.concat_tables([data] * 3))
    assert all(p.startswith(str(folder) + "/data/") for p in data_file_paths(sql.load_table("ns.t")))


def test_tables_recorded_with_escaped_locations_stay_readable(tmp_path):
    folder = tmp_path / "a b"
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(folder)), data.schema)
    assert table.location == "file://" + str(folder)
    # A table as earlier writers recorded it: the location in its URL-escaped
    # form, and every file written since named below that text.
    escaped = "file://" + urllib.parse.quote(str(folder))
    (document,) = (folder / "metadata").glob("*.metadata.json")
    recorded = json.loads(document.read_text())
    recorded["location"] = escaped
    document.write_text(json.dumps(recorded))
    old = native.Table.open(native.LocalFolder(str(folder)))
    assert old.location == escaped
    old.append(data)
    reopened = native.Table.open(native.LocalFolder(str(folder)))
    assert reopened.location == escaped
    assert rows(reopened.scan()) == rows(data)
    reopened.append(data)
    assert rows(native.Table.open(native.LocalFolder(str(folder))).scan()) == rows(pa.concat_tables([data, data]))
    assert len(list((folder / "data").rglob("*.parquet"))) == 2


# ---- Target file size --------------------------------------------------------------------

def test_target_file_size_resolves_override_property_schema_default(tmp_path):
    schema = pa.schema([pa.field("id", pa.int64())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema)
    assert table.target_file_size == 536870912
    with_schema = native.Table.create(
        native.LocalFolder(str(tmp_path / "s")),
        schema.with_metadata({"ICEBERG:write.target-file-size-bytes": "4096"}))
    assert with_schema.target_file_size == 4096
    table.update_properties({"write.target-file-size-bytes": "1000"})
    assert table.target_file_size == 1000
    table.set_options(native.IcebergOptions(target_file_size=77))
    assert table.target_file_size == 77
    table.set_options(native.IcebergOptions())
    assert table.target_file_size == 1000
    with pytest.raises(ValueError, match="write.target-file-size-bytes"):
        table.update_properties({"write.target-file-size-bytes": "0"})
    assert table.target_file_size == 1000


def test_files_are_written_near_the_target_and_compaction_settles(tmp_path):
    # Values that encode far smaller than their Arrow form.
    n = 300_000
    data = pa.table({"id": pa.array(range(n), pa.int64()),
                     "name": pa.array([f"name-{i % 500}" for i in range(n)]),
                     "amount": pa.array([float(i % 1000) / 8 for i in range(n)])})
    target = 256 * 1024
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    table.update_properties({"write.target-file-size-bytes": str(target)})
    table.append(data)
    sizes = [f.file_size_in_bytes for f, _ in table.data_files()]
    assert len(sizes) > 1
    assert all(target // 2 <= size <= target * 5 // 4 for size in sizes), sizes
    # No rewrite can leave fewer files: compaction commits nothing.
    version = table.version
    assert table.compact() == native.Compaction._from_pickle(0, 0, 0)
    assert table.version == version
    # Small appends beside them are merged in, once.
    for start in range(0, 6000, 1000):
        table.append(data.slice(start, 1000))
    done = table.compact()
    assert done.files_before == len(sizes) + 6 and done.files_after <= len(sizes) + 1
    assert table.compact() == native.Compaction._from_pickle(0, 0, 0)
    expected = rows(pa.concat_tables([data, data.slice(0, 6000)]))
    assert rows(table.scan()) == expected
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == expected


# ---- Refs of v1 tables -------------------------------------------------------------------

def test_v1_tables_with_branches_and_tags_from_pyiceberg_are_read(tmp_path):
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64())})
    theirs = catalog.create_table("ns.t", data.schema, properties={"format-version": "1"})
    theirs.append(data)
    first = theirs.current_snapshot().snapshot_id
    theirs.append(data.slice(0, 1))
    theirs.manage_snapshots().create_tag(first, "release").create_branch(first, "dev").commit()
    location = urllib.parse.urlparse(catalog.load_table("ns.t").location()).path
    ours = native.Table.open(native.LocalFolder(location))
    assert ours.format_version == 1
    assert rows(ours.scan()) == rows(pa.concat_tables([data, data.slice(0, 1)]))
    assert rows(ours.scan_ref("release")) == rows(data)
    assert rows(ours.scan_ref("dev")) == rows(data)
    # Every kind of commit goes through, keeping the refs, and pyiceberg
    # reads what it left.
    ours.append(data)
    ours.overwrite_where({"id": "2"}, pa.table({"id": pa.array([20], pa.int64())}))
    ours.update_properties({"owner": "us"})
    ours.compact()
    ours.expire_snapshots(retain_last=10)
    assert rows(ours.scan_ref("release")) == rows(data)
    reopened = catalog.load_table("ns.t")
    static = StaticTable.from_metadata(ours.metadata_location)
    assert set(static.metadata.refs) == {"main", "release", "dev"}
    assert static.metadata.refs["release"].snapshot_id == first
    assert static.metadata.refs["main"].snapshot_id == ours.current_snapshot_id
    assert rows(static.scan().to_arrow()) == rows(ours.scan())
    assert rows(static.scan(snapshot_id=first).to_arrow()) == rows(data)
    assert static.properties["owner"] == "us" and reopened is not None


def test_entries_carried_from_before_an_upgrade_to_v2_take_sequence_number_zero(tmp_path):
    """A version 1 manifest keeps Existing entries without sequence numbers; once pyiceberg upgrades the
    table to version 2 they inherit the manifest's number 0, so a commit that rewrites the manifest can
    carry them."""
    from pyiceberg.expressions import EqualTo
    from pyiceberg.partitioning import PartitionField, PartitionSpec
    from pyiceberg.schema import Schema
    from pyiceberg.transforms import IdentityTransform
    from pyiceberg.types import NestedField, StringType

    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    schema = Schema(NestedField(1, "id", LongType(), required=False), NestedField(2, "s", StringType(), required=False))
    spec = PartitionSpec(PartitionField(2, 1000, IdentityTransform(), "s"))
    theirs = catalog.create_table("ns.t", schema, partition_spec=spec, properties={"format-version": "1"})
    theirs.append(pa.table({"id": pa.array([1, 2, 3], pa.int64()), "s": ["a", "b", "c"]}))
    theirs.delete(EqualTo("s", "a"))  # rewrites the manifest: b and c stay as Existing entries
    with catalog.load_table("ns.t").transaction() as tx:
        tx.upgrade_table_version(2)
    ours = native.Table.open(native.LocalFolder(urllib.parse.urlparse(catalog.load_table("ns.t").location()).path))
    assert ours.format_version == 2
    ours.overwrite_where({"s": "b"}, pa.table({"id": pa.array([9], pa.int64()), "s": ["b"]}))
    assert rows(ours.scan()) == [{"id": 3, "s": "c"}, {"id": 9, "s": "b"}]
    assert rows(StaticTable.from_metadata(ours.metadata_location).scan().to_arrow()) == rows(ours.scan())


def test_identity_partition_columns_a_file_does_not_store_read_its_partition_value(tmp_path):
    """A writer may leave an identity partition column out of its data files; readers take the value from
    the file's partition tuple, as pyiceberg does, and a rewrite keeps it."""
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "s": ["a", "b", None]})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["s"])
    table.append(data)
    for path in data_file_paths(table):
        pq.write_table(pq.read_table(path).drop_columns(["s"]), path)
    expected = rows(data)
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == expected
    assert rows(table.scan()) == expected
    assert rows(table.scan_where({"s": "a"})) == [{"id": 1, "s": "a"}]
    table.overwrite_where({"s": "b"}, pa.table({"id": pa.array([9], pa.int64()), "s": ["b"]}))
    assert rows(table.scan()) == [{"id": 1, "s": "a"}, {"id": 3, "s": None}, {"id": 9, "s": "b"}]


def test_v1_snapshots_that_name_their_manifests_directly_count_them(tmp_path):
    """Early version 1 writers list a snapshot's manifests in the snapshot itself; their counts and lengths are
    read from the manifests, and a later commit's list carries them."""
    schema = pa.schema([("id", pa.int64()), ("r", pa.string())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, ["r"], format_version=1)
    table.append(pa.table({"id": [1, 2, 3], "r": ["a", "b", "a"]}, schema=schema))
    table.append(pa.table({"id": [4], "r": ["c"]}, schema=schema))
    static = StaticTable.from_metadata(table.metadata_location)
    path = urllib.parse.urlparse(table.metadata_location).path
    document = json.loads(open(path).read())
    for snapshot in document["snapshots"]:
        theirs = next(s for s in static.metadata.snapshots if s.snapshot_id == snapshot["snapshot-id"])
        snapshot["manifests"] = [m.manifest_path for m in theirs.manifests(static.io)]
        del snapshot["manifest-list"]
    with open(path, "w") as out:
        json.dump(document, out)

    def counts(t):
        return sorted((m.added_files_count, m.added_rows_count, m.existing_files_count, m.deleted_files_count,
                       m.length > 0) for m in t.manifests())

    direct = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert counts(direct) == [(1, 1, 0, 0, True), (2, 3, 0, 0, True)]
    direct.append(pa.table({"id": [5], "r": ["a"]}, schema=schema))
    assert counts(direct) == [(1, 1, 0, 0, True), (1, 1, 0, 0, True), (2, 3, 0, 0, True)]
    assert sorted(direct.scan().read_all().column("id").to_pylist()) == [1, 2, 3, 4, 5]


# ---- Rows tested per file ----------------------------------------------------------------

def spread_table(tmp_path):
    """Files where a filter is settled by the partition, by the column bounds, or by neither."""
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("region", pa.string()), pa.field("kind", pa.string()),
                        pa.field("amount", pa.float64())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, ["region"])
    parts = [
        {"id": [1, 2, 3], "region": ["eu"] * 3, "kind": ["a"] * 3, "amount": [1.0, 2.0, float("nan")]},
        {"id": [4, 5], "region": ["eu", "eu"], "kind": ["a", "b"], "amount": [0.5, 9.0]},
        {"id": [6, 7], "region": ["us", None], "kind": [None, "b"], "amount": [3.0, None]},
        {"id": [8], "region": [None], "kind": ["a"], "amount": [2.0]},
    ]
    for part in parts:
        table.append(pa.table(part, schema=schema))
    return table, pa.concat_tables([pa.table(p, schema=schema) for p in parts])


@pytest.mark.parametrize("pairs", [
    {"region": "eu"},
    {"region": "eu", "kind": "a"},
    {"kind": "a"},
    {"kind": "null"},
    {"region": "null", "kind": "a"},
    {"id": "5", "region": "eu"},
    {"amount": "2.0"},
])
def test_filter_pairs_select_the_same_rows_whatever_settles_them(tmp_path, pairs):
    table, data = spread_table(tmp_path)
    mask = None
    for column, text in pairs.items():
        if text == "null":
            selected = pc.is_null(data[column])
        else:
            selected = pc.fill_null(pc.equal(data[column], pa.scalar(text).cast(data.schema.field(column).type)), False)
        mask = selected if mask is None else pc.and_(mask, selected)
    assert rows(table.scan_where(pairs)) == rows(data.filter(mask))
    # The pairs may test columns the requested ones leave out.
    projected = table.scan_where(pairs, pa.schema([pa.field("id", pa.int64())])).read_all()
    assert projected.column_names == ["id"]
    assert sorted(projected["id"].to_pylist()) == sorted(data.filter(mask)["id"].to_pylist())


@pytest.mark.parametrize("predicate, theirs", [
    ("region = 'eu'", "region == 'eu'"),
    ("region = 'eu' and kind = 'a'", "region == 'eu' and kind == 'a'"),
    ("kind = 'a' and id > 2", "kind == 'a' and id > 2"),
    ("region is null and kind = 'a'", "region is null and kind == 'a'"),
    ("amount < 1.5 and region = 'eu'", "amount < 1.5 and region == 'eu'"),
    ("id >= 1 and kind is not null", "id >= 1 and kind is not null"),
])
def test_scan_matching_tests_rows_against_open_conjuncts(tmp_path, predicate, theirs):
    table, _ = spread_table(tmp_path)
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(table.scan_matching(predicate)) == rows(static.scan(row_filter=theirs).to_arrow())
    projected = table.scan_matching(predicate, pa.schema([pa.field("id", pa.int64())])).read_all()
    assert projected.column_names == ["id"]
    assert sorted(projected["id"].to_pylist()) == sorted(static.scan(row_filter=theirs).to_arrow()["id"].to_pylist())


# ---- Compaction across partition specs ---------------------------------------------------

def test_compaction_rewrites_files_of_an_earlier_spec_under_the_current_one(tmp_path):
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("region", pa.string())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema)
    for i in range(3):
        table.append(pa.table({"id": [i, i + 10], "region": ["eu", "us"]}, schema=schema))
    # Another writer partitions the table by region: pyiceberg commits the
    # spec change, and its document becomes the table's next version.
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.register_table("ns.t", table.metadata_location)
    with theirs.update_spec() as update:
        update.add_identity("region")
    changed = catalog.load_table("ns.t").metadata_location.removeprefix("file://")
    (tmp_path / "t" / "metadata" / f"v{table.version + 1}.metadata.json").write_bytes(open(changed, "rb").read())
    table = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert table.spec.spec_id == 1
    table.append(pa.table({"id": [100, 101, 102], "region": ["eu", "us", "eu"]}, schema=schema))
    table.append(pa.table({"id": [103], "region": ["eu"]}, schema=schema))
    before = rows(table.scan())
    assert len(table.data_files()) == 6
    done = table.compact()
    # The three unpartitioned files and the two "eu" files of the new spec
    # are rewritten together; the single "us" file of the new spec stays.
    assert (done.files_before, done.files_after) == (5, 2)
    assert rows(table.scan()) == before
    assert len(table.data_files()) == 3
    static = StaticTable.from_metadata(table.metadata_location)
    assert static.metadata.snapshots[-1].summary.operation.value == "replace"
    assert rows(static.scan().to_arrow()) == before
    planned = list(static.scan().plan_files())
    assert sorted(f.file.partition[0] for f in planned) == ["eu", "us", "us"]
    assert {f.file.spec_id for f in planned} == {1}
    assert rows(static.scan(row_filter="region == 'eu'").to_arrow()) == rows(table.scan_where({"region": "eu"}))


# ---- NaN in predicates -------------------------------------------------------------------

def nan_table(tmp_path):
    inf, nan = float("inf"), float("nan")
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("f", pa.float64()), pa.field("g", pa.float32()),
                        pa.field("region", pa.string())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, ["region"])
    parts = [
        {"id": [1, 2, 3, 4], "f": [1.0, 2.0, nan, None], "g": [nan, 1.0, 2.0, 3.0], "region": ["eu"] * 4},
        {"id": [5, 6, 7], "f": [nan, nan, nan], "g": [nan, None, 0.5], "region": ["us"] * 3},
        {"id": [8, 9, 10], "f": [inf, -inf, -0.0], "g": [inf, 2.0, nan], "region": ["eu"] * 3},
        {"id": [11, 12], "f": [0.5, 3.0], "g": [0.5, 4.0], "region": ["us"] * 2},
    ]
    for part in parts:
        table.append(pa.table(part, schema=schema))
    return table, pa.concat_tables([pa.table(p, schema=schema) for p in parts])


@pytest.mark.parametrize("predicate, theirs", [
    ("f > 1.5", "f > 1.5"),
    ("f >= 2", "f >= 2"),
    ("f < 1.5", "f < 1.5"),
    ("f <= 1.5 and region = 'eu'", "f <= 1.5 and region == 'eu'"),
    ("f = 2.0", "f == 2.0"),
    ("f <> 2.0", "f != 2.0"),
    ("g > 1.5", "g > 1.5"),
    ("f in (1.0, 3.0)", "f in (1.0, 3.0)"),
    ("f > 1.5 or f is null", "f > 1.5 or f is null"),
])
def test_comparisons_with_nan_are_false_as_in_pyiceberg(tmp_path, predicate, theirs):
    table, _ = nan_table(tmp_path)
    static = StaticTable.from_metadata(table.metadata_location)
    expected = rows(static.scan(row_filter=theirs).to_arrow())
    assert rows(table.scan_matching(predicate)) == expected
    # Planning never rules out a file whose rows the predicate selects.
    plan = table.plan_matching(predicate)
    assert plan["record_count"] >= len(expected)


@pytest.mark.parametrize("predicate, expected", [
    # Two columns and expressions: IEEE comparisons, as pyarrow computes them.
    ("f > g", lambda d: pc.greater(d["f"], pc.cast(d["g"], pa.float64()))),
    ("f = g", lambda d: pc.equal(d["f"], pc.cast(d["g"], pa.float64()))),
    ("f <> g", lambda d: pc.not_equal(d["f"], pc.cast(d["g"], pa.float64()))),
    ("f * 2 > 1", lambda d: pc.greater(pc.multiply(d["f"], 2), 1)),
    ("f between -1 and 2", lambda d: pc.and_kleene(pc.greater_equal(d["f"], -1), pc.less_equal(d["f"], 2))),
    ("g between f and 3", lambda d: pc.and_kleene(pc.greater_equal(pc.cast(d["g"], pa.float64()), d["f"]),
                                                 pc.less_equal(d["g"], 3))),
    ("not (f > 1.5)", lambda d: pc.invert(pc.greater(d["f"], 1.5))),
])
def test_nan_rule_reaches_columns_expressions_and_ranges(tmp_path, predicate, expected):
    table, data = nan_table(tmp_path)
    assert rows(table.scan_matching(predicate)) == rows(data.filter(expected(data)))


@pytest.mark.parametrize("predicate, tasks, files_skipped, manifests_skipped", [
    ("f > 5", 1, 1, 0),
    ("g >= 2.5", 1, 1, 0),
    ("f = 3", 1, 1, 0),
    ("f > 1.5", 2, 0, 0),
    ("f > 5 or p > 1.5", 1, 1, 0),
    # The partition summaries of a float column without NaN rule out manifests.
    ("p > 5", 0, 0, 2),
])
def test_float_ranges_rule_out_files_whose_nan_count_is_zero(tmp_path, predicate, tasks, files_skipped,
                                                            manifests_skipped):
    # Both files have the bounds 1.0 and 2.0 in f and g; only the second
    # holds a NaN, so only the first is proven to hold no row above 2.
    nan = float("nan")
    schema = pa.schema([("f", pa.float64()), ("g", pa.float32()), ("p", pa.float64())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, ["p"])
    table.append(pa.table({"f": [1.0, 2.0], "g": [1.0, 2.0], "p": [1.0, 1.0]}, schema=schema))
    table.append(pa.table({"f": [1.0, 2.0, nan], "g": [1.0, nan, 2.0], "p": [2.0, 2.0, 2.0]}, schema=schema))
    plan = table.plan_matching(predicate)
    assert (plan["tasks"], plan["files_skipped"], plan["manifests_skipped"]) == (tasks, files_skipped,
                                                                                 manifests_skipped)
    every = table.scan().read_all().to_pylist()
    expected = [r for r in every if eval(predicate.replace(" = ", " == "), {}, r)]
    assert rows(table.scan_matching(predicate)) == rows(pa.Table.from_pylist(expected, schema))


# ---- Columns found by field id -----------------------------------------------------------

def evolve_without_ids(table):
    # A whole schema without identifiers numbers every column afresh: the
    # stored values belong to the retired identifiers.
    table.evolve_schema(pa.schema([("id", pa.int64()), ("s", pa.struct([("a", pa.int64())]))]))


def rename_columns(table):
    with table.update_schema() as update:
        update.rename_column("id", "key").rename_column("s.a", "z")


def add_column(table):
    with table.update_schema() as update:
        update.add_column("", pa.field("n", pa.int64())).add_column("s", pa.field("b", pa.int32()))


def swap_names(table):
    # Each name now belongs to the other column's identifier.
    with table.update_schema() as update:
        update.rename_column("id", "tmp")
    with table.update_schema() as update:
        update.rename_column("v", "id")
    with table.update_schema() as update:
        update.rename_column("tmp", "v")


ID_DATA = pa.table({"id": pa.array([1, 2], pa.int64()), "v": pa.array([10, 20], pa.int64()),
                    "s": pa.array([{"a": 5}, None], pa.struct([("a", pa.int64())]))})


@pytest.mark.parametrize("evolve, expected", [
    (evolve_without_ids, [{"id": None, "s": None}, {"id": None, "s": None}]),
    (rename_columns, [{"key": 1, "v": 10, "s": {"z": 5}}, {"key": 2, "v": 20, "s": None}]),
    (add_column, [{"id": 1, "v": 10, "s": {"a": 5, "b": None}, "n": None},
                  {"id": 2, "v": 20, "s": None, "n": None}]),
    (swap_names, [{"v": 1, "id": 10, "s": {"a": 5}}, {"v": 2, "id": 20, "s": None}]),
], ids=["evolve-without-ids", "rename", "add-column", "swap-names"])
@pytest.mark.parametrize("file_format", ["parquet", "avro"])
def test_scans_find_stored_columns_by_field_id_as_pyiceberg_does(tmp_path, evolve, expected, file_format):
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), ID_DATA.schema)
    table.update_properties({"write.format.default": file_format}, [])
    table.append(ID_DATA.slice(0, 1))
    table.append(ID_DATA.slice(1))
    written = table.snapshots[-1].snapshot_id
    evolve(table)
    assert rows(table.scan()) == rows(pa.Table.from_pylist(expected))
    # The snapshot reads as the schema it was written under.
    assert rows(table.scan_at(written)) == rows(ID_DATA)
    # pyiceberg reads Parquet data files only.
    if file_format == "parquet":
        static = StaticTable.from_metadata(table.metadata_location)
        assert rows(static.scan().to_arrow()) == rows(table.scan())
        assert rows(static.scan(snapshot_id=written).to_arrow()) == rows(ID_DATA)
    # Rows read again to be rewritten keep what the scan showed.
    before = rows(table.scan())
    assert table.compact().files_after == 1
    assert rows(table.scan()) == before
    if file_format == "parquet":
        assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == before


def test_files_pyiceberg_wrote_are_found_by_field_id(tmp_path):
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    listed = pa.array([[{"a": 3}, None], []], pa.list_(pa.struct([("a", pa.int64())])))
    mapped = pa.array([[("k", {"a": 4})], []], pa.map_(pa.string(), pa.struct([("a", pa.int64())])))
    data = ID_DATA.select(["id", "v"]).append_column("l", listed).append_column("m", mapped)
    theirs = catalog.create_table("ns.t", data.schema)
    theirs.append(data)
    # "v" is dropped and a new "v" added: the stored "v" values belong to
    # the dropped column; "id" and the "a" of list elements and map values
    # are renamed and keep their values.
    with theirs.update_schema() as update:
        update.delete_column("v")
    with theirs.update_schema() as update:
        update.add_column("v", LongType())
        update.rename_column("id", "key")
        update.rename_column("l.element.a", "z")
        update.rename_column("m.value.a", "y")
    theirs = catalog.load_table("ns.t")
    location = urllib.parse.urlparse(theirs.location()).path
    ours = native.Table.open(native.LocalFolder(location))
    kept = [{"key": 1, "l": [{"z": 3}, None], "m": [("k", {"y": 4})], "v": None},
            {"key": 2, "l": [], "m": [], "v": None}]
    assert rows(ours.scan()) == rows(pa.Table.from_pylist(kept, schema=ours.schema.into_arrow_schema()))
    assert rows(ours.scan()) == rows(theirs.scan().to_arrow())
    assert rows(ours.scan_where({"key": "2"})) == [kept[1]]
    # A merge rewrites the stored rows it keeps as the scan shows them.
    incoming = pa.Table.from_pylist([{"key": 2, "v": 5, "l": [], "m": []}], schema=ours.schema.into_arrow_schema())
    ours.merge(incoming, "key")
    assert rows(ours.scan()) == [kept[0], {"key": 2, "l": [], "m": [], "v": 5}]
    assert rows(StaticTable.from_metadata(ours.metadata_location).scan().to_arrow()) == rows(ours.scan())


UUID_TEXT = "f79c3e09-677c-4bbd-a479-3f349cb785e7"


@pytest.mark.parametrize("field, default, expected", [
    (pa.field("n", pa.int64(), nullable=False), "7", 7),
    (pa.field("n", pa.string()), '"seven"', "seven"),
    (pa.field("n", pa.bool_()), "true", True),
    (pa.field("n", pa.date32()), '"2024-02-29"', datetime.date(2024, 2, 29)),
    (pa.field("n", pa.decimal128(5, 2)), '"1.25"', decimal.Decimal("1.25")),
    (pa.field("n", pa.binary()), '"00ff"', b"\x00\xff"),
    (pa.field("n", pa.uuid()), f'"{UUID_TEXT.upper()}"', uuid.UUID(UUID_TEXT)),
    # The column takes id 5; its members, elements, keys and values 6 on.
    (pa.field("n", pa.struct([("x", pa.int64()), ("y", pa.string())])), '{"6": 1, "7": "a"}', {"x": 1, "y": "a"}),
    (pa.field("n", pa.struct([("x", pa.int64()), pa.field("y", pa.string(), nullable=False).with_metadata(
        {"ICEBERG:initial-default": '"b"'})])), "{}", {"x": None, "y": "b"}),
    (pa.field("n", pa.list_(pa.int32())), "[1, null, 3]", [1, None, 3]),
    (pa.field("n", pa.list_(pa.struct([("x", pa.uuid())]))), f'[{{"7": "{UUID_TEXT}"}}, {{}}]',
     [{"x": uuid.UUID(UUID_TEXT)}, {"x": None}]),
    (pa.field("n", pa.map_(pa.string(), pa.list_(pa.int64()))), '{"keys": ["a", "b"], "values": [[1], []]}',
     [("a", [1]), ("b", [])]),
    (pa.field("n", pa.map_(pa.string(), pa.int64())), '{"keys": [], "values": []}', []),
], ids=["long", "string", "boolean", "date", "decimal", "binary", "uuid", "struct", "struct-of-member-defaults",
        "list", "list-of-structs", "map", "empty-map"])
def test_rows_written_before_a_column_existed_read_its_initial_default(tmp_path, field, default, expected):
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), ID_DATA.schema, format_version=3)
    table.append(ID_DATA.slice(0, 1))
    table.append(ID_DATA.slice(1))
    added = field.with_metadata({"ICEBERG:initial-default": default, "ICEBERG:write-default": default})
    table.evolve_schema(table.schema.into_arrow_schema().append(added))
    assert [r["n"] for r in table.scan().read_all().to_pylist()] == [expected, expected]
    # Rows a predicate keeps, and rows of one file of several, show it too.
    assert [r["n"] for r in table.scan_matching("id = 2").read_all().to_pylist()] == [expected]
    assert [r["n"] for r in table.scan_where({"id": "1"}).read_all().to_pylist()] == [expected]
    if field.type == pa.uuid():
        # pyiceberg fills the same value (it reads no nested defaults).
        static = StaticTable.from_metadata(table.metadata_location)
        assert rows(static.scan().to_arrow()) == rows(table.scan())


def test_a_member_added_to_a_stored_struct_reads_its_initial_default(tmp_path):
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), ID_DATA.schema, format_version=3)
    table.append(ID_DATA)
    member = pa.field("b", pa.list_(pa.int32())).with_metadata({"ICEBERG:initial-default": "[4]"})
    schema = table.schema.into_arrow_schema()
    s = schema.field("s")
    widened = s.with_type(pa.struct(list(s.type) + [member]))
    table.evolve_schema(schema.set(schema.get_field_index("s"), widened))
    # A stored null struct stays null.
    assert [r["s"] for r in table.scan().read_all().to_pylist()] == [{"a": 5, "b": [4]}, None]
    # An overwrite of the other row reads the kept row from the older file
    # and writes it anew with the default filled.
    written = {str(f.path) for f, _ in table.data_files()}
    table.overwrite_where({"id": "2"}, table.scan_where({"id": "2"}).read_all())
    assert not written & {str(f.path) for f, _ in table.data_files()}
    by_id = sorted(table.scan().read_all().to_pylist(), key=lambda r: r["id"])
    assert [r["s"] for r in by_id] == [{"a": 5, "b": [4]}, None]
    stored = [r["s"] for f, _ in table.data_files()
              for r in pq.read_table(urllib.parse.urlparse(str(f.path)).path).to_pylist()]
    assert sorted(stored, key=str) == sorted([{"a": 5, "b": [4]}, None], key=str)


@pytest.mark.parametrize("field, default, refusal", [
    (pa.field("n", pa.list_(pa.int32())), '{"keys": [], "values": []}', "expected an initial-default of type list"),
    (pa.field("n", pa.list_(pa.int32())), '["x"]', "expected an initial-default of type int32"),
    (pa.field("n", pa.map_(pa.string(), pa.int64())), '{"keys": ["a"], "values": [1, 2]}',
     "expected an initial-default of type map"),
    (pa.field("n", pa.map_(pa.string(), pa.int64())), '{"keys": [null], "values": [1]}',
     "expected an initial-default of type map"),
    (pa.field("n", pa.map_(pa.string(), pa.int64())), '{"keys": ["a"], "values": [1], "more": 1}',
     "expected an initial-default of type map"),
    (pa.field("n", pa.struct([("x", pa.int64())])), '{"9": 1}', "expected an initial-default of type struct"),
    (pa.field("n", pa.struct([("x", pa.int64())])), "[1]", "expected an initial-default of type struct"),
    (pa.field("n", pa.struct([pa.field("x", pa.int64(), nullable=False)])), "{}",
     'expected an initial-default of the required member "x" of "n", got none'),
    (pa.field("n", pa.uuid()), '"f79c3e09677c4bbda4793f349cb785e7"', "expected an initial-default of type"),
    (pa.field("n", pa.uuid()), '"0123456789abcdef"', "expected an initial-default of type"),
    (pa.field("n", pa.uuid()), "7", "expected an initial-default of type"),
], ids=["list-as-object", "list-of-wrong-type", "map-of-unequal-lengths", "map-null-key", "map-extra-member",
        "struct-member-it-lacks", "struct-as-array", "required-member-without-default", "uuid-without-hyphens",
        "uuid-of-sixteen-characters", "uuid-as-number"])
def test_an_initial_default_of_another_shape_stops_the_scan(tmp_path, field, default, refusal):
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), ID_DATA.schema, format_version=3)
    table.append(ID_DATA)
    added = field.with_metadata({"ICEBERG:initial-default": default})
    table.evolve_schema(table.schema.into_arrow_schema().append(added))
    with pytest.raises(OSError, match=re.escape(refusal)):
        table.scan().read_all()
