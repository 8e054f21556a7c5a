"""Iceberg table-metadata documents against pyiceberg: documents pyiceberg makes (new tables and their metadata
updates, format versions 1 to 3) read by ours and written back equal pyiceberg's own reading, with the keys in the
fixed order and the same bytes every time; and the documents the rules refuse."""
import json
import uuid

import pydantic
import pytest

pyiceberg = pytest.importorskip("pyiceberg")

from pyiceberg.partitioning import PartitionField, PartitionSpec  # noqa: E402
from pyiceberg.schema import Schema  # noqa: E402
from pyiceberg.table.metadata import TableMetadataUtil, new_table_metadata  # noqa: E402
from pyiceberg.table.refs import SnapshotRef, SnapshotRefType  # noqa: E402
from pyiceberg.table.snapshots import Operation, Snapshot, Summary  # noqa: E402
from pyiceberg.table.sorting import NullOrder, SortDirection, SortField, SortOrder  # noqa: E402
from pyiceberg.table.statistics import BlobMetadata, StatisticsFile  # noqa: E402
from pyiceberg.table.update import (  # noqa: E402
    AddPartitionSpecUpdate,
    AddSchemaUpdate,
    AddSnapshotUpdate,
    AddSortOrderUpdate,
    SetSnapshotRefUpdate,
    SetStatisticsUpdate,
    update_table_metadata,
)
from pyiceberg.transforms import BucketTransform, DayTransform, IdentityTransform, TruncateTransform  # noqa: E402
from pyiceberg.types import (  # noqa: E402
    DateType,
    DecimalType,
    DoubleType,
    ListType,
    LongType,
    MapType,
    NestedField,
    StringType,
    StructType,
    TimestamptzType,
)

WRITER_KEYS = [
    "format-version", "table-uuid", "location", "last-sequence-number", "last-updated-ms", "last-column-id",
    "schema", "schemas", "current-schema-id", "partition-spec", "partition-specs", "default-spec-id",
    "last-partition-id", "sort-orders", "default-sort-order-id", "properties", "current-snapshot-id", "snapshots",
    "snapshot-log", "metadata-log", "refs", "statistics", "partition-statistics", "encryption-keys", "next-row-id",
]


def schema():
    return Schema(
        NestedField(1, "id", LongType(), required=True),
        NestedField(2, "name", StringType(), required=False, doc="the name"),
        NestedField(3, "ts", TimestamptzType(), required=False),
        NestedField(4, "amount", DecimalType(12, 3), required=False),
        NestedField(5, "tags", ListType(6, StringType(), element_required=False), required=False),
        NestedField(7, "attrs", MapType(8, StringType(), 9, DoubleType(), value_required=True), required=False),
        NestedField(10, "where", StructType(NestedField(11, "city", StringType(), required=False)), required=False),
        NestedField(12, "day", DateType(), required=False),
        identifier_field_ids=[1],
    )


def table(version):
    spec = PartitionSpec(
        PartitionField(source_id=1, field_id=1000, transform=BucketTransform(8), name="id_bucket"),
        PartitionField(source_id=3, field_id=1001, transform=DayTransform(), name="ts_day"),
    )
    order = SortOrder(SortField(source_id=2, transform=IdentityTransform(), direction=SortDirection.DESC,
                                null_order=NullOrder.NULLS_LAST))
    return new_table_metadata(schema(), spec, order, "s3://bucket/warehouse/t",
                              properties={"format-version": str(version), "owner": "desk", "commit.retry": "4"},
                              table_uuid=uuid.UUID("9c12d441-03fe-4693-9a96-a0705ddf69c1"))


