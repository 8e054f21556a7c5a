"""Table maintenance: branches and tags, snapshot expiry, schema evolution and
property updates as metadata commits, cross-checked with pyiceberg both ways."""
import datetime
import json
import logging
import os
import re
import shutil
import time
import uuid

import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.catalog.sql import SqlCatalog  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402
from pyiceberg.types import IntegerType, LongType, StringType  # noqa: E402


DATA = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "name": ["a", "b", "c"]})


def table_with_history(path, appends=3, version=2, schema=None, data=None):
    data = DATA if data is None else data
    table = native.Table.create(native.LocalFolder(str(path)), schema or data.schema, format_version=version)
    for _ in range(appends):
        table.append(data)
    return table


def snapshot_ids(table):
    return [s.snapshot_id for s in table.snapshots]


def static(table):
    return StaticTable.from_metadata(table.metadata_location).metadata


def view(metadata):
    """What maintenance changes, as pyiceberg reads it."""
    return {
        "refs": {name: (r.snapshot_id, r.snapshot_ref_type.value, r.min_snapshots_to_keep, r.max_snapshot_age_ms,
                        r.max_ref_age_ms) for name, r in metadata.refs.items()},
        "snapshots": sorted(s.snapshot_id for s in metadata.snapshots),
        "current": metadata.current_snapshot_id,
        "schema": metadata.schema().model_dump(exclude={"schema_id"}),
        "last_column_id": metadata.last_column_id,
        "properties": dict(metadata.properties),
    }


def pyiceberg_copy(table, tmp_path, name="copy"):
    """A copy of the table's folder registered in a sqlite catalog; its
    current document names the copy as its location, so pyiceberg's commits
    land in the copy."""
    src = table.location.removeprefix("file://")
    dst = str(tmp_path / name)
    shutil.copytree(src, dst)
    document = os.path.join(dst, "metadata", table.metadata_file_name)
    with open(document) as f:
        doc = json.load(f)
    doc["location"] = table.location.replace(src, dst)
    # pyiceberg numbers its next document after the registered one's
    # "{version:05}-{uuid}" name.
    document = os.path.join(dst, "metadata", f"{table.version:05}-{uuid.uuid4()}.metadata.json")
    with open(document, "w") as f:
        json.dump(doc, f)
    # pyiceberg's catalog keeps no version hint: without one, the newest
    # document in the listing is the current one.
    os.remove(os.path.join(dst, "metadata", "version-hint.text"))
    catalog = SqlCatalog(name, uri=f"sqlite:///{tmp_path}/{name}.db", warehouse=f"file://{tmp_path}/{name}-wh")
    catalog.create_namespace("ns")
    return catalog.register_table("ns.t", "file://" + document), dst


def reopen(folder):
    return native.Table.open(native.LocalFolder(str(folder)))


# ---- Branches and tags --------------------------------------------------------------


@pytest.mark.parametrize("version", [2, 3])
def test_refs_match_pyiceberg_both_ways(tmp_path, version):
    table = table_with_history(tmp_path / "t", version=version)
    s1, s2, s3 = snapshot_ids(table)
    theirs, copy = pyiceberg_copy(table, tmp_path)
    start = table.version
    table.create_branch("dev", s1)
    table.create_tag("release", s2)
    table.fast_forward("dev", s3)
    table.create_branch("old", s1)
    table.remove_ref("old")
    assert table.version == start + 5
    assert table.snapshot_by_ref("release").snapshot_id == s2
    assert table.snapshot_by_ref("dev").snapshot_id == s3
    assert table.snapshot_by_ref("main").snapshot_id == s3

    assert view(static(table))["refs"] == {"main": (s3, "branch", None, None, None),
                                           "dev": (s3, "branch", None, None, None),
                                           "release": (s2, "tag", None, None, None)}
    if version > 2:
        return  # the pinned pyiceberg reads format 3 but does not write it
    theirs.manage_snapshots().create_branch(s1, "dev").create_tag(s2, "release").commit()
    theirs.manage_snapshots().remove_branch("dev").commit()
    theirs.manage_snapshots().create_branch(s3, "dev").commit()
    ours_view, their_view = view(static(table)), view(theirs.metadata)
    assert ours_view == their_view

    # A branch with retention settings made by pyiceberg: ours moves it and
    # keeps them, and pyiceberg reads the move.
    theirs.manage_snapshots().create_branch(s1, "kept", max_ref_age_ms=10**9, max_snapshot_age_ms=10**8,
                                            min_snapshots_to_keep=2).commit()
    ours = reopen(copy)
    assert ours.snapshot_by_ref("kept").snapshot_id == s1
    ours.fast_forward("kept", s3)
    refs = static(ours).refs
    assert (refs["kept"].snapshot_id, refs["kept"].min_snapshots_to_keep, refs["kept"].max_snapshot_age_ms,
            refs["kept"].max_ref_age_ms) == (s3, 2, 10**8, 10**9)


