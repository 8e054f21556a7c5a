import copy
import json
import pickle
import subprocess
import sys

import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import PartitionField, PartitionSpec, Snapshot

V2_DOC = {
    "snapshot-id": 7,
    "parent-snapshot-id": 3,
    "sequence-number": 2,
    "timestamp-ms": 1700000000000,
    "manifest-list": "file:///t/metadata/snap-7.avro",
    "summary": {"operation": "overwrite", "added-data-files": "2"},
    "schema-id": 0,
}
V1_DOC = {
    "snapshot-id": 1,
    "timestamp-ms": 5,
    "manifests": ["file:///t/m0.avro", "file:///t/m1.avro"],
    "summary": {},
}
V3_DOC = dict(V2_DOC, **{"first-row-id": 10, "added-rows": 4})
SPEC_DOC = {"spec-id": 1, "fields": [
    {"name": "region", "transform": "identity", "source-id": 2, "field-id": 1000},
    {"name": "id_bucket", "transform": "bucket[16]", "source-id": 1, "field-id": 1001},
]}


def values():
    return [
        Snapshot.from_json(V2_DOC),
        Snapshot.from_json(V1_DOC),
        Snapshot.from_json(V3_DOC),
        PartitionSpec.from_json(SPEC_DOC),
        PartitionSpec.unpartitioned(),
        PartitionField.from_json(SPEC_DOC["fields"][1]),
    ]


@pytest.mark.parametrize("value", values(), ids=repr)
def test_value_protocol(value):
    cls = type(value)
    for other in (copy.copy(value), copy.deepcopy(value), value.__deepcopy__({}), value.__deepcopy__(_memo=None),
                  pickle.loads(pickle.dumps(value)), eval(repr(value), {cls.__name__: cls})):
        assert other is not value
        assert type(other) is cls
        assert other == value and not (other != value)
        assert hash(other) == hash(value) and other.stable_hash() == value.stable_hash()
    assert 0 <= value.stable_hash() < 2**64
    signed = value.stable_hash() - 2**64 if value.stable_hash() >= 2**63 else value.stable_hash()
    assert hash(value) == (-2 if signed == -1 else signed)
    assert (value == 1) is False and (value != 1) is True
    with pytest.raises(TypeError):
        value < 1
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        value.__deepcopy__()
    with pytest.raises(AttributeError):
        value.some_attribute = 1


def test_stable_hashes_agree_across_processes():
    script = ("import kestrum._native as n, json, sys; d = json.loads(sys.argv[1]); "
              "print(n.Snapshot.from_json(d[0]).stable_hash(), n.PartitionSpec.from_json(d[1]).stable_hash())")
    out = subprocess.run([sys.executable, "-c", script, json.dumps([V2_DOC, SPEC_DOC])], check=True,
                         capture_output=True, text=True).stdout.split()
    assert [int(x) for x in out] == [Snapshot.from_json(V2_DOC).stable_hash(),
                                     PartitionSpec.from_json(SPEC_DOC).stable_hash()]


def test_snapshot_properties_and_versions():
    s = Snapshot.from_json(V2_DOC)
    assert (s.snapshot_id, s.parent_snapshot_id, s.sequence_number, s.timestamp_ms) == (7, 3, 2, 1700000000000)
    assert s.operation == "overwrite" and s.schema_id == 0 and s.manifests is None
    assert list(s.summary.items()) == [("operation", "overwrite"), ("added-data-files", "2")]
    assert list(s.into_json(2)) == ["snapshot-id", "parent-snapshot-id", "sequence-number", "timestamp-ms",
                                    "manifest-list", "summary", "schema-id"]
    assert s.into_json(2) == V2_DOC
    with pytest.raises(ValueError, match="expected no sequence-number on an Iceberg v1 snapshot"):
        s.into_json(1)
    for bad in (0, 4):
        with pytest.raises(ValueError, match=f"expected an Iceberg format version of 1, 2, or 3, got {bad}"):
            s.into_json(bad)
    with pytest.raises(TypeError):
        s.into_json("3")

    v1 = Snapshot.from_json(V1_DOC)
    assert v1.manifest_list == "" and v1.manifests == ("file:///t/m0.avro", "file:///t/m1.avro")
    assert v1.sequence_number is None and v1.operation == "append" and "operation" not in v1.summary
    assert v1.into_json(1) == {"snapshot-id": 1, "timestamp-ms": 5, "manifests": list(V1_DOC["manifests"]),
                               "summary": {}}
    with pytest.raises(ValueError, match="expected no manifests array on an Iceberg v3 snapshot"):
        v1.into_json()

    v3 = Snapshot.from_json(V3_DOC)
    assert list(v3.into_json())[-2:] == ["first-row-id", "added-rows"]
    with pytest.raises(ValueError, match="expected no first-row-id on an Iceberg v2 snapshot"):
        v3.into_json(2)