def grown(version):
    """A table with several schemas, specs, orders, snapshots, refs, logs and statistics."""
    metadata = table(version)
    fresh = metadata.schema()  # pyiceberg renumbered the columns when it made the table
    wider = Schema(*fresh.fields, NestedField(fresh.highest_field_id + 1, "note", StringType(), required=False),
                   schema_id=1, identifier_field_ids=list(fresh.identifier_field_ids))
    spec = PartitionSpec(PartitionField(source_id=2, field_id=1002, transform=TruncateTransform(4), name="name_t"),
                         spec_id=1)
    order = SortOrder(SortField(source_id=1, transform=IdentityTransform()), order_id=2)
    updates = [AddSchemaUpdate(schema_=wider), AddPartitionSpecUpdate(spec=spec), AddSortOrderUpdate(sort_order=order)]
    parent = None
    # Committed after the table was made, as the format's time rules ask.
    start = metadata.last_updated_ms
    for i, ts in enumerate([start + 1_000, start + 101_000, start + 101_000]):
        extra = {"first_row_id": i * 10, "added_rows": 10} if version == 3 else {}
        snapshot = Snapshot(snapshot_id=1000 + i, parent_snapshot_id=parent,
                            sequence_number=i + 1 if version > 1 else None, timestamp_ms=ts,
                            manifest_list=f"s3://bucket/warehouse/t/metadata/snap-{i}.avro",
                            summary=Summary(Operation.APPEND, **{"added-data-files": str(i + 1)}), schema_id=0,
                            **extra)
        updates.append(AddSnapshotUpdate(snapshot=snapshot))
        updates.append(SetSnapshotRefUpdate(ref_name="main", type=SnapshotRefType.BRANCH, snapshot_id=1000 + i))
        parent = 1000 + i
    if version > 1:
        updates.append(SetSnapshotRefUpdate(ref_name="audit", type=SnapshotRefType.TAG, snapshot_id=1001,
                                            max_ref_age_ms=86_400_000))
    updates.append(SetStatisticsUpdate(statistics=StatisticsFile(
        snapshot_id=1001, statistics_path="s3://bucket/stats.puffin", file_size_in_bytes=413,
        file_footer_size_in_bytes=42, blob_metadata=[BlobMetadata(type="apache-datasketches-theta-v1", snapshot_id=1001, sequence_number=1,
                                                                  fields=[1], properties={"ndv": "3"})])))
    return update_table_metadata(metadata, tuple(updates), metadata_location="s3://bucket/warehouse/t/metadata/v1.json")


def peer_json(metadata):
    if metadata.format_version < 3:
        return metadata.model_dump_json(exclude_none=True, by_alias=True).encode()
    # The pinned pyiceberg refuses to write v3 documents and leaves next-row-id unset: its model is dumped by
    # pydantic itself and the counter the format requires is filled in.
    data = json.loads(pydantic.BaseModel.model_dump_json(metadata, exclude_none=True, by_alias=True))
    data.setdefault("next-row-id", 0)
    return json.dumps(data).encode()


def cases():
    out = []
    for version in (1, 2, 3):
        out.append(pytest.param(version, table, id=f"v{version}-new"))
        out.append(pytest.param(version, grown, id=f"v{version}-grown"))
    return out


def canonical(metadata):
    """What a comparison member by member looks at, with the lists ours keeps in canonical order sorted."""
    data = json.loads(peer_json(metadata))
    data.pop("last-updated-ms", None)
    data.setdefault("next-row-id", 0) if metadata.format_version == 3 else None
    data["snapshots"] = sorted(data.get("snapshots", []), key=lambda s: (s["timestamp-ms"], s["snapshot-id"]))
    data["schemas"] = sorted(data["schemas"], key=lambda s: s.get("schema-id", 0))
    data["statistics"] = sorted(data.get("statistics", []), key=json.dumps)
    data.setdefault("refs", {})
    return data


@pytest.mark.parametrize("version,make", cases())
def test_peer_documents_read_and_write_back_equal(t, version, make):
    metadata = make(version)
    written = t.iceberg_metadata_rewrite(peer_json(metadata))
    ours = json.loads(written)
    assert [k for k in WRITER_KEYS if k in ours] == list(ours)
    back = TableMetadataUtil.parse_raw(written)
    assert back.format_version == version
    assert canonical(back) == canonical(metadata)
    if version == 1:
        assert "schema" in ours and "partition-spec" in ours and "refs" not in ours
    # The same metadata always gives the same bytes.
    assert t.iceberg_metadata_rewrite(written) == written


@pytest.mark.parametrize("version", [1, 2, 3])
def test_written_documents_carry_partition_marks_pyiceberg_reads(t, version):
    written = t.iceberg_metadata_rewrite(peer_json(grown(version)))
    back = TableMetadataUtil.parse_raw(written)
    assert back.schema().find_field("name").doc == "the name"
    assert back.spec().fields[0].transform == BucketTransform(8)
    assert back.sort_order_by_id(2).fields[0].source_id == 1


def base_v2():
    return json.loads(peer_json(grown(2)))


def mutate(doc, path, value):
    node = doc
    for key in path[:-1]:
        node = node[key]
    if value is KeyError:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return doc