def test_ref_refusals(tmp_path):
    table = table_with_history(tmp_path / "t")
    s1, s2, s3 = snapshot_ids(table)
    table.create_tag("t", s1)
    table.create_branch("b", s2)
    version = table.version
    long_name = "n" * 70
    cases = [
        (lambda: table.create_tag("t", s2), 'expected no ref named "t", got a "tag"'),
        (lambda: table.create_branch("x", 42), "DataInvalid => Cannot set 'x' to unknown snapshot: '42'"),
        (lambda: table.remove_ref("gone"), r'expected a branch or tag this table has, got "gone"; it has \[b, main, t\]'),
        (lambda: table.fast_forward("gone", s3), 'expected a branch named "gone", got 3 refs'),
        (lambda: table.fast_forward("t", s3), 'expected a branch named "t", got a "tag"'),
        (lambda: table.fast_forward("b", 42), 'expected a retained snapshot for ref "b", got unknown snapshot id 42'),
        (lambda: table.fast_forward("b", s1), f"expected {s1} to descend from {s2}"),
        (lambda: table.fast_forward(long_name, s3), '"' + "n" * 64 + '\u2026", got 3 refs'),
        (lambda: table.snapshot_by_ref("dev"), r'got "dev"; it has \[b, main, t\]'),
        (lambda: table.scan_ref("dev"), r'got "dev"; it has \[b, main, t\]'),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    assert table.version == version
    with pytest.raises(TypeError) as info:
        table.snapshot_by_ref(1)
    assert "while processing 'name'" in str(info.value.__notes__)
    with pytest.raises(OverflowError):
        table.create_branch("big", 2**64)

    # The own head still commits; removing main leaves no current snapshot.
    table.fast_forward("b", s2)
    assert table.version == version + 1
    table.remove_ref("main")
    assert table.current_snapshot_id is None
    with pytest.raises(ValueError, match=r'got "main"; it has \[b, t\]'):
        table.snapshot_by_ref("main")
    assert StaticTable.from_metadata(table.metadata_location).metadata.current_snapshot_id is None

    v1 = table_with_history(tmp_path / "v1", appends=1, version=1)
    with pytest.raises(ValueError, match="expected Iceberg v2 or v3 metadata for snapshot refs, got v1"):
        v1.create_tag("t", v1.current_snapshot_id)


# ---- Snapshot expiry ----------------------------------------------------------------


def data_files(folder):
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(folder, "data")) for f in fs)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_expiry_matches_pyiceberg(tmp_path, version):
    table = table_with_history(tmp_path / "t", appends=5, version=version)
    ids = snapshot_ids(table)
    stamps = [s.timestamp_ms for s in table.snapshots]
    files = data_files(tmp_path / "t")
    theirs, _ = pyiceberg_copy(table, tmp_path)

    # A young history: the defaults expire nothing and commit nothing.
    version = table.version
    assert table.expire_snapshots() == []
    assert table.version == version
    # By explicit id, then by age.
    assert table.expire_snapshots(snapshot_ids=[ids[1], 12345]) == [ids[1]]
    if version < 3:
        theirs.maintenance.expire_snapshots().by_id(ids[1]).commit()
        assert view(static(table)) == view(theirs.metadata)
    removed = table.expire_snapshots(older_than_ms=stamps[3], retain_last=1)
    assert removed == sorted([ids[0], ids[2]])
    assert view(static(table))["snapshots"] == sorted(ids[3:])
    if version < 3:
        theirs.maintenance.expire_snapshots().older_than(
            datetime.datetime.fromtimestamp(stamps[3] / 1000, tz=datetime.timezone.utc)).commit()
        assert view(static(table)) == view(theirs.metadata)
    assert table.version == version + 2
    # Expiry touches metadata only.
    assert data_files(tmp_path / "t") == files


