"""Iceberg tables through kestrum.Table, cross-checked with pyiceberg both ways."""
import datetime
import json
import multiprocessing
import os
import re

import pyarrow as pa
import pyarrow.parquet as pq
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
    table.overwrite_where({"id": "3"}, pa.table({"id": pa.array([100], pa.int64()), "region": ["eu"],
                                                 "ts": pa.array([datetime.datetime(2030, 1, 1)], pa.timestamp("us")),
                                                 "amount": [1.0]}))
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
    table.overwrite_where(filters={"region": "us"},
                          batches=data.filter(pa.compute.equal(data["region"], "us")).slice(0, 1))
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


@pytest.mark.parametrize("transform", ["identity", "bucket[4]", "truncate[1]"])
def test_a_partition_source_inside_a_struct_places_rows_by_its_values(tmp_path, transform):
    """pyiceberg partitions on a struct's child; our appends place each row by that child, a null struct
    counting as a null source value, and both sides read the same rows and partition tuples."""
    from pyiceberg.partitioning import PartitionField, PartitionSpec
    from pyiceberg.schema import Schema
    from pyiceberg.transforms import parse_transform
    from pyiceberg.types import LongType, NestedField, StringType, StructType
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    schema = Schema(NestedField(1, "id", LongType(), required=False),
                    NestedField(2, "s", StructType(NestedField(3, "k", StringType(), required=False)), required=False))
    spec = PartitionSpec(PartitionField(source_id=3, field_id=1000, transform=parse_transform(transform), name="s_k"))
    theirs = catalog.create_table("ns.t", schema=schema, partition_spec=spec)
    ours = native.Table.open(native.LocalFolder(theirs.location().removeprefix("file://")))
    data = pa.table({"id": pa.array([1, 2, 3, 4], pa.int64()),
                     "s": pa.array([{"k": "ab"}, {"k": "cd"}, None, {"k": None}],
                                   pa.struct([pa.field("k", pa.string())]))})
    ours.append(data)
    theirs = StaticTable.from_metadata(ours.metadata_location)
    assert rows(theirs.scan().to_arrow()) == rows(data)
    assert rows(ours.scan()) == rows(data)
    peer = sorted(str(r["partition"]["s_k"]) for r in theirs.inspect.files().to_pylist())
    assert peer == sorted(str(f.partition[0]) for f, _ in ours.data_files())
    assert peer.count("None") == 1 and len(peer) == (3 if transform != "bucket[4]" else len(set(peer)))
    assert rows(ours.scan_matching("s.k = 'ab'")) == rows(data.slice(0, 1))


@pytest.mark.parametrize("transform, values, refusal", [
    ("unknown", [1, 2], "expected a supported partition transform to place a row, got unknown on p"),
    ("unknown", [None, None], "expected a supported partition transform to place a row, got unknown on p"),
    ("void", [1, None], None),
])
def test_a_transform_that_cannot_place_rows_refuses_every_write(tmp_path, transform, values, refusal):
    schema = native.assign_field_ids(pa.schema([("id", pa.int64())]))
    spec = native.PartitionSpec.from_json(
        {"spec-id": 0, "fields": [{"name": "p", "transform": transform, "source-id": 1, "field-id": 1000}]})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), schema, spec)
    data = pa.table({"id": pa.array(values, pa.int64())})
    if refusal is None:
        table.append(data)
        assert rows(table.scan()) == rows(data)
        assert [f.partition for f, _ in table.data_files()] == [(None,)]
    else:
        with pytest.raises(ValueError, match=refusal):
            table.append(data)
        assert table.version == 1 and table.data_files() == []


def test_each_write_logs_its_rows_files_bytes_and_operation(tmp_path):
    import logging
    logger = logging.getLogger("kestrum.iceberg.table")
    records = []
    handler = logging.Handler(level=1)
    handler.emit = records.append
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    native.refresh_logging()
    try:
        data = pa.table({"id": pa.array([1, 2, 3], pa.int64())})
        table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
        table.append(data)
        table.append(data)
        table.compact()
        table.overwrite(data.slice(0, 1))
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        native.refresh_logging()
    sizes = {f.path: f.file_size_in_bytes for f, _ in table.data_files()}
    wrote = [r.getMessage() for r in records if r.getMessage().startswith("wrote ")]
    ids = [s.snapshot_id for s in table.snapshots]
    assert [w.split(" for the ")[1] for w in wrote] == [
        f"{op} snapshot {sid} of {table.location}" for op, sid in zip(["append", "append", "replace", "overwrite"], ids)]
    assert [w.split(" iceberg data files")[0] for w in wrote] == ["wrote 3 rows as 1", "wrote 3 rows as 1",
                                                                   "wrote 6 rows as 1", "wrote 1 rows as 1"]
    assert wrote[-1].split("(")[1].split(" bytes")[0] == str(sum(sizes.values()))


def _captured_iceberg_logs(level):
    import logging
    logger = logging.getLogger("kestrum.iceberg.table")
    records = []
    handler = logging.Handler(level=1)
    handler.emit = records.append
    logger.addHandler(handler)
    logger.setLevel(level)
    native.refresh_logging()

    def stop():
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        native.refresh_logging()
    return records, stop