FAULTS = [
    (["format-version"], 4, "expected an Iceberg format version of 1, 2, or 3, got 4"),
    (["last-sequence-number"], -1,
     "DataInvalid => Invalid snapshot with id 1000 and sequence number 1 greater than last sequence number -1"),
    (["next-row-id"], 5, "expected no next-row-id in Iceberg v2 metadata"),
    (["encryption-keys"], [{"key-id": "k"}], "expected no encryption-keys in Iceberg v2 metadata"),
    (["last-column-id"], 4294967296, "expected a 32-bit integer last-column-id on table metadata, got 4294967296"),
    (["last-column-id"], 5, "expected last-column-id of at least 13, got 5"),
    (["snapshots", 1, "snapshot-id"], 1000, "expected unique snapshot-id values in snapshots, got 1000 more than once"),
    (["snapshots", 1, "sequence-number"], 99,
     "DataInvalid => Invalid snapshot with id 1001 and sequence number 99 greater than last sequence number 3"),
    (["snapshots", 1, "schema-id"], 9, "expected schema id 9 for snapshot 1001, got 2 retained schemas"),
    (["current-snapshot-id"], 7,
     "DataInvalid => Snapshot for current snapshot id 7 does not exist in the existing snapshots list"),
    (["default-sort-order-id"], 9, "DataInvalid => No sort order exists with the default sort order id 9."),
    (["refs", "audit", "type"], "Tag", 'expected a snapshot reference type of branch or tag, got "Tag"'),
    (["refs", "audit", "snapshot-id"], 77,
     "DataInvalid => Snapshot for reference audit does not exist in the existing snapshots list"),
    (["last-partition-id"], 1000, "expected a last-partition-id of at least 1001 for partition spec 0, got 1000"),
    (["partition-specs", 1, "fields", 0, "source-id"], 99, "expected partition spec 1 to bind to a retained schema"),
    (["schemas", 1, "schema-id"], 0, "expected unique schema-id values in schemas, got 0 more than once"),
]


@pytest.mark.parametrize("path,value,message", FAULTS, ids=[f[2][:40] for f in FAULTS])
def test_fault_documents_are_refused(t, path, value, message):
    doc = mutate(base_v2(), path, value)
    with pytest.raises(Exception) as caught:
        t.iceberg_metadata_rewrite(json.dumps(doc).encode())
    assert message in str(caught.value)


def _reversed_log(doc):
    doc["snapshot-log"].reverse()
    return "Expected sorted snapshot log entries"


def _stale_update(doc):
    last = doc["snapshot-log"][-1]["timestamp-ms"]
    doc["last-updated-ms"] = last - 60_001
    return f"Invalid update timestamp {last - 60_001}: before last snapshot log entry at {last}"


def _metadata_log_out_of_order(doc):
    doc["metadata-log"] = [{"timestamp-ms": 200_000, "metadata-file": "a.json"},
                           {"timestamp-ms": 100_000, "metadata-file": "b.json"}]
    return "Expected sorted metadata log entries"


def _metadata_log_after_update(doc):
    at = doc["last-updated-ms"] + 60_001
    doc["metadata-log"].append({"timestamp-ms": at, "metadata-file": "c.json"})
    return f"Invalid update timestamp {doc['last-updated-ms']}: before last metadata log entry at {at}"


def _unsorted_order_zero(doc):
    doc["sort-orders"][0] = {"order-id": 0, "fields": [dict(doc["sort-orders"][1]["fields"][0])]}
    return "Sort order ID 0 is reserved for unsorted order"


FORMAT_READER_REFUSALS = [
    lambda doc: mutate(doc, ["current-schema-id"], 5) and "No schema exists with the current schema id 5.",
    lambda doc: mutate(doc, ["refs", "main", "snapshot-id"], 1001) and
    "Current snapshot id does not match main branch (1002 != 1001)",
    lambda doc: mutate(doc, ["current-snapshot-id"], KeyError) and "Current snapshot is not set, but main branch exists",
    _reversed_log,
    _stale_update,
    _metadata_log_out_of_order,
    _metadata_log_after_update,
    _unsorted_order_zero,
]


@pytest.mark.parametrize("edit", FORMAT_READER_REFUSALS)
def test_stored_documents_meet_the_format_readers_rules(t, edit):
    doc = base_v2()
    message = edit(doc)
    with pytest.raises(ValueError) as caught:
        t.iceberg_metadata_rewrite(json.dumps(doc).encode())
    assert str(caught.value) == f"invalid schema JSON: DataInvalid => {message}"


def test_the_format_reader_derives_main_trims_the_location_and_adds_the_unsorted_order(t):
    doc = base_v2()
    del doc["refs"]["main"]
    doc["location"] = doc["location"] + "//"
    doc["sort-orders"] = [order for order in doc["sort-orders"] if order["order-id"] != 0]
    doc["default-sort-order-id"] = 0
    written = json.loads(t.iceberg_metadata_rewrite(json.dumps(doc).encode()))
    assert written["refs"]["main"] == {"snapshot-id": doc["current-snapshot-id"], "type": "branch"}
    assert written["location"] == "s3://bucket/warehouse/t"
    assert {"order-id": 0, "fields": []} in written["sort-orders"]