def test_expiry_by_retain_count_and_ref_age(tmp_path):
    table = table_with_history(tmp_path / "t", appends=4)
    ids = snapshot_ids(table)
    future = int(time.time() * 1000) + 10**6
    assert table.expire_snapshots(older_than_ms=future, retain_last=2) == sorted(ids[:2])
    assert sorted(s.snapshot_id for s in static(table).snapshots) == sorted(ids[2:])

    # A tag past its own age limit (made by pyiceberg) goes, with its
    # snapshot; with nothing else to remove the call still commits.
    table2 = table_with_history(tmp_path / "t2", appends=3)
    ids2 = snapshot_ids(table2)
    theirs, copy = pyiceberg_copy(table2, tmp_path)
    theirs.manage_snapshots().create_tag(ids2[0], "aged", max_ref_age_ms=1).create_tag(
        ids2[2], "fresh", max_ref_age_ms=1).commit()
    time.sleep(0.01)
    ours = reopen(copy)
    assert ours.expire_snapshots(older_than_ms=future, retain_last=2) == [ids2[0]]
    assert sorted(static(ours).refs) == ["main"]
    # Only an aged ref left to drop: an empty answer and one new version.
    ours.create_tag("aged", ids2[1])
    ours.update_properties({"history.expire.max-ref-age-ms": "1"})
    time.sleep(0.01)
    version = ours.version
    assert ours.expire_snapshots(older_than_ms=0) == []
    assert ours.version == version + 1
    assert sorted(static(ours).refs) == ["main"]


def test_expiry_refusals_and_log(tmp_path):
    table = table_with_history(tmp_path / "t", appends=3)
    ids = snapshot_ids(table)
    table.create_tag("t", ids[0])
    version = table.version
    cases = [
        (dict(retain_last=0), ValueError, "expected retain_last to be at least 1, got 0"),
        (dict(snapshot_ids=[ids[2]]), ValueError, f"cannot expire current snapshot {ids[2]}"),
        (dict(snapshot_ids=[ids[0]]), ValueError, f"cannot expire snapshot {ids[0]}; retained refs [t] still name it"),
        (dict(retain_last=-1), OverflowError, "retain_last"),
        (dict(snapshot_ids="12"), TypeError, "snapshot_ids"),
        (dict(older_than_ms="x"), TypeError, "older_than_ms"),
    ]
    for kwargs, kind, message in cases:
        with pytest.raises(kind) as info:
            table.expire_snapshots(**kwargs)
        assert message in str(info.value) + str(getattr(info.value, "__notes__", ""))
    table.update_properties({"gc.enabled": "false"})
    with pytest.raises(ValueError, match="Cannot expire snapshots: gc.enabled is false"):
        table.expire_snapshots(snapshot_ids=[ids[1]])
    table.update_properties({"gc.enabled": "False"})
    with pytest.raises(ValueError, match="Invalid value for gc.enabled"):
        table.expire_snapshots()
    assert table.version == version + 2
    table.update_properties(None, ["gc.enabled"])

    logger = logging.getLogger("kestrum.iceberg.table")
    records = []
    handler = logging.Handler(level=1)
    handler.emit = records.append
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    native.refresh_logging()
    try:
        assert table.expire_snapshots(snapshot_ids=[ids[1]]) == [ids[1]]
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        native.refresh_logging()
    messages = [r.getMessage() for r in records]
    assert f"expired 1 iceberg snapshots of {table.location}" in messages


# ---- Schema evolution ---------------------------------------------------------------