@pytest.mark.parametrize("doc, message", [
    (dict(V3_DOC, **{"added-rows": None}), "expected first-row-id and added-rows together"),
    (dict(V3_DOC, **{"first-row-id": -1}), "^invalid iceberg data at byte 0: expected a non-negative first-row-id, got -1$"),
    (dict(V3_DOC, **{"added-rows": -3}), "^invalid iceberg data at byte 0: expected a non-negative added-rows, got -3$"),
    (dict(V2_DOC, manifests=["x"]), "expected either manifest-list or manifests on snapshot 7, got both"),
    ({"snapshot-id": 7, "timestamp-ms": 1}, "expected a manifest-list string or manifests array on snapshot 7"),
    (dict(V2_DOC, summary={"operation": 1}), "expected a string summary value for operation on snapshot 7$"),
    ([1, 2], 'expected a snapshot "snapshot-id"'),
    ("{}", 'expected a snapshot "snapshot-id"'),
])
def test_snapshot_refusals(doc, message):
    with pytest.raises(ValueError, match=message):
        Snapshot.from_json(doc)


def test_order_and_summary_independence():
    a = Snapshot.from_json(V2_DOC)
    b = Snapshot.from_json(dict(V2_DOC, summary={"added-data-files": "2", "operation": "overwrite"}))
    assert a == b and a.stable_hash() == b.stable_hash()
    assert list(b.summary) == ["added-data-files", "operation"]
    no_parent = Snapshot.from_json({k: v for k, v in V2_DOC.items() if k != "parent-snapshot-id"})
    zero_parent = Snapshot.from_json(dict(V2_DOC, **{"parent-snapshot-id": 0}))
    assert no_parent != zero_parent and no_parent.stable_hash() != zero_parent.stable_hash()
    assert no_parent < zero_parent
    later = Snapshot.from_json(dict(V2_DOC, **{"snapshot-id": 8}))
    assert sorted([later, a]) == [a, later]
    specs = [PartitionSpec.from_json(dict(SPEC_DOC, **{"spec-id": 2})), PartitionSpec.from_json(SPEC_DOC),
             PartitionSpec.unpartitioned()]
    assert [s.spec_id for s in sorted(specs)] == [0, 1, 2]
    assert len({a, b, later}) == 2


def test_partition_spec_and_fields():
    spec = PartitionSpec.from_json(SPEC_DOC)
    assert spec.spec_id == 1 and len(spec) == 2 and not spec.is_unpartitioned()
    assert [(f.name, f.transform, f.source_id, f.field_id) for f in spec.fields] == [
        ("region", "identity", 2, 1000), ("id_bucket", "bucket[16]", 1, 1001)]
    assert spec.into_json() == SPEC_DOC and list(spec.into_json()) == ["spec-id", "fields"]
    assert list(spec.fields[0].into_json()) == ["name", "transform", "source-id", "field-id"]
    assert PartitionSpec.unpartitioned().is_unpartitioned()
    assert PartitionField.from_json({"name": "b", "transform": " bucket ( 16 ) ", "source-id": 1,
                                     "field-id": 1}).transform == "bucket[16]"
    # The bare v1 array form numbers field ids from 1000.
    v1 = PartitionSpec.from_json([{"name": "r", "transform": "identity", "source-id": 2}])
    assert v1.spec_id == 0 and v1.fields[0].field_id == 1000