def test_a_malformed_history_entry_is_left_out_of_the_table(t):
    doc = base_v2()
    kept = [entry for entry in doc["snapshot-log"][1:]]
    del doc["snapshot-log"][0]["timestamp-ms"]
    doc["metadata-log"] = [{"timestamp-ms": 1, "metadata-file": 7}, {"timestamp-ms": 2, "metadata-file": "v2.json"}]
    written = json.loads(t.iceberg_metadata_rewrite(json.dumps(doc).encode()))
    assert written["snapshot-log"] == kept
    assert written["metadata-log"] == [{"timestamp-ms": 2, "metadata-file": "v2.json"}]


BINDINGS = [
    # A spec over a column only the later schema holds binds to that schema.
    ([(["partition-specs", 1, "fields", 0, "source-id"], 13)], None),
    # The reason named is the one of the last schema tried.
    ([(["sort-orders", 1, "fields", 0, "source-id"], 13), (["sort-orders", 1, "fields", 0, "transform"], "year")],
     "expected sort order 2 to bind to a retained schema, got DataInvalid => "
     "Invalid source type string for transform: year"),
    # Specs are bound before sort orders.
    ([(["sort-orders", 1, "fields", 0, "source-id"], 98), (["partition-specs", 1, "fields", 0, "source-id"], 99)],
     "expected partition spec 1 to bind to a retained schema, got DataInvalid => "
     "Cannot find source column for partition field name_t: 99"),
]


@pytest.mark.parametrize("edits,message", BINDINGS)
def test_specs_and_orders_bind_to_any_retained_schema(t, edits, message):
    doc = base_v2()
    for path, value in edits:
        mutate(doc, path, value)
    if message is None:
        t.iceberg_metadata_rewrite(json.dumps(doc).encode())
        return
    with pytest.raises(Exception) as caught:
        t.iceberg_metadata_rewrite(json.dumps(doc).encode())
    assert str(caught.value).endswith(message), str(caught.value)


def test_version_one_and_three_rules(t):
    v1 = json.loads(peer_json(grown(1)))
    v1["refs"] = {"main": {"snapshot-id": v1["current-snapshot-id"], "type": "branch", "max-ref-age-ms": 5}}
    # Read as another writer stored it, and written again with the ref's
    # settings kept.
    t.iceberg_metadata_read(json.dumps(v1).encode())
    assert json.loads(t.iceberg_metadata_rewrite(json.dumps(v1).encode()))["refs"] == v1["refs"]
    v1 = json.loads(peer_json(grown(1)))
    v1["last-sequence-number"] = 0
    with pytest.raises(Exception, match="expected no last-sequence-number in Iceberg v1 metadata"):
        t.iceberg_metadata_rewrite(json.dumps(v1).encode())
    v3 = json.loads(peer_json(grown(3)))
    del v3["next-row-id"]
    with pytest.raises(Exception, match="expected a non-negative next-row-id in Iceberg v3 metadata, got none"):
        t.iceberg_metadata_rewrite(json.dumps(v3).encode())
    v2 = json.loads(peer_json(grown(2)))
    v2["schemas"][1]["fields"].append({"id": 14, "name": "payload", "required": False, "type": "variant"})
    v2["last-column-id"] = 14
    doc = json.dumps(v2).encode()
    written = t.iceberg_metadata_rewrite(doc)  # a later schema meets only the promotion rules
    assert b'"variant"' in written
    # The promotions judge a variant as binary, as the format's readers see it.
    later = json.loads(json.dumps(v2["schemas"][1]))
    later["schema-id"] = 2
    later["fields"][-1]["type"] = "string"
    grown_further = dict(v2, schemas=v2["schemas"] + [later])
    with pytest.raises(ValueError, match="expected an Iceberg-legal promotion for field id 14, got binary to string"):
        t.iceberg_metadata_rewrite(json.dumps(grown_further).encode())
    v2["schemas"][0]["fields"].append({"id": 14, "name": "payload", "required": False, "type": "variant"})
    with pytest.raises(Exception, match='expected a column type Iceberg format v2 can carry for "payload"'):
        t.iceberg_metadata_rewrite(json.dumps(v2).encode())


def test_gzip_documents_read_through_the_capped_decoder(t):
    import gzip

    plain = peer_json(grown(2))
    assert t.iceberg_metadata_rewrite(gzip.compress(plain)) == t.iceberg_metadata_rewrite(plain)
    # A bomb: more than 64 MiB once expanded.
    bomb = gzip.compress(b" " * (65 << 20) + plain)
    with pytest.raises(ValueError, match="decodes past the limit of 67108864 bytes"):
        t.iceberg_metadata_rewrite(bomb)