NESTED = pa.schema([
    pa.field("id", pa.int64(), nullable=False),
    pa.field("s", pa.struct([pa.field("a", pa.int32(), nullable=False), pa.field("b", pa.string())])),
    pa.field("tags", pa.list_(pa.string())),
    pa.field("attrs", pa.map_(pa.string(), pa.int32())),
])


def nested_rows():
    return pa.table({"id": pa.array([1, 2], pa.int64()), "s": [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}],
                     "tags": [["p"], []], "attrs": [[("k", 1)], []]}, schema=NESTED)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_schema_update_matches_pyiceberg(tmp_path, version):
    table = table_with_history(tmp_path / "t", appends=1, schema=NESTED, data=nested_rows(), version=version)
    before = static(table).last_column_id
    theirs, copy = pyiceberg_copy(table, tmp_path)
    with table.update_schema() as update:
        (update.add_column("", pa.field("n", pa.int64()))
               .add_column("s", pa.field("d", pa.int32()))
               .drop_column("s.b")
               .rename_column("id", "key")
               .update_doc("key", "the key")
               .update_type("s.a", pa.int64())
               .make_nullable("s.a"))
    assert "ops=0, committed=True" in repr(update)
    mine = static(table).schema()
    assert [(f.field_id, f.name, f.required) for f in mine.fields][:1] == [(1, "key", True)]
    assert mine.find_field("key").doc == "the key"
    assert (mine.find_field("s.a").field_type, mine.find_field("s.a").required) == (LongType(), False)
    if version > 2:
        return  # the pinned pyiceberg reads format 3 but does not write it
    with theirs.update_schema() as u:
        u.add_column("n", LongType())
        u.add_column(("s", "d"), IntegerType())
        u.delete_column(("s", "b"))
        u.rename_column("id", "key")
        u.update_column("id", doc="the key")
        u.update_column(("s", "a"), field_type=LongType(), required=False)
    ours_view, their_view = view(static(table)), view(theirs.metadata)
    assert ours_view["schema"] == their_view["schema"]
    assert ours_view["last_column_id"] == their_view["last_column_id"] == before + 2
    # Rows written before read under the new names.
    got = table.scan(table.schema).read_all().to_pylist()
    assert sorted(r["key"] for r in got) == [1, 2]
    assert StaticTable.from_metadata(table.metadata_location).scan().to_arrow().column_names[0] == "key"

    # pyiceberg's evolution of list and map members reads in ours.
    with theirs.update_schema() as u:
        u.add_column("extra", StringType())
        u.rename_column("tags", "labels")
        u.set_identifier_fields("key")
        u.update_column(("attrs", "value"), field_type=LongType())
    ours = reopen(copy)
    arrow = ours.schema.into_arrow_schema()
    assert arrow.names == ["key", "s", "labels", "attrs", "n", "extra"]
    assert arrow.field("attrs").type.item_type == pa.int64()
    ours.update_schema().add_column("", pa.field("more", pa.int32())).commit()
    mine = static(ours)
    assert mine.schema().identifier_field_ids == theirs.metadata.schema().identifier_field_ids
    assert mine.schema().find_field("more").field_id == theirs.metadata.last_column_id + 1


def test_a_struct_whose_members_were_all_dropped_still_scans(tmp_path):
    schema = pa.schema([("id", pa.int32()), ("s", pa.struct([("a", pa.int32()), ("b", pa.string())]))])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema)
    table.append(pa.table({"id": pa.array([1, 2], pa.int32()), "s": [{"a": 1, "b": "x"}, None]}, schema=schema))
    table.update_schema().drop_column("s.b").drop_column("s.a").commit()
    # The empty struct keeps each row's presence; pyiceberg reads the same rows.
    expected = [{"id": 1, "s": {}}, {"id": 2, "s": None}]
    assert table.scan().read_all().to_pylist() == expected
    assert StaticTable.from_metadata(table.metadata_location).scan().to_arrow().to_pylist() == expected