def test_planning_a_table_without_snapshots_still_logs_its_lines(tmp_path):
    import logging
    table = native.Table.create(native.LocalFolder(str(tmp_path)), pa.schema([("a", pa.int64())]))
    records, stop = _captured_iceberg_logs(logging.DEBUG)
    try:
        assert table.plan().record_count == 0
    finally:
        stop()
    assert [r.getMessage() for r in records] == [
        f"planning iceberg scan of {table.location} over 0 manifests",
        f"planned iceberg scan of {table.location}: 0 data files to open, 0 excluded by filters, "
        "0 manifests read and 0 skipped on their summary"]


def test_a_write_keeps_its_snapshot_id_through_a_beaten_commit_attempt(tmp_path):
    """A write names its snapshot before it writes a file; when a rival commits while the write publishes, the
    retried attempt still commits the snapshot the write announced."""
    import logging
    import fsspec
    import pyarrow.fs as pafs
    path = str(tmp_path)
    native.Table.create(native.LocalFolder(path), pa.schema([("id", pa.int64())]))
    rival = native.Table.open(native.LocalFolder(path))
    raced = []

    class Racing(pafs.FSSpecHandler):
        # The rival commits as the first metadata file lands: when it is opened
        # under its name, or moved there from the hidden name it was written as.
        def race(self, name):
            if name.endswith(".metadata.json") and not raced:
                raced.append(name)
                rival.append(pa.table({"id": pa.array([100], pa.int64())}))

        def open_output_stream(self, name, metadata):
            self.race(name)
            return super().open_output_stream(name, metadata)

        def move(self, src, dest):
            self.race(dest)
            return super().move(src, dest)

    table = native.Table.open(native.FsFolder(pafs.PyFileSystem(Racing(fsspec.filesystem("file"))), path))
    records, stop = _captured_iceberg_logs(logging.DEBUG)
    try:
        table.append(pa.table({"id": pa.array([1], pa.int64())}))
    finally:
        stop()
    messages = [r.getMessage() for r in records]
    assert raced and any("was beaten to version 2 on write; retry 1" in m for m in messages)
    announced = [m for m in messages if m.startswith("writing an iceberg append snapshot ")]
    assert len(announced) == 2 and all(m.endswith(" in 1 partition groups") for m in announced)
    ours, theirs = (int(m.split()[5]) for m in announced)
    final = native.Table.open(native.LocalFolder(path))
    assert [s.snapshot_id for s in final.snapshots] == [theirs, ours] and table.current_snapshot_id == ours
    assert sorted(final.scan().read_all()["id"].to_pylist()) == [1, 100]
    wrote = [m for m in messages if m.startswith("wrote ")]
    assert [int(m.split(" snapshot ")[1].split()[0]) for m in wrote] == [theirs, ours]


@pytest.mark.parametrize("edit", ["removed", "not a number"])
def test_summary_totals_count_the_manifests_whoever_wrote_the_parent(tmp_path, edit):
    """The live totals come from the manifests' counts; a parent snapshot whose summary lacks them or spells them
    otherwise (as another writer may) does not make the next snapshot's totals wrong."""
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "p": pa.array([1, 1, 2], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["p"])
    table.append(data)
    first = {k: table.snapshots[-1].summary[k] for k in ("total-records", "total-data-files", "total-files-size")}
    assert first["total-records"] == "3" and first["total-data-files"] == "2"
    location = table.metadata_location.removeprefix("file://")
    with open(location) as f:
        document = json.load(f)
    for snapshot in document["snapshots"]:
        for key in ("total-records", "total-data-files", "total-files-size"):
            if edit == "removed":
                snapshot["summary"].pop(key)
            else:
                snapshot["summary"][key] = "3 rows"
    with open(location, "w") as f:
        json.dump(document, f)
    table = native.Table.open(native.LocalFolder(str(tmp_path)))
    table.append(data.slice(0, 1))
    summary = table.snapshots[-1].summary
    assert (summary["total-records"], summary["total-data-files"]) == ("4", "3")
    assert "total-files-size" not in summary  # no manifest counts bytes, and the parent states none
    table.append(data.slice(0, 1))
    summary = table.snapshots[-1].summary
    assert (summary["total-records"], summary["total-data-files"]) == ("5", "4")
    assert "total-files-size" not in summary


def rewrite_avro(path, edit):
    import fastavro
    with open(path, "rb") as f:
        reader = fastavro.reader(f)
        schema, records = reader.writer_schema, list(reader)
        metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
    for record in records:
        edit(record)
    with open(path, "wb") as f:
        fastavro.writer(f, schema, records, metadata=metadata, codec="deflate")