@pytest.mark.parametrize("doc, message", [
    (dict(SPEC_DOC, fields=[SPEC_DOC["fields"][0], dict(SPEC_DOC["fields"][1], name="region")]),
     'expected unique partition field names in spec 1, got "region" more than once'),
    (dict(SPEC_DOC, fields=[dict(SPEC_DOC["fields"][0], **{"field-id": 5})]),
     "expected a partition field-id of at least 1000, got 5"),
    # The source id is checked before the field id, names are quoted.
    (dict(SPEC_DOC, fields=[dict(SPEC_DOC["fields"][0], **{"field-id": 5, "source-id": 0})]),
     'expected a positive source-id on partition field "region", got 0'),
    (dict(SPEC_DOC, fields=[dict(SPEC_DOC["fields"][0], transform="squash")]), "expected an Iceberg transform"),
    ({"fields": []}, 'expected a 32-bit integer partition spec "spec-id"'),
])
def test_partition_spec_refusals(doc, message):
    with pytest.raises(ValueError, match=message):
        PartitionSpec.from_json(doc)


def test_identity_spec():
    schema = native.assign_field_ids(pa.schema([("id", pa.int64()), ("region", pa.string())]))
    spec = PartitionSpec.identity(schema, ["region", "id"], spec_id=3)
    assert spec.into_json() == {"spec-id": 3, "fields": [
        {"name": "region", "transform": "identity", "source-id": 2, "field-id": 1000},
        {"name": "id", "transform": "identity", "source-id": 1, "field-id": 1001}]}
    with pytest.raises(TypeError, match="columns must be an iterable of strings, not one string"):
        PartitionSpec.identity(schema, "region")
    with pytest.raises(ValueError, match='expected a schema column to partition on, got "nope"'):
        PartitionSpec.identity(schema, ["nope"])
    with pytest.raises(ValueError, match="call assign_field_ids first"):
        PartitionSpec.identity(pa.schema([("a", pa.int32())]), ["a"])
    with pytest.raises(OverflowError):
        PartitionSpec.identity(schema, [], spec_id=2**31)


def test_table_members_match_pyiceberg_models(tmp_path):
    pytest.importorskip("pyiceberg")
    from pyiceberg.table import StaticTable

    data = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "region": ["eu", "us", "eu"]})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    assert table.current_snapshot is None and table.snapshots == []
    table.append(data)
    table.append(data)
    static = StaticTable.from_metadata(table.metadata_location)
    ours = table.snapshots
    assert [s.snapshot_id for s in ours] == [s.snapshot_id for s in static.metadata.snapshots]
    assert table.current_snapshot == ours[-1] and table.current_snapshot.operation == "append"
    for mine, theirs in zip(ours, static.metadata.snapshots):
        assert mine.into_json(2) == json.loads(theirs.model_dump_json())
    assert table.spec.into_json() == json.loads(static.spec().model_dump_json())
    assert table.spec.fields[0].into_json() == json.loads(static.spec().fields[0].model_dump_json())


MANIFEST_STATE = {
    "manifest_path": "file:///t/metadata/m0.avro", "manifest_length": 4096, "partition_spec_id": 0, "content": 0,
    "sequence_number": 2, "min_sequence_number": 1, "added_snapshot_id": 7, "added_files_count": 2,
    "existing_files_count": 0, "deleted_files_count": None, "added_rows_count": 10, "existing_rows_count": 0,
    "deleted_rows_count": None, "partitions": ((False, None, b"eu", b"us"), (True, False, None, None)),
    "key_metadata": None, "first_row_id": None,
}


def manifest(**changes):
    return native.ManifestFile._from_pickle(dict(MANIFEST_STATE, **changes))


def test_manifest_file_protocol_and_state():
    m = manifest()
    for other in (copy.copy(m), copy.deepcopy(m), pickle.loads(pickle.dumps(m)),
                  eval(repr(m), {"ManifestFile": native.ManifestFile})):
        assert other is not m and other == m and hash(other) == hash(m)
        assert other.stable_hash() == m.stable_hash()
    assert m.__reduce__()[1][0] == MANIFEST_STATE and list(m.__reduce__()[1][0]) == list(MANIFEST_STATE)
    assert (m.path, m.length, m.content, m.is_data(), m.deleted_files_count) == (
        "file:///t/metadata/m0.avro", 4096, "data", True, None)
    assert m.partitions == MANIFEST_STATE["partitions"]
    deletes = manifest(content=1)
    assert deletes.content == "deletes" and not deletes.is_data() and m < deletes
    assert manifest(partitions=[]).partitions == ()
    bounds = manifest(partitions=[(False, None, bytearray(b"a"), [98])], key_metadata=[1, 2])
    assert bounds.partitions == ((False, None, b"a", b"b"),) and bounds.key_metadata == b"\x01\x02"
    # An absent contains-NaN orders before false and hashes apart from it.
    absent = manifest(partitions=[(False, None, None, None)])
    false = manifest(partitions=[(False, False, None, None)])
    assert absent < false and absent.stable_hash() != false.stable_hash()
    assert (m == native.Snapshot.from_json(V2_DOC)) is False
    with pytest.raises(TypeError):
        native.ManifestFile()