def test_schema_update_lifecycle(tmp_path):
    table = table_with_history(tmp_path / "t", appends=1)
    version = table.version
    empty = table.update_schema()
    assert empty.commit() is None
    assert table.version == version
    closed = "expected an open schema update, got one already committed or discarded"
    with pytest.raises(ValueError, match=closed):
        empty.commit()
    with pytest.raises(ValueError, match=closed):
        empty.drop_column("id")

    with pytest.raises(KeyError):
        with table.update_schema() as update:
            update.add_column("", pa.field("lost", pa.int32()))
            raise KeyError("boom")
    assert repr(update) == "SchemaUpdate(ops=0, committed=True)"
    assert table.version == version

    with table.update_schema() as update:
        update.add_column("", pa.field("once", pa.int32()))
        update.commit()
    assert table.version == version + 1

    chained = table.update_schema().drop_column("once").rename_column("name", "label")
    assert repr(chained) == "SchemaUpdate(ops=2, committed=False)"
    chained.commit()
    assert [f.name for f in static(table).schema().fields] == ["id", "label"]

    for record, message in [
        (lambda u: u.update_type("id", pa.string()), "expected an Iceberg-legal promotion, got int64 to utf8"),
        (lambda u: u.drop_column(""), 'expected a dotted column path, got ""'),
        (lambda u: u.rename_column("id", "label"), 'expected an unused name for "id", got "label"'),
        (lambda u: u.drop_column("label.x"), 'expected a struct column "label" at "label.x", got utf8'),
        (lambda u: u.drop_column("nope"), r'expected a column "nope" at "nope", got \["id", "label"\]'),
    ]:
        update = record(table.update_schema())
        with pytest.raises(ValueError, match=message):
            update.commit()
        assert "committed=True" in repr(update)
    assert table.version == version + 2
    with pytest.raises(TypeError) as info:
        table.update_schema().drop_column(3)
    assert "while processing 'path'" in str(info.value.__notes__)
    with pytest.raises(TypeError):
        hash(table.update_schema())
    with pytest.raises(TypeError):
        type(table.update_schema())()
    assert type(table.update_schema()) is native.SchemaUpdate

    # A whole schema: new columns numbered above last-column-id.
    schema_id = table.evolve_schema(pa.schema([("id", pa.int64()), ("label", pa.string()), ("z", pa.float64())]))
    assert isinstance(schema_id, int)
    meta = static(table)
    assert meta.current_schema_id == schema_id
    assert meta.schema().find_field("z").field_id == meta.last_column_id
    assert table.version == version + 3
    # A retired identifier is never handed out again, and whole schemas are
    # held to the promotion rules too.
    # (A whole schema without identifiers numbers every column afresh, so
    # the first columns' identifiers are retired now.)
    current = str(meta.schema().find_field("id").field_id)
    for fields, message in [
        ([pa.field("id", pa.int64(), metadata={"PARQUET:field_id": current}),
          pa.field("again", pa.int32(), metadata={"PARQUET:field_id": "1"})], "got retired field id 1"),
        ([pa.field("id", pa.int32(), metadata={"PARQUET:field_id": current})],
         f"expected an Iceberg-legal promotion for field id {current}, got long to int"),
        # Nested types are named in the format's own type text.
        ([pa.field("id", pa.struct([pa.field("a", pa.int32(), metadata={"PARQUET:field_id": str(meta.last_column_id + 1)})]),
                   metadata={"PARQUET:field_id": current})],
         re.escape(f"expected an Iceberg-legal promotion for field id {current}, got long to "
                   f"struct<{meta.last_column_id + 1}: a: optional int>")),
        # A column keeps its place: moved into a struct, its parent changes.
        ([pa.field("s", pa.struct([pa.field("id", pa.int64(), metadata={"PARQUET:field_id": current})]),
                   metadata={"PARQUET:field_id": str(meta.last_column_id + 1)})],
         re.escape(f"expected field id {current} to remain under parent None, got Some({meta.last_column_id + 1})")),
    ]:
        with pytest.raises(ValueError, match=message):
            table.evolve_schema(pa.schema(fields))
    assert table.version == version + 3


