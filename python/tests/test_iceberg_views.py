"""Plans, listings, inspection tables and compaction of kestrum.Table, with the
DataFile, ScanPlan and Compaction views, cross-checked with pyiceberg."""
import copy
import datetime
import pickle
import subprocess
import sys

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import kestrum._native as native
from kestrum._native import Compaction, DataFile, ScanPlan  # noqa: F401  (eval of repr)

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.table import StaticTable  # noqa: E402


def rows(reader_or_table):
    table = reader_or_table.read_all() if hasattr(reader_or_table, "read_all") else reader_or_table
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


def plain(column):
    """A column's values, timestamps as their epoch counts."""
    if pa.types.is_timestamp(column.type):
        column = column.cast(pa.int64())
    return column.to_pylist()


def sample():
    return pa.table({
        "id": pa.array(range(12), pa.int64()),
        "region": pa.array(["eu", "us", "apac", None] * 3, pa.string()),
        "day": pa.array([datetime.date(2024, 1, 1 + i % 3) for i in range(12)], pa.date32()),
        "amount": pa.array([float(i) / 2 for i in range(12)], pa.float64()),
    })


def table_with_appends(path, spec, slices=((0, 6), (6, 6)), version=2):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(path)), data.schema, spec, format_version=version)
    for start, length in slices:
        table.append(data.slice(start, length))
    return table, data


# ---- Views ------------------------------------------------------------------------


def a_data_file(**changes):
    state = {
        "content": 0, "file_path": "file:///t/data/a.parquet", "mime_type": "application/vnd.apache.parquet",
        "partition": (), "record_count": 3, "file_size_in_bytes": 100,
        "column_sizes": [(1, 10), (2, 20)], "value_counts": [(1, 3)], "null_value_counts": [],
        "nan_value_counts": [], "lower_bounds": [(1, b"\x01")], "upper_bounds": [(1, b"\x09")],
        "key_metadata": None, "split_offsets": [4], "equality_ids": None, "sort_order_id": None,
        "first_row_id": None, "referenced_data_file": None, "content_offset": None, "content_size_in_bytes": None,
    }
    state.update(changes)
    return DataFile._from_pickle(state)


def test_views_copy_pickle_repr_and_order():
    views = [
        [ScanPlan._from_pickle(5, 1, 2, 3, 4), ScanPlan._from_pickle(-1, 9, 9, 9, 9), ScanPlan._from_pickle(5, 0, 7, 7, 7)],
        [Compaction._from_pickle(2, 1, 300), Compaction._from_pickle(1, 5, 9), Compaction._from_pickle(2, 1, -4)],
        [a_data_file(), a_data_file(content=1), a_data_file(file_path="file:///t/data/0.parquet")],
    ]
    for group in views:
        for view in group:
            for twin in (copy.copy(view), copy.deepcopy(view), view.__deepcopy__(_memo=None),
                         pickle.loads(pickle.dumps(view)), eval(repr(view))):
                assert twin is not view and twin == view and hash(twin) == hash(view)
                assert twin.stable_hash() == view.stable_hash()
            assert view != 1 and not (view == 1)
            with pytest.raises(TypeError):
                view < 1  # noqa: B015
        assert len({v.stable_hash() for v in group}) == 3
    plans, compactions, files = views
    assert sorted(plans) == [plans[1], plans[2], plans[0]]
    assert sorted(compactions) == [compactions[1], compactions[2], compactions[0]]
    assert sorted(files)[0].content == 0 and sorted(files)[0].path.endswith("0.parquet")
    assert repr(plans[0]) == "ScanPlan._from_pickle(5, 1, 2, 3, 4)"
    assert repr(compactions[2]) == "Compaction._from_pickle(2, 1, -4)"
    assert (files[0] == compactions[0]) is False
    for cls in (ScanPlan, Compaction, DataFile):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        copy.copy(plans[0]).__deepcopy__()


def test_stable_hashes_agree_across_processes():
    views = [ScanPlan._from_pickle(5, 1, 2, 3, 4), Compaction._from_pickle(2, 1, 300), a_data_file()]
    script = ("import kestrum._native as n\nfrom kestrum._native import *\n"
              f"print([v.stable_hash() for v in [{', '.join(repr(v) for v in views)}]])")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert eval(out) == [v.stable_hash() for v in views]


