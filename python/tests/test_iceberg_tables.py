"""Iceberg tables through kestrum.Table, cross-checked with pyiceberg both ways."""
import datetime
import multiprocessing
import os

import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.catalog.sql import SqlCatalog  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402


def rows(reader_or_table):
    table = reader_or_table.read_all() if hasattr(reader_or_table, "read_all") else reader_or_table
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


def sample():
    base = datetime.datetime(2024, 1, 1, 5, 0)
    return pa.table({
        "id": pa.array(range(12), pa.int64()),
        "region": pa.array(["eu", "us", "apac", None] * 3, pa.string()),
        "ts": pa.array([base + datetime.timedelta(days=40 * i, hours=i) for i in range(12)], pa.timestamp("us")),
        "amount": pa.array([float(i) / 2 for i in range(12)], pa.float64()),
    })


SPECS = [
    None,
    ["region"],
    [("id", "bucket[4]")],
    [("region", "truncate[1]")],
    [("ts", "year")],
    [("ts", "month")],
    [("ts", "day")],
    [("ts", "hour")],
    ["region", ("id", "bucket[3]")],
]


@pytest.mark.parametrize("version", [1, 2, 3])
@pytest.mark.parametrize("spec", SPECS, ids=lambda s: repr(s))
def test_tables_we_write_read_in_pyiceberg(tmp_path, spec, version):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, spec, format_version=version)
    table.append(data.slice(0, 7))
    table.append(data.slice(7))
    assert rows(table.scan()) == rows(data)
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(data)
    assert [f.field_id for f in static.schema().fields] == [1, 2, 3, 4]
    snapshots = static.metadata.snapshots
    assert [s.snapshot_id for s in snapshots][-1] == table.current_snapshot_id
    assert snapshots[1].parent_snapshot_id == snapshots[0].snapshot_id
    assert [s.summary.operation.value for s in snapshots] == ["append", "append"]
    if version > 1:
        assert [s.sequence_number for s in snapshots] == [1, 2]
    assert int(snapshots[-1].summary["total-records"]) == 12
    files = list(static.scan().plan_files())
    assert sum(f.file.record_count for f in files) == 12
    for f in files:
        assert f.file.file_path.startswith(table.location + "/data/")
    # Filtered overwrite on a column that is not a partition column keeps
    # the other rows of the files it replaces.
    table.overwrite_where(pa.table({"id": pa.array([100], pa.int64()), "region": ["eu"],
                                    "ts": pa.array([datetime.datetime(2030, 1, 1)], pa.timestamp("us")),
                                    "amount": [1.0]}), {"id": "3"})
    expected = [r for r in data.to_pylist() if r["id"] != 3] + [
        {"id": 100, "region": "eu", "ts": datetime.datetime(2030, 1, 1), "amount": 1.0}]
    assert rows(table.scan()) == rows(pa.Table.from_pylist(expected, schema=data.schema))
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(table.scan())
    assert static.metadata.snapshots[-1].summary.operation.value == "overwrite"