@pytest.mark.parametrize("state, error, message", [
    ({}, ValueError, "native pickle state is missing partitions"),
    ({"partitions": ()}, ValueError, "native pickle state is missing manifest_path"),
    (dict(MANIFEST_STATE, partitions=[[False, None, None, None]]), TypeError, None),
    (dict(MANIFEST_STATE, partitions=[(False, None, None)]), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (dict(MANIFEST_STATE, partitions="abc"), TypeError, None),
    (dict(MANIFEST_STATE, partitions=[(1, None, None, None)]), TypeError, None),
    (dict(MANIFEST_STATE, partitions=[(False, None, [256], None)]), OverflowError, None),
    (dict(MANIFEST_STATE, key_metadata="ab"), TypeError, None),
    (dict(MANIFEST_STATE, content=2), ValueError,
     r"expected a manifest content of 0 \(data\) or 1 \(deletes\), got 2"),
    (dict(MANIFEST_STATE, partition_spec_id=2**31), OverflowError, None),
    (dict(MANIFEST_STATE, manifest_path=1), TypeError, None),
    ([], TypeError, None),
])
def test_manifest_file_state_refusals(state, error, message):
    with pytest.raises(error, match=message):
        native.ManifestFile._from_pickle(state)


# The first line each view documents itself with, as help() shows it.
@pytest.mark.parametrize("owner, member, first_line", [
    (PartitionSpec, None, "The columns a table partitions on, in directory order."),
    (PartitionSpec, "is_unpartitioned", "Whether the spec partitions on nothing."),
    (PartitionSpec, "unpartitioned", "The unpartitioned spec, which every table has as spec zero."),
    (PartitionField, None, "How a source column becomes a partition column."),
    (native.ManifestFile, None, "One manifest of a snapshot: which files it covers and what they hold."),
    (native.ManifestFile, "partition_spec_id",
     "The identifier of the spec the manifest's entries were written under."),
    (native.ManifestFile, "partitions", "Partition summaries in the partition spec's field order."),
    (native.DataFile, None, "One data file a manifest lists."),
    (native.DataFile, "partition", "The partition tuple, one value per partition field of the spec."),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_view_docstrings_open_with_their_summaries(owner, member, first_line):
    doc = (owner if member is None else getattr(owner, member)).__doc__
    assert doc.split("\n", 1)[0] == first_line


def test_manifests_match_pyiceberg_manifest_list(tmp_path):
    pytest.importorskip("pyiceberg")
    from pyiceberg.table import StaticTable

    data = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "region": ["eu", "us", None]})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, ["region"])
    assert table.manifests() == []
    table.append(data)
    table.append(data.slice(0, 1))
    static = StaticTable.from_metadata(table.metadata_location)
    for snapshot in static.metadata.snapshots:
        theirs = snapshot.manifests(static.io)
        ours = table.manifests_at(snapshot.snapshot_id)
        assert len(ours) == len(theirs)
        for mine, other in zip(ours, theirs):
            assert (mine.path, mine.length, mine.partition_spec_id, mine.sequence_number,
                    mine.min_sequence_number, mine.added_snapshot_id, mine.added_files_count,
                    mine.existing_files_count, mine.deleted_files_count, mine.added_rows_count) == (
                other.manifest_path, other.manifest_length, other.partition_spec_id, other.sequence_number,
                other.min_sequence_number, other.added_snapshot_id, other.added_files_count,
                other.existing_files_count, other.deleted_files_count, other.added_rows_count)
            assert mine.partitions == tuple((p.contains_null, p.contains_nan, p.lower_bound, p.upper_bound)
                                            for p in other.partitions)
    assert table.manifests() == table.manifests_at(table.current_snapshot_id)
    retained = ", ".join(str(s.snapshot_id) for s in table.snapshots)
    with pytest.raises(ValueError, match=rf"expected a retained snapshot id, got 5; the table retains \[{retained}\]"):
        table.manifests_at(5)
    with pytest.raises(TypeError):
        table.manifests_at("5")