@pytest.mark.parametrize("kind", ["delete manifest", "position-delete data file", "equality-delete data file"])
def test_live_deletes_refuse_every_read_and_rewrite_alike(tmp_path, kind):
    """Row-level deletes are not applied: a snapshot that carries them refuses scans, plans and every write that
    would read or carry its files with one message naming what was found, and commits nothing."""
    import fastavro
    data = pa.table({"id": pa.array([1, 2], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data)
    table.append(data)
    head = table.current_snapshot_id
    listing = table.current_snapshot.manifest_list.removeprefix("file://")
    if kind == "delete manifest":
        rewrite_avro(listing, lambda r: r.update(content=1) if r["added_snapshot_id"] == head else None)
    else:
        manifest = [r["manifest_path"] for r in fastavro.reader(open(listing, "rb")) if r["added_snapshot_id"] == head]

        def as_deletes(record):
            record["data_file"]["content"] = 1 if kind.startswith("position") else 2
            if kind.startswith("equality"):
                record["data_file"]["equality_ids"] = [1]
        rewrite_avro(manifest[0].removeprefix("file://"), as_deletes)
    table = native.Table.open(native.LocalFolder(str(tmp_path)))
    version = table.version
    calls = [lambda: table.scan().read_all(), lambda: table.plan(), lambda: table.data_files(),
             lambda: table.overwrite_where({"id": "1"}, data), lambda: table.merge(data, "id"), lambda: table.compact()]
    for call in calls:
        with pytest.raises(ValueError, match=f"^Iceberg error: {kind} row application is not supported by kestrum "
                                             r"scans \(manifest: file://"):
            call()
    assert table.version == version


@pytest.mark.parametrize("values, dtype, spec", [
    (["..", "", None, "x=y"], pa.string(), ["p"]),
    (["/", "a/../../b"], pa.string(), ["p"]),
    (["%", "%2F", "a b"], pa.string(), ["p"]),
    (["a\\b", "\\", "C:\\temp", "\\\\server\\share"], pa.string(), ["p"]),
    (["x\u0085y", "\u0080", "\u009f", "\t", "\x01\x1f", "\x7f"], pa.string(), ["p"]),
    # truncate[1] keeps the first byte: a backslash, a C1 lead byte, a slash.
    ([b"\\x", b"\\", b"\xc2\x85", b"/etc", b"ok"], pa.binary(), [("p", "truncate[1]")]),
], ids=["dots", "slashes", "escapes", "backslashes", "controls", "binary"])
def test_hostile_partition_values_stay_in_the_data_folder(tmp_path, values, dtype, spec):
    data = pa.table({"id": pa.array(range(len(values)), pa.int64()), "p": pa.array(values, dtype)})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, spec)
    table.append(data)
    data_folder = os.path.realpath(tmp_path / "t" / "data")
    folders = set()
    for folder, _, files in os.walk(tmp_path):
        for name in files:
            if name.endswith(".parquet"):
                path = os.path.realpath(os.path.join(folder, name))
                assert path.startswith(data_folder + os.sep)
                # Each value is exactly one folder below the data folder.
                assert len(os.path.relpath(path, data_folder).split(os.sep)) == 2
                folders.add(folder)
    assert len(folders) == len(table.data_files())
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


@pytest.mark.parametrize("filters, refusal", [
    ({"p": "3"}, "expected existing row count fitting i64, overflowed at "),  # p=1 and p=2 carried over
    (None, "expected total record count fitting i64, overflowed at "),  # all three replaced
])
def test_carried_record_counts_past_i64_refuse_the_rewrite(tmp_path, filters, refusal):
    fastavro = pytest.importorskip("fastavro")
    data = pa.table({"p": pa.array([1, 2, 3], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["p"], format_version=2)
    table.append(data)
    # A stored manifest whose record counts do not sum inside 64 bits.
    [manifest] = (tmp_path / "metadata").glob("*-m0.avro")
    with open(manifest, "rb") as f:
        reader = fastavro.reader(f)
        schema, metadata, records = reader.writer_schema, dict(reader.metadata), list(reader)
    for record in records:
        if record["data_file"]["partition"]["p"] in (1, 2):
            record["data_file"]["record_count"] = 2**63 - 1
    with open(manifest, "wb") as f:
        fastavro.writer(f, schema, records, codec="deflate",
                        metadata={k: v for k, v in metadata.items() if not k.startswith("avro.")})
    before = (table.version, table.current_snapshot_id)
    replacement = data.slice(2)
    with pytest.raises(ValueError, match=refusal):
        if filters is None:
            table.overwrite(replacement)
        else:
            table.overwrite_where(filters=filters, batches=replacement)
    assert (table.version, table.current_snapshot_id) == before


@pytest.mark.parametrize("stored", ["*-m0.avro", "snap-*.avro"])  # a manifest, a manifest list
def test_a_stored_manifest_past_the_read_cap_is_refused_while_it_is_read(tmp_path, stored):
    data = pa.table({"id": pa.array([1, 2], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data)
    [path] = (tmp_path / "metadata").glob(stored)
    with open(path, "r+b") as f:
        f.truncate(67_108_864 + 65_536 + 10)
    # Read in batches of 65,536 bytes: refused after the batch that passed the cap, not after the whole file.
    with pytest.raises(ValueError, match=r"expected an Iceberg object container of at most 67108864 bytes, "
                                         r"got 67174400(?!\d)"):
        table.scan().read_all()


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
    with pytest.raises(ValueError) as info:
        native.Table.open(native.LocalFolder(str(tmp_path)))
    # The message names the folder the caller gave, not its metadata folder.
    assert str(info.value) == (f"invalid iceberg data at byte 0: expected an Iceberg metadata document under "
                               f"file://{tmp_path}, got none")
    table = native.Table.open_or_create(native.LocalFolder(str(tmp_path)), pa.schema([("a", pa.int32())]))
    assert table.version == 1 and table.format_version == 2
    assert len(table.scan().read_all()) == 0
    again = native.Table.open_or_create(native.LocalFolder(str(tmp_path)), pa.schema([("b", pa.int32())]))
    assert again.table_uuid == table.table_uuid
    assert repr(again).startswith('Table("file://')


@pytest.mark.parametrize("given, message", [
    (None, "'None' is not an instance of 'IOBase'"),
    (str("/tmp"), "'str' object is not an instance of 'IOBase'"),
])
@pytest.mark.parametrize("member", ["open", "create", "open_or_create"])
def test_a_root_that_is_no_handle_is_refused_naming_the_argument(given, message, member):
    args = (given,) if member == "open" else (given, pa.schema([("a", pa.int32())]))
    with pytest.raises(TypeError) as raised:
        getattr(native.Table, member)(*args)
    assert str(raised.value) == message and raised.value.__notes__ == ["while processing 'root'"]


def test_fresh_identifiers_are_random_uuids(tmp_path):
    # The table, its metadata claims and its data files are named by version 4
    # UUIDs: random, not ordered by the time they were made.
    import re
    import uuid
    table = native.Table.open_or_create(native.LocalFolder(str(tmp_path)), pa.schema([("a", pa.int32())]))
    table.append(pa.table({"a": pa.array([1, 2], pa.int32())}))
    names = [str(table.table_uuid)]
    names += [f.path for f, _ in table.data_files()]
    names += os.listdir(tmp_path / "metadata")
    found = [m for name in names for m in re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", name)]
    assert len(found) >= 3
    assert {uuid.UUID(text).version for text in found} == {4}, found


@pytest.mark.parametrize("kwargs, error, match", [
    ({"format_version": 4}, ValueError, r"^invalid iceberg data at byte 0: expected an Iceberg format version of 1, 2, "
                                        r"or 3, got 4$"),
    ({"format_version": -1}, ValueError, r"expected an Iceberg format version of 1, 2, or 3, got -1$"),
    ({"format_version": "2"}, ValueError, r"^expected an Iceberg format version of 1, 2, or 3$"),
    ({"format_version": 2.0}, ValueError, r"^expected an Iceberg format version of 1, 2, or 3$"),
    ({"format_version": 2**70}, ValueError, r"^expected an Iceberg format version of 1, 2, or 3$"),
    ({"partition_by": "region"}, TypeError, r"^partition_by must be an iterable of strings, not one string$"),
    ({"partition_by": ["nope"]}, ValueError, r'expected a schema column to partition on, got "nope"$'),
])
def test_create_refuses_bad_versions_and_partition_columns(tmp_path, kwargs, error, match):
    schema = pa.schema([("region", pa.string())])
    with pytest.raises(error, match=match):
        native.Table.create(native.LocalFolder(str(tmp_path)), schema, **kwargs)
    assert not os.path.exists(tmp_path / "metadata")


@pytest.mark.parametrize("root_metadata, schema_id", [(None, 0), ({"ICEBERG:schema-id": "7"}, 7)])
def test_create_keeps_the_schema_id_its_root_carries(tmp_path, root_metadata, schema_id):
    table = native.Table.create(native.LocalFolder(str(tmp_path)), pa.schema([("a", pa.int64())], root_metadata))
    stored = json.loads((tmp_path / "metadata" / "v1.metadata.json").read_text())
    assert stored["current-schema-id"] == schema_id
    assert [s["schema-id"] for s in stored["schemas"]] == [schema_id]
    assert StaticTable.from_metadata(table.metadata_location).schema().schema_id == schema_id


def test_create_refuses_a_malformed_schema_id(tmp_path):
    schema = pa.schema([("a", pa.int64())], {"ICEBERG:schema-id": "seven"})
    with pytest.raises(ValueError, match='"ICEBERG:schema-id": expected a signed 32-bit decimal integer, got "seven"'):
        native.Table.create(native.LocalFolder(str(tmp_path)), schema)
    assert not (tmp_path / "metadata" / "v1.metadata.json").exists()


def test_the_table_docstring_says_a_table_is_not_shared_between_threads():
    first, rest = native.Table.__doc__.split("\n", 1)
    assert first == "An Iceberg table reached entirely through one container handle."
    assert 'RuntimeError "Already borrowed"' in rest and "Give each thread its own Table" in rest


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


def test_a_commit_whose_wait_would_pass_the_budget_gives_up_even_at_the_largest_cap(tmp_path):
    table = native.Table.create(native.LocalFolder(str(tmp_path)), pa.schema([("id", pa.int64())]))
    stale = native.Table.open(native.LocalFolder(str(tmp_path)))
    table.append(pa.table({"id": pa.array([1], pa.int64())}))
    stale.set_options(native.IcebergOptions(commit_retries=5, commit_total_timeout_ms=1000,
                                            commit_min_backoff_ms=2 ** 64 - 1, commit_max_backoff_ms=2 ** 64 - 1))
    with pytest.raises(ValueError, match="expected to commit version 2, got beaten 1 times; last saw version 2"):
        stale.append(pa.table({"id": pa.array([2], pa.int64())}))
    assert stale.version == 1


def _folder_of(kind, path):
    import pyarrow.fs as pafs
    if kind == "local":
        return native.LocalFolder(path)
    if kind == "arrow":
        return native.FsFolder(pafs.LocalFileSystem(), path)
    import fsspec
    return native.FsFolder(pafs.PyFileSystem(pafs.FSSpecHandler(fsspec.filesystem("file"))), path)


def _append_many(kind, path, writer, count, queue):
    table = native.Table.open(_folder_of(kind, path))
    options = native.IcebergOptions(commit_retries=1000, commit_min_backoff_ms=1, commit_max_backoff_ms=30)
    done, failed = [], []
    for i in range(count):
        try:
            table.append(pa.table({"id": pa.array([writer * 1000 + i], pa.int64())}), options=options)
            done.append(writer * 1000 + i)
        except Exception as e:
            failed.append(str(e))
    queue.put((done, failed))


# Six writers race with short waits through every kind of folder, several
# runs on a foreign filesystem, whose listings may miss a name created or
# removed while they run: every acknowledged append is in the table once.
@pytest.mark.parametrize("kind, runs", [("local", 1), ("arrow", 1), ("fsspec", 4)])
def test_racing_appends_land_exactly_once_on_every_folder_kind(tmp_path, kind, runs):
    ctx = multiprocessing.get_context("spawn")
    for run in range(runs):
        path = str(tmp_path / f"t{run}")
        native.Table.create(_folder_of(kind, path), pa.schema([("id", pa.int64())]))
        queue = ctx.Queue()
        workers = [ctx.Process(target=_append_many, args=(kind, path, w, 20, queue)) for w in range(6)]
        for w in workers:
            w.start()
        outcomes = [queue.get(timeout=120) for _ in workers]
        for w in workers:
            w.join(30)
        done = sorted(v for d, _ in outcomes for v in d)
        failed = [e for _, errors in outcomes for e in errors]
        final = native.Table.open(_folder_of(kind, path))
        assert sorted(final.scan().read_all()["id"].to_pylist()) == done
        assert failed == [] and final.version == 121
        metadata = os.listdir(tmp_path / f"t{run}" / "metadata")
        # No claim and no private copy is left behind.
        assert not [n for n in metadata if n.startswith(".") or n.endswith(".metadata.json") and n[0] != "v"]


@pytest.mark.parametrize("predicate, theirs", [
    ("amount > 2.0", "amount > 2.0"),
    ("region = 'eu' or id < 3", "region == 'eu' or id < 3"),
    ("region is null", "region is null"),
    ("id in (1, 5, 7) and amount >= 0", "id in (1, 5, 7) and amount >= 0"),
])
def test_scan_matching_equals_pyiceberg_row_filters(tmp_path, predicate, theirs):
    data = sample().drop(["ts"])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["region"])
    table.append(data)
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(table.scan_matching(predicate)) == rows(static.scan(row_filter=theirs).to_arrow())
    # The predicate may read a column the projection leaves out.
    projected = table.scan_matching(predicate, pa.schema([data.schema.field("id")])).read_all()
    assert projected.column_names == ["id"]
    assert sorted(projected["id"].to_pylist()) == sorted(static.scan(row_filter=theirs).to_arrow()["id"].to_pylist())


def test_scan_matching_refuses_a_non_boolean_predicate(tmp_path):
    data = sample().drop(["ts"])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    table.append(data)
    with pytest.raises(ValueError, match="boolean"):
        table.scan_matching("id + 1")


@pytest.mark.parametrize("spec, merge_by", [(None, ["id"]), (["region"], "id"), (["region"], ["region", "id"])])
def test_merge_gives_the_rows_of_pyiceberg_upsert(tmp_path, spec, merge_by):
    data = sample().drop(["ts"])
    incoming = pa.table({
        "id": pa.array([1, 2, 100], pa.int64()),
        "region": pa.array(["us", "apac", "eu"], pa.string()),
        "amount": pa.array([-1.0, -2.0, -3.0], pa.float64()),
    })
    ours = native.Table.create(native.LocalFolder(str(tmp_path / "ours")), data.schema, spec)
    ours.append(data.slice(0, 6))
    ours.append(data.slice(6))
    ours.merge(incoming, merge_by)
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.create_table("ns.t", schema=data.schema)
    theirs.append(data)
    keys = [merge_by] if isinstance(merge_by, str) else list(merge_by)
    if spec and "region" not in keys:
        keys = ["region"] + keys
    theirs.upsert(incoming, join_cols=keys)
    assert rows(ours.scan()) == rows(theirs.scan().to_arrow())
    static = StaticTable.from_metadata(ours.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(theirs.scan().to_arrow())
    assert static.current_snapshot().summary.operation.value == "overwrite"


def test_merge_refusals(tmp_path):
    data = sample().drop(["ts"])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    table.append(data)
    with pytest.raises(ValueError, match="expected at least one column to merge on"):
        table.merge(data, [])
    with pytest.raises(ValueError, match="nope"):
        table.merge(data, ["nope"])
    with pytest.raises(TypeError):
        table.merge(data, "id", safe=1)
    v3 = native.Table.create(native.LocalFolder(str(tmp_path / "v3")), data.schema, format_version=3)
    with pytest.raises(ValueError, match="merge is not supported for Iceberg format v3"):
        v3.merge(data, "id")


@pytest.mark.parametrize("columns, key, reason", [
    (["id", "name", "price"], "qty", 'expected a merge_by column the table schema declares, got "qty"; it has, got id, name, price'),
    # A name no select text spells plainly is given as a column reference.
    (["id"], native.Term.column('q"t'), r'expected a merge_by column the table schema declares, got "q\"t"; it has, got id'),
    ([f"column_{i:02d}" for i in range(8)], "qty",
     'expected a merge_by column the table schema declares, got "qty"; it has, got '
     "column_00, column_01, column_02, column_03, column_04, column_05\u2026"),
])
def test_merge_names_the_unknown_key_and_the_table_columns(tmp_path, columns, key, reason):
    data = pa.table({name: pa.array([1, 2], pa.int64()) for name in columns})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    table.append(data)
    with pytest.raises(ValueError) as raised:
        table.merge(data, [key])
    assert str(raised.value) == "invalid iceberg data at byte 0: " + reason
    assert table.scan().read_all().num_rows == 2


# merge_by reads as a select clause: a plain column reference in any of its forms (an alias plays no part) matches
# on that column; an expression matches on its value, computed for the stored rows and the incoming ones alike.
@pytest.mark.parametrize("merge_by, merged", [
    (["k"], [("A", 0), ("a", 5), ("b", 0)]),
    ("k", [("A", 0), ("a", 5), ("b", 0)]),
    (native.Selector("k"), [("A", 0), ("a", 5), ("b", 0)]),
    (native.Term("k"), [("A", 0), ("a", 5), ("b", 0)]),
    ({"kk": "k"}, [("A", 0), ("a", 5), ("b", 0)]),
    ("k as kk", [("A", 0), ("a", 5), ("b", 0)]),
    ("lower(k)", [("a", 5), ("b", 0)]),
    (["lower(k) as kk"], [("a", 5), ("b", 0)]),
    (native.Selector("lower(k)"), [("a", 5), ("b", 0)]),
    (native.Term("lower(k)"), [("a", 5), ("b", 0)]),
    ("lower(k), v + 0", [("A", 0), ("a", 5), ("b", 0)]),
], ids=str)
def test_merge_keys_are_columns_or_expressions_over_the_row(tmp_path, merge_by, merged):
    stored = pa.table({"k": ["A", "b"], "v": pa.array([0, 0], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), stored.schema)
    table.append(stored)
    table.merge(pa.table({"k": ["a"], "v": pa.array([5], pa.int64())}), merge_by)
    assert sorted((r["k"], r["v"]) for r in table.scan().read_all().to_pylist()) == merged


def test_merge_refuses_an_expression_key_over_an_unknown_column_and_two_rows_of_one_computed_key(tmp_path):
    stored = pa.table({"k": ["A", "b"], "v": pa.array([0, 0], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), stored.schema)
    table.append(stored)
    with pytest.raises(ValueError, match="expected a column the schema declares, got zz"):
        table.merge(stored, "lower(zz)")
    with pytest.raises(ValueError, match=r"expected each merge key once in the rows to merge, got lower\(k\)=a more"):
        table.merge(pa.table({"k": ["a", "A"], "v": pa.array([1, 2], pa.int64())}), "lower(k)")
    assert sorted((r["k"], r["v"]) for r in table.scan().read_all().to_pylist()) == [("A", 0), ("b", 0)]


def test_merge_where_touches_only_the_filtered_files(tmp_path):
    data = sample().drop(["ts"])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["region"])
    table.append(data)
    before = {f.path for f, _ in table.data_files()}
    incoming = pa.table({"id": pa.array([0, 1], pa.int64()), "region": pa.array(["eu", "us"], pa.string()),
                         "amount": pa.array([9.0, 9.0], pa.float64())})
    # The stored "us" row with id 1 lies outside the filter, where the merge
    # may not replace it: the incoming one is refused, not added beside it.
    with pytest.raises(ValueError, match="expected every row to merge to match the filters region=eu, got one with "
                                         "region=us$"):
        table.merge_where({"region": "eu"}, incoming, "id")
    assert table.version == 2
    table.merge_where({"region": "eu"}, incoming.slice(0, 1), "id")
    got = sorted((r["id"], r["amount"]) for r in table.scan().read_all().to_pylist())
    assert got == sorted((i, 9.0 if i == 0 else i / 2) for i in range(12))
    after = {f.path for f, _ in table.data_files()}
    assert len(before - after) == 1 and len(after - before) == 1


# (stored rows, filters, incoming rows, merged rows or the refusal); rows are (id, day).
MERGES_WHERE = [
    ("key outside the filter", [(1, "d1")], {"day": "d2"}, [(1, "d1")],
     "expected every row to merge to match the filters day=d2, got one with day=d1"),
    ("null outside an equality", [(1, "d1")], {"day": "d1"}, [(2, None)],
     "expected every row to merge to match the filters day=d1, got one with day=null"),
    ("inside the filter", [(1, "d1"), (2, "d2")], {"day": "d1"}, [(1, "d1"), (3, "d1")],
     [(1, "d1"), (2, "d2"), (3, "d1")]),
    ("the null filter", [(1, None)], {"day": "null"}, [(1, None)], [(1, None)]),
]


@pytest.mark.parametrize("spec", [None, ["day"]], ids=["unpartitioned", "by-day"])
@pytest.mark.parametrize("case, stored, filters, incoming, expected", MERGES_WHERE, ids=[m[0] for m in MERGES_WHERE])
def test_merge_where_states_each_key_once(tmp_path, spec, case, stored, filters, incoming, expected):
    schema = pa.schema([("id", pa.int64()), ("day", pa.string())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, spec)
    as_table = lambda rows: pa.table({"id": [r[0] for r in rows], "day": [r[1] for r in rows]}, schema=schema)  # noqa
    table.append(as_table(stored))
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=re.escape(expected) + "$"):
            table.merge_where(filters, as_table(incoming), "id")
        expected = stored
    else:
        table.merge_where(filters, as_table(incoming), "id")
    assert sorted(tuple(r.values()) for r in table.scan().read_all().to_pylist()) == sorted(expected)


def test_update_properties_commits_one_version(tmp_path):
    data = sample().drop(["ts"])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    start = table.version
    table.update_properties({"a": "1", "b": ""}, ["a"])
    assert table.version == start + 1
    props = table.properties
    assert "a" not in props and props["b"] == ""
    table.update_properties([("c", "1"), ("c", "2")])
    assert table.properties["c"] == "2"
    table.update_properties(None, ["never-there"])
    assert table.version == start + 3
    table.update_properties({}, [])
    assert table.version == start + 3
    for updates, removes, match in [
        ({"": "x"}, None, 'expected a non-empty property key, got ""'),
        ({"format-version": "3"}, None, r"reserved properties, but got: \[format-version\]"),
        (None, ["uuid"], r"to remove contain reserved properties: \[uuid\]"),
    ]:
        with pytest.raises(ValueError, match=match):
            table.update_properties(updates, removes)
    assert table.version == start + 3
    assert StaticTable.from_metadata(table.metadata_location).properties["c"] == "2"
    assert native.Table.open(native.LocalFolder(str(tmp_path / "t"))).properties["c"] == "2"


def test_parallel_scans_keep_the_plan_order(tmp_path):
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), pa.schema([("id", pa.int64())]))
    for start in range(0, 60, 10):
        table.append(pa.table({"id": pa.array(range(start, start + 10), pa.int64())}))
    sequential = table.scan(options=native.IcebergOptions(read_parallelism=1)).read_all()["id"].to_pylist()
    parallel = native.IcebergOptions(read_parallelism=4, read_parallel_min_file_size=0)
    for _ in range(3):
        assert table.scan(options=parallel).read_all()["id"].to_pylist() == sequential
    assert sorted(sequential) == list(range(60))
    # A reader dropped half-way joins its workers.
    reader = table.scan(options=parallel)
    reader.read_next_batch()
    del reader


def _deadlock_body(path, queue):
    import pyarrow.fs as pafs
    folder = native.FsFolder(pafs.LocalFileSystem(), path)
    table = native.Table.create(folder, pa.schema([("id", pa.int64()), ("p", pa.string())]), ["p"])
    options = native.IcebergOptions(read_parallelism=4, write_parallelism=4, read_parallel_min_file_size=0)
    data = pa.table({"id": pa.array(range(40), pa.int64()), "p": pa.array([str(i % 8) for i in range(40)])})
    table.append(data, options=options)
    table.append(data, options=options)
    queue.put(table.scan(options=options).read_all().num_rows)


def test_parallel_reads_and_writes_on_a_python_filesystem_do_not_deadlock(tmp_path):
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    process = ctx.Process(target=_deadlock_body, args=(str(tmp_path / "t"), queue))
    process.start()
    process.join(60)
    if process.is_alive():
        process.kill()
        pytest.fail("an append or a scan on an FsFolder over a pyarrow filesystem hung")
    assert queue.get(timeout=5) == 80


def test_automatic_compaction_rewrites_small_files_as_one_replace_snapshot(tmp_path):
    data = sample().drop(["ts"])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["region"])
    table.set_options(native.IcebergOptions(compact_after_commits=3))
    for start in range(0, 12, 4):
        table.append(data.slice(start, 4))
    static = StaticTable.from_metadata(table.metadata_location)
    operations = [s.summary.operation.value for s in static.snapshots()]
    assert operations == ["append", "append", "append", "replace"]
    assert rows(table.scan()) == rows(data)
    assert rows(static.scan().to_arrow()) == rows(data)
    # One file per partition after the rewrite.
    assert len(static.inspect.files()) == 4
    # With an interval of one, the partition the next row lands in holds two
    # files again and is rewritten at once.
    table.set_options(native.IcebergOptions(compact_after_commits=1))
    table.append(data.slice(0, 1))
    operations = [s.summary.operation.value for s in StaticTable.from_metadata(table.metadata_location).snapshots()]
    assert operations[-2:] == ["append", "replace"]
    v3 = native.Table.create(native.LocalFolder(str(tmp_path / "v3")), data.schema, format_version=3)
    v3.set_options(native.IcebergOptions(compact_after_commits=1))
    v3.append(data)
    v3.append(data)
    assert v3.scan().read_all().num_rows == 24


@pytest.mark.parametrize("parallelism", [1, 3])
def test_after_a_data_file_fails_no_further_file_is_started(tmp_path, parallelism):
    # Five partition groups; writing the second one's file fails. One writer
    # starts nothing after it; three writers start at most the files already
    # taken when it failed. The failure reaches the caller and the table stays.
    # Every other file takes a moment to open, so the failure is seen before
    # a writer that is still busy could take another group.
    import threading
    import time
    import pyarrow.fs as pafs

    started = []
    lock = threading.Lock()

    class FailingGroup(pafs.FSSpecHandler):
        def open_output_stream(self, path, metadata):
            if "/data/" in path:
                with lock:
                    started.append(path)
                if "region=b" in path:
                    raise OSError("the store refused region b")
                time.sleep(0.2)
            return super().open_output_stream(path, metadata)

    import fsspec
    folder = native.FsFolder(pafs.PyFileSystem(FailingGroup(fsspec.filesystem("file"))), str(tmp_path))
    data = pa.table({"id": pa.array(range(5), pa.int64()), "region": ["a", "b", "c", "d", "e"]})
    table = native.Table.create(folder, data.schema, ["region"])
    with pytest.raises((OSError, ValueError), match="refused region b"):
        table.append(data, options=native.IcebergOptions(write_parallelism=parallelism))
    regions = sorted({p.split("region=")[1].split("/")[0] for p in started})
    if parallelism == 1:
        assert regions == ["a", "b"]
    else:
        assert "b" in regions and len(regions) <= 4
    assert native.Table.open(folder).scan().read_all().num_rows == 0


@pytest.mark.parametrize("chunks, order", [
    ([["us", "eu"], ["eu", "apac"]], ["us", "eu", "apac"]),
    ([["eu"], ["us", None], ["apac", "us"]], ["eu", "us", None, "apac"]),
])
def test_partition_files_follow_the_first_seen_order_of_their_tuples(tmp_path, chunks, order):
    schema = pa.schema([("id", pa.int64()), ("region", pa.string())])
    batches, next_id = [], 0
    for regions in chunks:
        ids = pa.array(range(next_id, next_id + len(regions)), pa.int64())
        batches.append(pa.record_batch([ids, pa.array(regions, pa.string())], schema=schema))
        next_id += len(regions)
    table = native.Table.create(native.LocalFolder(str(tmp_path)), schema, ["region"])
    table.append(pa.Table.from_batches(batches))
    static = StaticTable.from_metadata(table.metadata_location)
    (manifest,) = static.current_snapshot().manifests(static.io)
    entries = manifest.fetch_manifest_entry(static.io)
    assert [e.data_file.partition[0] for e in entries] == order
    names = [os.path.basename(e.data_file.file_path) for e in entries]
    assert [n.split("-")[0] for n in names] == [f"{i:05}" for i in range(len(order))]


def test_a_partitioned_table_starts_sorted_by_its_partition_sources(tmp_path):
    schema = pa.schema([("id", pa.int64()), ("ts", pa.timestamp("us")), ("v", pa.string())])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "p")), schema,
                                [("id", "bucket[2]"), "id", ("ts", "day")])
    theirs = StaticTable.from_metadata(table.metadata_location).metadata
    assert theirs.default_sort_order_id == 1
    order = theirs.sort_order_by_id(1)
    assert [(f.source_id, str(f.transform), f.direction.value, f.null_order.value) for f in order.fields] == [
        (1, "identity", "asc", "nulls-first"), (2, "identity", "asc", "nulls-first")]
    day = datetime.datetime(2024, 5, 1)
    table.append(pa.table({"id": pa.array([9, 3, 7, 1], pa.int64()), "ts": pa.array([day] * 4, pa.timestamp("us")),
                           "v": ["a", "b", "c", "d"]}))
    for task in StaticTable.from_metadata(table.metadata_location).scan().plan_files():
        assert task.file.sort_order_id == 1
        ids = pq.read_table(task.file.file_path.removeprefix("file://")).column("id").to_pylist()
        assert ids == sorted(ids)
    plain = native.Table.create(native.LocalFolder(str(tmp_path / "u")), schema)
    doc = json.loads(open(plain.metadata_location.removeprefix("file://")).read())
    assert doc["sort-orders"] == [{"order-id": 0, "fields": []}] and doc["default-sort-order-id"] == 0