def test_scan_plan_and_compaction_pickle_arguments_are_checked():
    assert ScanPlan._from_pickle(-3, 0, 0, 0, 0).record_count == -3
    with pytest.raises(OverflowError):
        ScanPlan._from_pickle(0, -1, 0, 0, 0)
    with pytest.raises(TypeError, match="files_planned"):
        ScanPlan._from_pickle(0, "1", 0, 0, 0)
    with pytest.raises(OverflowError):
        Compaction._from_pickle(0, 0, 2**63)


def test_data_file_state_rules():
    with pytest.raises(ValueError, match="^native pickle state is missing partition$"):
        DataFile._from_pickle({})
    with pytest.raises(ValueError, match="^native pickle state is missing content$"):
        DataFile._from_pickle({"partition": ()})
    with pytest.raises(TypeError):
        DataFile._from_pickle([])
    assert a_data_file(content=7).content == 7
    # Statistics in another order: equal, same hash, dictionaries in held order.
    a = a_data_file(column_sizes=[(2, 20), (1, 10)])
    b = a_data_file()
    assert a == b and a.stable_hash() == b.stable_hash()
    assert list(a.column_sizes) == [2, 1] and list(b.column_sizes) == [1, 2]
    twice = a_data_file(value_counts=[(1, 5), (1, 9)])
    assert twice.value_counts == {1: 9}
    assert pickle.loads(pickle.dumps(twice)).__reduce__()[1][0]["value_counts"] == [(1, 5), (1, 9)]
    none_ids, empty_ids = a_data_file(), a_data_file(equality_ids=[])
    assert none_ids.equality_ids is None and empty_ids.equality_ids == [] and none_ids != empty_ids
    assert a_data_file(split_offsets=[]).split_offsets == []
    for bad in (None, "12"):
        with pytest.raises(TypeError):
            a_data_file(split_offsets=bad)
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        a_data_file(value_counts=[(1, 2, 3)])
    parquet = a_data_file()
    assert isinstance(parquet.mime_type, native.MimeType)
    assert parquet.__reduce__()[1][0]["mime_type"] == "application/vnd.apache.parquet"
    assert str(parquet.mime_type) == "application/vnd.apache.parquet"
    avro = a_data_file(mime_type="avro")
    assert (avro < parquet) == (str(avro.mime_type) < str(parquet.mime_type))
    assert parquet.lower_bounds == {1: b"\x01"} and parquet.split_offsets == [4]
    assert a_data_file(key_metadata=[1, 2]).key_metadata == b"\x01\x02"
    assert a_data_file() < a_data_file(referenced_data_file="file:///t/data/b.parquet")
    assert a_data_file() < a_data_file(sort_order_id=0)


# ---- Listings and inspection ---------------------------------------------------------------


def test_a_new_table_lists_and_plans_nothing(tmp_path):
    table = native.Table.create(native.LocalFolder(str(tmp_path)), sample().schema, ["region"])
    assert repr(table.plan()) == "ScanPlan._from_pickle(0, 0, 0, 0, 0)"
    assert table.plan_matching("id > 1") == {"tasks": 0, "files_skipped": 0, "manifests_read": 0,
                                             "manifests_skipped": 0, "record_count": 0}
    assert table.data_files() == [] and table.manifests() == []
    for reader, names in [(table.inspect_history(), ["made_current_at", "snapshot_id", "parent_id",
                                                      "is_current_ancestor"]),
                          (table.inspect_snapshots(), ["committed_at", "snapshot_id", "parent_id", "operation",
                                                       "manifest_list", "summary"]),
                          (table.inspect_files(), ["file_path", "file_format", "spec_id", "partition",
                                                   "record_count", "file_size_in_bytes"])]:
        got = reader.read_all()
        assert got.num_rows == 0 and got.column_names == names
    done = table.compact()
    assert done == Compaction._from_pickle(0, 0, 0) and table.version == 1