def test_filters_and_overwrite_on_partition_column(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    table.append(data)
    eu = [r for r in data.to_pylist() if r["region"] == "eu"]
    assert rows(table.scan_where({"region": "eu"})) == rows(pa.Table.from_pylist(eu, schema=data.schema))
    assert rows(table.scan_where([("region", "eu")])) == rows(table.scan_where({"region": "eu"}))
    assert rows(table.scan_where({})) == rows(data)
    assert rows(table.scan_where({"region": "null"})) == rows(
        pa.Table.from_pylist([r for r in data.to_pylist() if r["region"] is None], schema=data.schema))
    with pytest.raises(TypeError):
        table.scan_where([("region", 1)])
    first = table.current_snapshot_id
    table.overwrite_where(data.filter(pa.compute.equal(data["region"], "us")).slice(0, 1), {"region": "us"})
    assert len([r for r in table.scan().read_all().to_pylist() if r["region"] == "us"]) == 1
    assert rows(table.scan_at(first)) == rows(data)
    with pytest.raises(ValueError, match="expected a retained snapshot id"):
        table.scan_at(12345)
    table.overwrite(data.slice(0, 2))
    assert rows(table.scan()) == rows(data.slice(0, 2))
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == rows(data.slice(0, 2))


def test_tables_pyiceberg_writes_read_in_ours(tmp_path):
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    data = sample().drop(["ts"])
    from pyiceberg.partitioning import PartitionField, PartitionSpec
    from pyiceberg.transforms import IdentityTransform
    theirs = catalog.create_table("ns.t", schema=data.schema)
    theirs.append(data)
    first = theirs.current_snapshot().snapshot_id
    theirs.append(data.slice(0, 3))
    theirs.delete("id = 1")
    location = theirs.location()
    ours = native.Table.open(native.LocalFolder(location.removeprefix("file://")))
    theirs = catalog.load_table("ns.t")
    assert rows(ours.scan()) == rows(theirs.scan().to_arrow())
    assert rows(ours.scan_where({"region": "eu"})) == rows(theirs.scan(row_filter="region == 'eu'").to_arrow())
    assert rows(ours.scan_at(first)) == rows(theirs.scan(snapshot_id=first).to_arrow())
    assert rows(ours.scan_ref("main")) == rows(theirs.scan().to_arrow())
    ours.append(data.slice(0, 2))
    registered = catalog.register_table("ns.t2", ours.metadata_location)
    assert rows(registered.scan().to_arrow()) == rows(ours.scan())


@pytest.mark.parametrize("values", [
    ["..", "", None, "x=y"],
    pytest.param(["/", "a/../../b"], marks=pytest.mark.xfail(
        reason="a value holding '/' is refused by the folder join", strict=True)),
    pytest.param(["%"], marks=pytest.mark.xfail(
        reason="the folder join decodes the segment's escapes, so the stored location differs", strict=True)),
])
def test_hostile_partition_values_stay_in_the_data_folder(tmp_path, values):
    data = pa.table({"id": pa.array(range(len(values)), pa.int64()), "p": pa.array(values, pa.string())})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["p"])
    table.append(data)
    data_folder = os.path.realpath(tmp_path / "t" / "data")
    for folder, _, files in os.walk(tmp_path):
        for name in files:
            if name.endswith(".parquet"):
                assert os.path.realpath(os.path.join(folder, name)).startswith(data_folder + os.sep)
    assert rows(table.scan()) == rows(data)
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == rows(data)


def test_failed_write_leaves_no_new_file(tmp_path):
    data = pa.table({"id": pa.array([1, 2], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data)
    before = sorted(os.path.join(d, f) for d, _, fs in os.walk(tmp_path) for f in fs)
    with pytest.raises(Exception):
        table.append(pa.table({"id": pa.array(["x"], pa.string())}))
    after = sorted(os.path.join(d, f) for d, _, fs in os.walk(tmp_path) for f in fs)
    assert before == after
    assert table.version == 2


def test_open_walks_past_a_stale_hint_and_commits_after_it(tmp_path):
    data = pa.table({"id": pa.array([1], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data)
    table.append(data)
    (tmp_path / "metadata" / "version-hint.text").write_text("1")
    opened = native.Table.open(native.LocalFolder(str(tmp_path)))
    assert opened.version == 3
    # A claim left behind by a killed writer blocks nothing on local disk.
    (tmp_path / "metadata" / "00004-01234567-89ab-7def-8123-456789abcdef.metadata.json").write_text("{}")
    opened.append(data)
    assert opened.version == 4
    assert len(opened.scan().read_all()) == 3


def test_open_refuses_a_folder_without_a_table(tmp_path):
    with pytest.raises(ValueError, match="expected an Iceberg metadata document under"):
        native.Table.open(native.LocalFolder(str(tmp_path)))
    table = native.Table.open_or_create(native.LocalFolder(str(tmp_path)), pa.schema([("a", pa.int32())]))
    assert table.version == 1 and table.format_version == 2
    assert len(table.scan().read_all()) == 0
    again = native.Table.open_or_create(native.LocalFolder(str(tmp_path)), pa.schema([("b", pa.int32())]))
    assert again.table_uuid == table.table_uuid
    assert repr(again).startswith('Table("file://')


def _append_worker(path, index, queue):
    table = native.Table.open(native.LocalFolder(path))
    try:
        table.append(pa.table({"id": pa.array([index], pa.int64())}))
        queue.put((index, True))
    except Exception:
        queue.put((index, False))


def test_concurrent_appends_from_processes(tmp_path):
    path = str(tmp_path)
    table = native.Table.create(native.LocalFolder(path), pa.schema([("id", pa.int64())]))
    table_props = tmp_path / "metadata"
    assert table_props.exists()
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    workers = [ctx.Process(target=_append_worker, args=(path, i, queue)) for i in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    outcomes = dict(queue.get() for _ in workers)
    final = native.Table.open(native.LocalFolder(path))
    ids = sorted(final.scan().read_all()["id"].to_pylist())
    assert ids == sorted(i for i, ok in outcomes.items() if ok)
    names = sorted(n for n in os.listdir(tmp_path / "metadata") if n.startswith("v") and n.endswith(".metadata.json"))
    assert sorted(int(n[1:].split(".")[0]) for n in names) == list(range(1, final.version + 1))