def test_a_schema_that_two_retained_schemas_equal_is_refused(tmp_path):
    table = table_with_history(tmp_path / "t", appends=1)
    folder = tmp_path / "t" / "metadata"
    doc = json.loads((folder / table.metadata_file_name).read_text())
    doc["schemas"].append(dict(doc["schemas"][0], **{"schema-id": 3}))
    (folder / f"v{table.version + 1}.metadata.json").write_text(json.dumps(doc))
    (folder / "version-hint.text").write_text(str(table.version + 1))
    table = reopen(tmp_path / "t")
    version = table.version
    with pytest.raises(ValueError, match=re.escape("official Iceberg schema update returned ambiguous matching ids [0, 3]")):
        table.evolve_schema(table.schema.into_arrow_schema())
    assert table.version == version


# ---- Properties and the commit loop -----------------------------------------------


def test_properties_match_pyiceberg(tmp_path):
    table = table_with_history(tmp_path / "t", appends=1)
    theirs, copy = pyiceberg_copy(table, tmp_path)
    table.update_properties({"a": "1", "b": "2"}, ["b", "never"])
    theirs.transaction().set_properties({"a": "1", "b": "2"}).commit_transaction()
    theirs.transaction().remove_properties("b").commit_transaction()
    assert view(static(table))["properties"] == view(theirs.metadata)["properties"]
    assert reopen(copy).properties["a"] == "1"
    with pytest.raises(TypeError, match="removes must be an iterable of strings, not one string"):
        table.update_properties(None, "a")
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        table.update_properties([("a", "1", "x")])
    with pytest.raises(TypeError):
        table.update_properties({"a": 1})


def test_two_handles_commit_one_after_another(tmp_path):
    first = table_with_history(tmp_path / "t", appends=2)
    s1, s2 = snapshot_ids(first)
    second = reopen(tmp_path / "t")
    first.create_tag("t", s1)
    logger = logging.getLogger("kestrum.iceberg.table")
    records = []
    handler = logging.Handler(level=1)
    handler.emit = records.append
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    native.refresh_logging()
    try:
        second.create_branch("b", s2)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        native.refresh_logging()
    messages = [r.getMessage() for r in records]
    assert any(m.startswith(f"iceberg commit of {first.location} found version {first.version} already published; "
                            "retry 1, waiting ") for m in messages), messages
    assert f"committed iceberg metadata version {first.version + 1} of {first.location}, snapshot {s2}" in messages
    assert second.version == first.version + 1
    assert sorted(static(second).refs) == ["b", "main", "t"]
    # The edit fails only against the newer metadata: the handle keeps its
    # state from before the call.
    stale = reopen(tmp_path / "t")
    second.create_tag("late", s1)
    version = stale.version
    with pytest.raises(ValueError, match='expected no ref named "late"'):
        stale.create_branch("late", s2)
    assert stale.version == version

    # Retries spent: the handle is back where the call began, not on the
    # version it adopted meanwhile.
    stale.set_options(native.IcebergOptions(commit_retries=0))
    second.create_tag("later", s2)
    with pytest.raises(ValueError, match="got beaten 1 times"):
        stale.create_tag("never", s1)
    assert stale.version == version
    assert "never" not in static(second).refs


def test_schema_updates_replay_against_the_newest_version(tmp_path):
    first = table_with_history(tmp_path / "t", appends=1)
    second = reopen(tmp_path / "t")
    pending = second.update_schema().rename_column("name", "label")
    added = second.update_schema().add_column("", pa.field("extra", pa.int32()))
    first.update_schema().add_column("", pa.field("other", pa.int32())).commit()
    # Replayed on the version the first handle published: both columns
    # keep the identifiers they were given, in commit order.
    added.commit()
    schema = static(second).schema()
    assert [(f.name, f.field_id) for f in schema.fields] == [("id", 1), ("name", 2), ("other", 3), ("extra", 4)]
    first.update_schema().drop_column("name").commit()
    version = second.version
    with pytest.raises(ValueError, match=r'expected a column "name" at "name", got \["id", "other", "extra"\]'):
        pending.commit()
    assert second.version == version


def _append_rows(folder, start, queue):
    try:
        table = native.Table.open(native.LocalFolder(folder))
        options = native.IcebergOptions(commit_retries=50, commit_min_backoff_ms=1, commit_max_backoff_ms=20)
        for i in range(start, start + 5):
            table.append(pa.table({"id": pa.array([i], pa.int64()), "name": [str(i)]}), options=options)
        queue.put(True)
    except Exception as error:  # reported to the parent
        queue.put(repr(error))