@pytest.mark.parametrize("spec", [None, ["region"], ["region", "day"], [("id", "bucket[3]")]], ids=repr)
def test_listings_equal_pyiceberg(tmp_path, spec):
    table, data = table_with_appends(tmp_path, spec)
    static = StaticTable.from_metadata(table.metadata_location)
    theirs = {f.file.file_path: f.file for f in static.scan().plan_files()}
    listed = table.data_files()
    assert sorted(f.path for f, _ in listed) == sorted(theirs)
    for f, partition_spec in listed:
        other = theirs[f.path]
        assert f.record_count == other.record_count and f.file_size_in_bytes == other.file_size_in_bytes
        # Their partition record keeps a day as its count since the epoch.
        assert f.partition == tuple(datetime.date(1970, 1, 1) + datetime.timedelta(days=v)
                                    if isinstance(mine, datetime.date) else v
                                    for mine, v in zip(f.partition, other.partition))
        assert f.lower_bounds == other.lower_bounds and f.null_value_counts == other.null_value_counts
        assert partition_spec == table.spec
        # Partition values keep their exact kind through pickling and repr.
        for twin in (pickle.loads(pickle.dumps(f)), eval(repr(f))):
            assert twin == f and twin.partition == f.partition and hash(twin) == hash(f)
    files = table.inspect_files().read_all()
    assert files["file_path"].to_pylist() == [f.path for f, _ in listed]
    theirs_files = static.inspect.files()
    for column in ["file_path", "record_count", "file_size_in_bytes", "spec_id", "file_format"]:
        assert sorted(files[column].to_pylist()) == sorted(theirs_files[column].to_pylist())
    if spec == ["region", "day"]:
        partitions = set(files["partition"].to_pylist())
        assert "region=eu/day=2024-01-01" in partitions and "region=null/day=2024-01-03" in partitions
    if spec is None:
        assert set(files["partition"].to_pylist()) == {""}
    assert [m.path for m in table.manifests()] == [m.manifest_path for m in static.current_snapshot().manifests(static.io)]

    history = table.inspect_history().read_all()
    their_history = static.inspect.history()
    for column in ["made_current_at", "snapshot_id", "parent_id", "is_current_ancestor"]:
        assert plain(history[column]) == plain(their_history[column])
    assert history["is_current_ancestor"].to_pylist() == [True, True]
    assert history["parent_id"].to_pylist() == [None, history["snapshot_id"][0].as_py()]
    snapshots = table.inspect_snapshots().read_all()
    their_snapshots = static.inspect.snapshots()
    for column in ["committed_at", "snapshot_id", "parent_id", "operation", "manifest_list"]:
        assert plain(snapshots[column]) == plain(their_snapshots[column])
    ours = [dict(s) for s in snapshots["summary"].to_pylist()]
    assert ours == [{k: v for k, v in dict(s).items() if k != "operation"} for s in their_snapshots["summary"].to_pylist()]
    assert snapshots.schema.field("summary").type == pa.map_(pa.field("keys", pa.string(), False),
                                                             pa.field("values", pa.string(), True))


def test_manifests_at_refuses_an_unknown_snapshot(tmp_path):
    table, _ = table_with_appends(tmp_path, None)
    ids = [s.snapshot_id for s in table.snapshots]
    with pytest.raises(ValueError, match=rf"^expected a retained snapshot id, got 5; the table retains \[{ids[0]}, {ids[1]}\]$"):
        table.manifests_at(5)


# ---- Plans ------------------------------------------------------------------------


@pytest.mark.parametrize("spec, pairs, theirs", [
    (["region"], {"region": "eu"}, "region == 'eu'"),
    (["region"], {"region": "nowhere"}, "region == 'nowhere'"),
    (["region"], {"region": "null"}, "region is null"),
    (["region", "day"], {"day": "2024-01-02"}, "day == '2024-01-02'"),
    (None, {"id": "3"}, "id == 3"),
    (None, {"id": "300"}, "id == 300"),
], ids=repr)
def test_plans_count_the_files_pyiceberg_plans(tmp_path, spec, pairs, theirs):
    table, data = table_with_appends(tmp_path, spec)
    static = StaticTable.from_metadata(table.metadata_location)
    planned = table.plan(pairs)
    their_files = list(static.scan(row_filter=theirs).plan_files())
    assert planned.files_planned == len(their_files)
    assert planned.record_count == sum(f.file.record_count for f in their_files)
    live = len(table.data_files())
    assert planned.files_planned + planned.files_skipped == live or planned.manifests_skipped > 0
    assert planned.manifests_read + planned.manifests_skipped == len(table.manifests())
    assert table.plan_at(table.current_snapshot_id, pairs) == planned
    predicate = " and ".join(f"{k} is null" if v == "null" else
                             (f"{k} = '{v}'" if k != "id" else f"{k} = {v}") for k, v in pairs.items())
    matching = table.plan_matching(predicate)
    assert list(matching) == ["tasks", "files_skipped", "manifests_read", "manifests_skipped", "record_count"]
    assert matching["tasks"] == planned.files_planned and matching["record_count"] == planned.record_count
    assert rows(table.scan_where(pairs)) == rows(static.scan(row_filter=theirs).to_arrow())


def test_plan_forms_and_refusals(tmp_path):
    table, data = table_with_appends(tmp_path, ["region"])
    assert table.plan() == table.plan(None) == table.plan({}) == table.plan([])
    whole = table.plan()
    assert whole.record_count == 12 and whole.files_skipped == 0 and whole.manifests_skipped == 0
    first = table.snapshots[0].snapshot_id
    assert table.plan_at(first).record_count == 6
    with pytest.raises(ValueError, match="expected a retained snapshot id, got 7; the table retains"):
        table.plan_at(7)
    with pytest.raises(TypeError, match="snapshot_id"):
        table.plan_at("7")
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 1"):
        table.plan([("region",)])
    # A filter on a column the table lacks is refused by binding, as any filter is.
    with pytest.raises(ValueError, match="expected a column the schema declares, got nope; it has "):
        table.plan({"nope": "1"})
    with pytest.raises(ValueError, match="expected a column the schema declares, got nope; it has "):
        table.scan_where({"nope": "1"})


def test_predicate_scans_leave_files_closed_on_their_statistics(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    for start in range(0, 12, 3):
        table.append(data.slice(start, 3))
    static = StaticTable.from_metadata(table.metadata_location)
    for predicate, theirs in [("id >= 9", "id >= 9"), ("id < 2 or id > 10", "id < 2 or id > 10"),
                              ("amount between 1.0 and 2.0", "amount >= 1.0 and amount <= 2.0"),
                              ("region is null and id < 5", "region is null and id < 5")]:
        matching = table.plan_matching(predicate)
        their_files = list(static.scan(row_filter=theirs).plan_files())
        assert matching["tasks"] == len(their_files), predicate
        assert matching["tasks"] + matching["files_skipped"] == 4
        assert rows(table.scan_matching(predicate)) == rows(static.scan(row_filter=theirs).to_arrow())
    assert table.plan_matching("id >= 9")["files_skipped"] == 3


# ---- Compaction ---------------------------------------------------------------------


def test_compaction_rewrites_partitions_with_small_files(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    table.append(data.slice(0, 6))
    table.append(data.slice(6, 6))
    table.append(pa.table({"id": pa.array([50], pa.int64()), "region": ["solo"],
                           "day": pa.array([datetime.date(2024, 2, 1)], pa.date32()), "amount": [1.0]}))
    before = {f.path: f for f, _ in table.data_files()}
    version = table.version
    done = table.compact()
    # Four partitions of two files each are rewritten; the single "solo" file stays.
    assert (done.files_before, done.files_after) == (8, 4)
    assert done.bytes_rewritten == sum(f.file_size_in_bytes for f in before.values() if f.partition != ("solo",))
    assert table.version == version + 1 and table.current_snapshot.operation == "replace"
    after = {f.path for f, _ in table.data_files()}
    assert [p for p in before if before[p].partition == ("solo",)][0] in after and len(after) == 5
    expected = rows(pa.concat_tables([data, table.scan_where({"region": "solo"}).read_all()]))
    assert rows(table.scan()) == expected
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == expected
    assert static.current_snapshot().summary.operation.value == "replace"
    assert table.compact() == Compaction._from_pickle(0, 0, 0) and table.version == version + 1


def test_compaction_keeps_partitions_whose_files_reach_the_target(tmp_path):
    table, data = table_with_appends(tmp_path, ["region"])
    table.set_options(native.IcebergOptions(target_file_size=1))
    assert table.compact() == Compaction._from_pickle(0, 0, 0)
    v3 = native.Table.create(native.LocalFolder(str(tmp_path / "v3")), data.schema, format_version=3)
    with pytest.raises(ValueError, match="^Iceberg error: compaction is not supported for Iceberg format v3"):
        v3.compact()


# ---- Writes -----------------------------------------------------------------------


def test_partition_spec_objects_are_taken_as_partition_by(tmp_path):
    data = sample()
    schema = native.assign_field_ids(data.schema)
    spec = native.PartitionSpec.identity(schema, ["region", "day"])
    table = native.Table.create(native.LocalFolder(str(tmp_path)), schema, spec)
    assert table.spec == spec
    table.append(data)
    static = StaticTable.from_metadata(table.metadata_location)
    assert [f.name for f in static.spec().fields] == ["region", "day"]
    assert rows(static.scan().to_arrow()) == rows(data)


def test_writes_cut_files_at_the_target_size(tmp_path):
    data = pa.table({"id": pa.array(range(1000), pa.int64()), "name": [f"row {i}" for i in range(1000)]})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data, options=native.IcebergOptions(target_file_size=4000))
    counts = [f.record_count for f, _ in table.data_files()]
    assert len(counts) > 1 and sum(counts) == 1000
    assert len(set(counts[:-1])) == 1 and counts[-1] <= counts[0]
    assert rows(table.scan()) == rows(data)
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(data)
    assert len(list(static.scan().plan_files())) == len(counts)
    # Each file's bounds let a point lookup open one file.
    assert table.plan({"id": "500"}).files_planned == 1


def test_avro_data_files_round_trip_with_statistics(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    avro = native.IcebergOptions(data_mime_type="application/avro")
    table.append(data.slice(0, 6), options=avro)
    table.append(data.slice(6))
    formats = sorted(str(f.mime_type) for f, _ in table.data_files())
    assert formats.count("application/avro") == 4 and len(formats) == 8
    assert all(f.path.endswith(".avro") == (str(f.mime_type) == "application/avro") for f, _ in table.data_files())
    assert rows(table.scan()) == rows(data)
    assert set(table.inspect_files().read_all()["file_format"].to_pylist()) == {"AVRO", "PARQUET"}
    # Bounds measured from the rows leave files closed as pyiceberg's plan does.
    static = StaticTable.from_metadata(table.metadata_location)
    point = table.plan({"id": "2"})
    assert point.files_planned == len(list(static.scan(row_filter="id == 2").plan_files())) < 8
    assert rows(table.scan_matching("id >= 10")) == rows(data.filter(pc.greater_equal(data["id"], 10)))
    theirs = {f.file.file_path: f.file for f in static.scan().plan_files()}
    for f, _ in table.data_files():
        assert theirs[f.path].file_format.value == ("AVRO" if f.path.endswith(".avro") else "PARQUET")
        assert theirs[f.path].record_count == f.record_count
    # The Avro files open in fastavro with the table's field ids.
    fastavro = pytest.importorskip("fastavro")
    avro_file = [f for f, _ in table.data_files() if f.path.endswith(".avro")][0]
    with open(avro_file.path.removeprefix("file://"), "rb") as stream:
        reader = fastavro.reader(stream)
        assert [f["field-id"] for f in reader.writer_schema["fields"]] == [1, 2, 3, 4]
        assert len(list(reader)) == avro_file.record_count
    # Compaction reads both formats and writes the table's own.
    done = table.compact()
    assert done.files_before == 8 and done.files_after == 4
    assert rows(table.scan()) == rows(data)
    with pytest.raises(ValueError):
        table.append(data, options=native.IcebergOptions(data_mime_type="orc"))


def test_merge_leaves_files_whose_key_bounds_hold_no_incoming_key(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    for start in range(0, 12, 3):
        table.append(data.slice(start, 3))
    before = [f.path for f, _ in table.data_files()]
    incoming = pa.table({"id": pa.array([4, 5], pa.int64()), "region": ["x", "y"],
                         "day": pa.array([datetime.date(2030, 1, 1)] * 2, pa.date32()), "amount": [40.0, 50.0]})
    table.merge(incoming, "id")
    after = [f.path for f, _ in table.data_files()]
    # Only the file holding ids 3 to 5 is rewritten.
    assert len(set(before) - set(after)) == 1 and len(after) == 4
    expected = [r for r in data.to_pylist() if r["id"] not in (4, 5)] + incoming.to_pylist()
    assert rows(table.scan()) == rows(pa.Table.from_pylist(expected, schema=data.schema))
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(table.scan())
    # An incoming null key may match stored nulls; files without nulls in the
    # key still stay closed.
    nulls = pa.table({"id": pa.array([None], pa.int64()), "region": ["z"],
                      "day": pa.array([datetime.date(2030, 1, 1)], pa.date32()), "amount": [0.0]})
    kept = [f.path for f, _ in table.data_files()]
    table.merge(nulls, "id")
    assert set(kept) <= {f.path for f, _ in table.data_files()}
    assert table.scan().read_all().num_rows == 13


def test_merge_does_not_open_files_its_keys_rule_out(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data.slice(0, 6))
    table.append(data.slice(6, 6))
    first = [f for f, _ in table.data_files() if f.lower_bounds[1] == (0).to_bytes(8, "little")][0]
    # A file the merge would fail to read if it opened it.
    with open(first.path.removeprefix("file://"), "wb") as broken:
        broken.write(b"not parquet")
    table.merge(data.slice(8, 2), "id")
    assert table.current_snapshot.operation == "overwrite"
    with pytest.raises(ValueError):
        table.merge(data.slice(0, 1), "id")


def test_an_append_racing_a_compaction_loses_and_doubles_no_row(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    table.append(data.slice(0, 6))
    table.append(data.slice(6, 6))
    stale = native.Table.open(native.LocalFolder(str(tmp_path)))
    extra = pa.table({"id": pa.array([77], pa.int64()), "region": ["eu"],
                      "day": pa.array([datetime.date(2024, 5, 5)], pa.date32()), "amount": [7.0]})
    table.append(extra)
    # The compaction planned its files against an older snapshot: it loses
    # the race instead of dropping the append.
    stale.set_options(native.IcebergOptions(commit_retries=1, commit_min_backoff_ms=1, commit_max_backoff_ms=2))
    with pytest.raises(ValueError):
        stale.compact()
    expected = rows(pa.concat_tables([data, extra]))
    reopened = native.Table.open(native.LocalFolder(str(tmp_path)))
    assert rows(reopened.scan()) == expected
    assert reopened.compact().files_before == 9
    assert rows(reopened.scan()) == expected
    assert rows(StaticTable.from_metadata(reopened.metadata_location).scan().to_arrow()) == expected


def test_manifest_summaries_rule_out_whole_manifests(tmp_path):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    for region in ["eu", "us", "apac"]:
        table.append(data.filter(pc.equal(data["region"], region)))
    planned = table.plan({"region": "us"})
    assert (planned.files_planned, planned.files_skipped, planned.manifests_read, planned.manifests_skipped) == (1, 0, 1, 2)
    assert planned.record_count == 3
    assert table.plan_matching("region > 'eu'") == {"tasks": 1, "files_skipped": 0, "manifests_read": 1,
                                                    "manifests_skipped": 2, "record_count": 3}
    static = StaticTable.from_metadata(table.metadata_location)
    assert len(list(static.scan(row_filter="region == 'us'").plan_files())) == 1
    assert rows(table.scan_matching("region > 'eu'")) == rows(static.scan(row_filter="region > 'eu'").to_arrow())


def test_listings_and_plans_of_a_table_pyiceberg_writes(tmp_path):
    from pyiceberg.catalog.sql import SqlCatalog
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    data = sample()
    theirs = catalog.create_table("ns.t", schema=data.schema)
    for start in range(0, 12, 4):
        theirs.append(data.slice(start, 4))
    theirs.delete("id = 1")
    theirs = catalog.load_table("ns.t")
    ours = native.Table.open(native.LocalFolder(theirs.location().removeprefix("file://")))
    their_files = {t.file.file_path: t.file for t in theirs.scan().plan_files()}
    listed = ours.data_files()
    assert sorted(f.path for f, _ in listed) == sorted(their_files)
    for f, _ in listed:
        other = their_files[f.path]
        assert f.record_count == other.record_count and f.file_size_in_bytes == other.file_size_in_bytes
        for name in ["column_sizes", "value_counts", "null_value_counts", "nan_value_counts",
                     "lower_bounds", "upper_bounds"]:
            assert getattr(f, name) == dict(getattr(other, name) or {}), name
        assert f.split_offsets == list(other.split_offsets or [])
        assert pickle.loads(pickle.dumps(f)) == f
    for predicate in ["id >= 8", "amount < 1.0", "region = 'us' and id > 4"]:
        their = list(theirs.scan(row_filter=predicate.replace(" = ", " == ")).plan_files())
        if predicate.startswith("amount"):
            # Their files record no NaN counts, so a float range rules no file out here.
            assert ours.plan_matching(predicate)["tasks"] == 3
        else:
            assert ours.plan_matching(predicate)["tasks"] == len(their), predicate
        assert rows(ours.scan_matching(predicate)) == rows(theirs.scan(row_filter=predicate.replace(" = ", " == ")).to_arrow())
    history = ours.inspect_history().read_all()
    assert plain(history["snapshot_id"]) == plain(theirs.inspect.history()["snapshot_id"])
    assert plain(ours.inspect_snapshots().read_all()["operation"]) == plain(theirs.inspect.snapshots()["operation"])