def test_expiry_racing_appends_loses_no_row(tmp_path):
    import multiprocessing
    folder = str(tmp_path / "t")
    table = table_with_history(tmp_path / "t", appends=1)
    table.set_options(native.IcebergOptions(commit_retries=50, commit_min_backoff_ms=1, commit_max_backoff_ms=20))
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    workers = [ctx.Process(target=_append_rows, args=(folder, 100 * (w + 1), queue)) for w in range(2)]
    for w in workers:
        w.start()
    while any(w.is_alive() for w in workers):
        table.expire_snapshots(older_than_ms=int(time.time() * 1000) + 10**6, retain_last=1)
        table.update_properties({"touched": str(table.version)})
        time.sleep(0.02)
    for w in workers:
        w.join(60)
    assert [queue.get(timeout=10) for _ in workers] == [True, True]
    final = reopen(folder)
    expected = [1, 2, 3] + [100 * (w + 1) + i for w in range(2) for i in range(5)]
    assert sorted(final.scan().read_all()["id"].to_pylist()) == sorted(expected)
    final.expire_snapshots(older_than_ms=int(time.time() * 1000) + 10**6, retain_last=1)
    assert len(final.snapshots) == 1
    assert sorted(StaticTable.from_metadata(final.metadata_location).scan().to_arrow()["id"].to_pylist()) == sorted(
        expected)


MEMBERS = pa.schema([
    pa.field("id", pa.int64(), nullable=False),
    pa.field("points", pa.list_(pa.struct([pa.field("x", pa.int32()), pa.field("y", pa.int32())]))),
    pa.field("attrs", pa.map_(pa.string(), pa.int32())),
])


def with_member_changes(schema):
    """The schema with a column "z" added to the points' elements and the
    attrs' values promoted to int64, every other column keeping its id."""
    points, attrs = schema.field("points"), schema.field("attrs")
    element = points.type.value_field
    grown = element.with_type(pa.struct(list(element.type) + [pa.field("z", pa.int32())]))
    value = attrs.type.item_field
    promoted = pa.map_(attrs.type.key_field, value.with_type(pa.int64()))
    return (schema.set(1, points.with_type(pa.list_(grown)))
                  .set(2, attrs.with_type(promoted)))


def test_list_and_map_members_change_through_a_whole_schema(tmp_path):
    # Column paths reach struct columns only; list elements and map keys
    # and values change through a whole new schema that keeps the ids.
    rows = pa.table({"id": pa.array([1], pa.int64()), "points": [[{"x": 1, "y": 2}]], "attrs": [[("k", 1)]]},
                    schema=MEMBERS)
    table = table_with_history(tmp_path / "t", appends=1, schema=MEMBERS, data=rows)
    theirs, _ = pyiceberg_copy(table, tmp_path)
    update = table.update_schema().add_column("points.element", pa.field("z", pa.int32()))
    with pytest.raises(ValueError, match=r'expected a struct column "points" at "points.element", got serie\('):
        update.commit()
    with pytest.raises(ValueError, match=r'expected a struct column "attrs" at "attrs.value", got map'):
        table.update_schema().update_type("attrs.value", pa.int64()).commit()

    table.evolve_schema(with_member_changes(table.schema.into_arrow_schema()))
    with theirs.update_schema() as u:
        u.add_column(("points", "element", "z"), IntegerType())
        u.update_column(("attrs", "value"), field_type=LongType())
    ours_view, their_view = view(static(table)), view(theirs.metadata)
    assert ours_view["schema"] == their_view["schema"]
    assert ours_view["last_column_id"] == their_view["last_column_id"]
    # Rows written before read under the new schema, in ours and in pyiceberg.
    want = [{"id": 1, "points": [{"x": 1, "y": 2, "z": None}], "attrs": [("k", 1)]}]
    assert table.scan(table.schema).read_all().to_pylist() == want
    assert StaticTable.from_metadata(table.metadata_location).scan().to_arrow().to_pylist() == want
