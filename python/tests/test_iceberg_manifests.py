"""Iceberg manifests and manifest lists of format versions 1 to 3: what we write read by fastavro (header keys, one
deflate block, records) and by pyiceberg's readers; what pyiceberg writes read by ours; the refusals of the writers
and of the bounded readers."""
import copy
import io
import json
import urllib.parse

import fastavro
import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")

from pyiceberg.io.pyarrow import PyArrowFileIO  # noqa: E402
from pyiceberg.manifest import (  # noqa: E402
    DataFile,
    DataFileContent,
    FileFormat,
    ManifestContent,
    ManifestEntry,
    ManifestEntryStatus,
    ManifestFile,
    PartitionFieldSummary,
    read_manifest_list,
    write_manifest,
    write_manifest_list,
)
from pyiceberg.partitioning import PartitionField, PartitionSpec  # noqa: E402
from pyiceberg.schema import Schema  # noqa: E402
from pyiceberg.transforms import BucketTransform, DayTransform, IdentityTransform  # noqa: E402
from pyiceberg.typedef import Record  # noqa: E402
from pyiceberg.types import DateType, IntegerType, NestedField, StringType, TimestampType  # noqa: E402

SCHEMA = Schema(
    NestedField(1, "id", IntegerType(), required=True),
    NestedField(2, "name", StringType(), required=False),
    NestedField(3, "ts", TimestampType(), required=False),
    NestedField(4, "day", DateType(), required=False),
    schema_id=3,
)
SPEC = PartitionSpec(
    PartitionField(source_id=1, field_id=1000, transform=BucketTransform(4), name="id_bucket"),
    PartitionField(source_id=3, field_id=1001, transform=DayTransform(), name="ts_day"),
    PartitionField(source_id=2, field_id=1002, transform=IdentityTransform(), name="name"),
    spec_id=2,
)
SCHEMA_JSON = json.loads(SCHEMA.model_dump_json())
SPEC_JSON = json.loads(SPEC.model_dump_json())


def entry(i, version):
    data_file = {
        "content": 0,
        "file_path": f"s3://bucket/t/data/f{i}.parquet",
        "file_format": "PARQUET",
        "partition": [["long", i % 4], ["long", 19_000 + i] if i % 3 else None, ["bytes", f"n{i}é".encode().hex()]],
        "record_count": 100 + i,
        "file_size_in_bytes": 4096 + i,
        "column_sizes": [[1, 40 + i], [2, 80]],
        "value_counts": [[1, 100 + i]],
        "null_value_counts": [[2, i]],
        "nan_value_counts": [],
        "lower_bounds": [[1, (i).to_bytes(4, "little").hex()]],
        "upper_bounds": [[1, (i + 99).to_bytes(4, "little").hex()]],
        "split_offsets": [4, 1000 + i],
        "sort_order_id": 0,
    }
    if version == 3:
        data_file["first_row_id"] = 1000 * i if i % 2 else None
    return {
        "status": [1, 0, 2][i % 3],
        "snapshot_id": 77,
        "sequence_number": None if version == 1 else 5,
        "file_sequence_number": None if version == 1 else 5,
        "data_file": data_file,
    }


def write_ours(t, version, entries, spec=SPEC_JSON):
    request = {"version": version, "schema": SCHEMA_JSON, "spec": spec, "entries": entries}
    return t.iceberg_write_manifest(json.dumps(request).encode())


def header_of(data):
    reader = fastavro.reader(io.BytesIO(data))
    meta = {k: v for k, v in reader.metadata.items()}
    keys = list(meta)
    blocks = list(fastavro.block_reader(io.BytesIO(data)))
    return reader, keys, meta, blocks


@pytest.mark.parametrize("version", [1, 2, 3])
def test_our_manifests_read_by_fastavro_and_pyiceberg(t, tmp_path, version):
    entries = [entry(i, version) for i in range(7)]
    data = write_ours(t, version, entries)
    assert write_ours(t, version, entries) == data  # derived marker: same input, same bytes
    reader, keys, meta, blocks = header_of(data)
    assert keys == ["avro.schema", "avro.codec", "schema", "schema-id", "partition-spec", "partition-spec-id",
                    "format-version", "content"]
    assert meta["avro.codec"] == b"deflate" or meta["avro.codec"] == "deflate"
    assert len(blocks) == 1 and blocks[0].num_records == 7
    text = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in meta.items()}
    assert text["schema-id"] == "3" and text["partition-spec-id"] == "2" and text["format-version"] == str(version)
    assert json.loads(text["partition-spec"]) == SPEC_JSON["fields"]
    assert json.loads(text["schema"])["fields"] == SCHEMA_JSON["fields"]
    records = list(fastavro.reader(io.BytesIO(data)))
    for want, got in zip(entries, records):
        assert got["status"] == want["status"] and got["snapshot_id"] == 77
        df = got["data_file"]
        assert df["file_path"] == want["data_file"]["file_path"]
        assert df["partition"]["id_bucket"] == want["data_file"]["partition"][0][1]
        assert df["partition"]["name"] == bytes.fromhex(want["data_file"]["partition"][2][1]).decode()
        assert [(kv["key"], kv["value"]) for kv in df["column_sizes"]] == [tuple(p) for p in want["data_file"]["column_sizes"]]
        assert df["nan_value_counts"] is None
        assert df["split_offsets"] == want["data_file"]["split_offsets"]
        if version == 1:
            assert df["block_size_in_bytes"] == 0 and "content" not in df
        if version == 3:
            assert df["first_row_id"] == want["data_file"]["first_row_id"]
    # pyiceberg's own manifest reader.
    path = tmp_path / "m.avro"
    path.write_bytes(data)
    manifest = ManifestFile.from_args(manifest_path=str(path), manifest_length=len(data), partition_spec_id=2,
                                      content=ManifestContent.DATA, sequence_number=5, min_sequence_number=5,
                                      added_snapshot_id=77)
    read = manifest.fetch_manifest_entry(PyArrowFileIO(), discard_deleted=False)
    assert len(read) == 7
    for want, got in zip(entries, read):
        assert int(got.status) == want["status"]
        assert got.data_file.file_path == want["data_file"]["file_path"]
        assert got.data_file.record_count == want["data_file"]["record_count"]
        assert got.data_file.value_counts == dict(want["data_file"]["value_counts"])
        assert got.data_file.lower_bounds == {k: bytes.fromhex(v) for k, v in want["data_file"]["lower_bounds"]}
        assert got.data_file.partition[0] == want["data_file"]["partition"][0][1]
    # And ours reads it back equal.
    back = json.loads(t.iceberg_read_manifest(data))
    assert [e["data_file"]["file_path"] for e in back["entries"]] == [e["data_file"]["file_path"] for e in entries]
    for want, got in zip(entries, back["entries"]):
        assert got["data_file"]["partition"] == want["data_file"]["partition"]
        assert got["data_file"]["lower_bounds"] == want["data_file"]["lower_bounds"]


def peer_manifest(tmp_path, version):
    path = tmp_path / f"peer-{version}.avro"
    output = PyArrowFileIO().new_output(str(path))
    files = []
    with write_manifest(version, SPEC, SCHEMA, output, snapshot_id=77, avro_compression="deflate") as writer:
        for i in range(5):
            data_file = DataFile.from_args(
                content=DataFileContent.DATA, file_path=f"s3://b/f{i}.parquet", file_format=FileFormat.PARQUET,
                partition=Record(i % 4, 19_000 + i, f"n{i}"), record_count=10 + i, file_size_in_bytes=100 + i,
                column_sizes={1: 5 + i}, value_counts={1: 10 + i}, null_value_counts={2: 0}, nan_value_counts={},
                lower_bounds={1: b"\x00\x00\x00\x00"}, upper_bounds={1: b"\x09\x00\x00\x00"},
                split_offsets=[4], sort_order_id=0)
            if version > 1:
                data_file.spec_id = 2
            writer.add_entry(ManifestEntry.from_args(status=ManifestEntryStatus.ADDED, snapshot_id=77,
                                                     sequence_number=None, file_sequence_number=None,
                                                     data_file=data_file))
            files.append(data_file)
    return path.read_bytes(), files


@pytest.mark.parametrize("version", [1, 2])
def test_pyiceberg_manifests_read_by_ours(t, tmp_path, version):
    data, files = peer_manifest(tmp_path, version)
    back = json.loads(t.iceberg_read_manifest(data))
    meta = dict(back["metadata"])
    assert meta["format-version"] == str(version) and meta["partition-spec-id"] == "2"
    assert len(back["entries"]) == len(files)
    for want, got in zip(files, back["entries"]):
        df = got["data_file"]
        assert got["status"] == 1 and got["snapshot_id"] == 77
        assert df["file_path"] == want.file_path and df["file_format"] == "PARQUET"
        assert df["record_count"] == want.record_count and df["file_size_in_bytes"] == want.file_size_in_bytes
        assert df["partition"] == [["long", want.partition[0]], ["long", want.partition[1]],
                                   ["bytes", want.partition[2].encode().hex()]]
        assert dict(df["value_counts"]) == want.value_counts
        assert {k: bytes.fromhex(v) for k, v in df["upper_bounds"]} == want.upper_bounds
        assert df["split_offsets"] == want.split_offsets


def list_rows(version):
    rows = []
    for i in range(4):
        rows.append({
            "manifest_path": f"s3://bucket/t/metadata/m{i}.avro", "manifest_length": 5000 + i, "partition_spec_id": 2,
            "content": 1 if (version > 1 and i == 2) else 0,
            "sequence_number": 0 if version == 1 else 5, "min_sequence_number": 0 if version == 1 else 4,
            "added_snapshot_id": 77, "added_files_count": 3, "existing_files_count": 1, "deleted_files_count": 0,
            "added_rows_count": 30 + i, "existing_rows_count": 10, "deleted_rows_count": 0,
            "partitions": [{"contains_null": i % 2 == 0, "contains_nan": None, "lower_bound": "00000000",
                            "upper_bound": "03000000"}] if i != 1 else [],
            "key_metadata": None, "first_row_id": None,
        })
    return rows


def write_list_ours(t, version, rows, first_row_id=None, parent=76):
    request = {"version": version, "snapshot_id": 77, "parent_snapshot_id": parent, "sequence_number": 5,
               "first_row_id": first_row_id, "rows": rows}
    answer = t.iceberg_write_manifest_list(json.dumps(request).encode())
    cursor, data = answer.split(b"\n", 1)
    return (None if cursor == b"null" else int(cursor)), data


@pytest.mark.parametrize("version", [1, 2, 3])
def test_our_manifest_lists_read_by_fastavro_and_pyiceberg(t, tmp_path, version):
    rows = list_rows(version)
    cursor, data = write_list_ours(t, version, rows, first_row_id=100 if version == 3 else None)
    reader, keys, meta, blocks = header_of(data)
    expected = {1: ["snapshot-id", "parent-snapshot-id", "format-version"],
                2: ["snapshot-id", "parent-snapshot-id", "format-version", "sequence-number"],
                3: ["snapshot-id", "parent-snapshot-id", "format-version", "sequence-number", "first-row-id"]}
    assert keys == ["avro.schema", "avro.codec"] + expected[version]
    assert len(blocks) == 1 and blocks[0].num_records == 4
    records = list(fastavro.reader(io.BytesIO(data)))
    assert [r["manifest_path"] for r in records] == [r["manifest_path"] for r in rows]
    assert records[1]["partitions"] is None
    if version == 1:
        assert records[0]["added_data_files_count"] == 3
    if version == 3:
        # Data manifests take consecutive ranges from 100; the delete manifest takes none.
        assert [r["first_row_id"] for r in records] == [100, 140, None, 181]
        assert cursor == 224
    else:
        assert cursor is None
    path = tmp_path / "list.avro"
    path.write_bytes(data)
    peer = list(read_manifest_list(PyArrowFileIO().new_input(str(path))))
    assert [m.manifest_path for m in peer] == [r["manifest_path"] for r in rows]
    assert [m.added_rows_count for m in peer] == [r["added_rows_count"] for r in rows]
    assert peer[0].partitions[0].lower_bound == b"\x00\x00\x00\x00"
    if version > 1:
        assert [int(m.content) for m in peer] == [r["content"] for r in rows]
    back = json.loads(t.iceberg_read_manifest_list(data))
    assert back["format_version"] == version
    assert [r["added_rows_count"] for r in back["rows"]] == [r["added_rows_count"] for r in rows]


@pytest.mark.parametrize("version, header, answer", [
    (3, None, 3), (2, None, 2), (1, None, 1),
    (1, " 2 ", 2), (1, "3", 3), (3, "1", 1), (1, "1", 1),
    (2, "4", "4"), (2, "02", "02"), (2, "", ""),
])
def test_manifest_list_versions_from_header_and_field_names(t, version, header, answer):
    _, data = write_list_ours(t, version, list_rows(version), first_row_id=100 if version == 3 else None)
    reader = fastavro.reader(io.BytesIO(data))
    schema, records = reader.writer_schema, list(reader)
    metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.") and k != "format-version"}
    if header is not None:
        metadata["format-version"] = header
    out = io.BytesIO()
    fastavro.writer(out, schema, records, metadata=metadata, codec="deflate")
    if isinstance(answer, int):
        assert json.loads(t.iceberg_read_manifest_list(out.getvalue()))["format_version"] == answer
    else:
        with pytest.raises(ValueError, match=f'expected a manifest-list format-version of 1, 2, or 3, got "{answer}"$'):
            t.iceberg_read_manifest_list(out.getvalue())


def test_a_manifest_list_version_that_is_not_utf8_is_refused_as_such(t):
    _, data = write_list_ours(t, 2, list_rows(2))
    stored = b"format-version\x022"
    assert data.count(stored) == 1
    with pytest.raises(ValueError, match="expected a UTF-8 manifest-list format-version, got 1 bytes that are not UTF-8$"):
        t.iceberg_read_manifest_list(data.replace(stored, b"format-version\x02\xff"))


@pytest.mark.parametrize("schema, message", [
    (None, "expected a manifest list carrying an Avro schema"),
    ({"type": "record", "name": "manifest_file"}, "expected a manifest-list Avro record schema"),
    ({"type": "record", "name": "manifest_file", "fields": {}}, "expected a manifest-list Avro record schema"),
])
def test_manifest_lists_whose_writer_schema_is_no_record_are_refused_as_such(t, schema, message):
    _, data = write_list_ours(t, 2, list_rows(2))
    key, stored = b"\x16avro.schema", fastavro.reader(io.BytesIO(data)).metadata["avro.schema"].encode()
    assert data.count(key) == 1
    if schema is None:
        damaged = data.replace(key, b"\x16avro.schemx")
    else:
        # The new schema text replaces the stored one with its length.
        text = json.dumps(schema).encode()
        head, rest = data.split(key, 1)
        length, size = zigzag_varint(len(stored)), len(zigzag_varint(len(stored)))
        assert rest[:size] == length and rest[size:size + len(stored)] == stored
        damaged = head + key + zigzag_varint(len(text)) + text + rest[size + len(stored):]
    with pytest.raises(ValueError, match=f"^invalid iceberg data at byte 0: {message}$"):
        t.iceberg_read_manifest_list(damaged)


def zigzag_varint(n):
    n = n << 1
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


@pytest.mark.parametrize("member, label", [
    ("added_files_count", "added file count"),
    ("existing_files_count", "existing file count"),
    ("deleted_files_count", "deleted file count"),
])
def test_manifest_list_file_counts_past_32_bits_are_refused(t, member, label):
    _, data = write_list_ours(t, 2, list_rows(2))
    reader = fastavro.reader(io.BytesIO(data))
    schema, records = copy.deepcopy(reader.writer_schema), list(reader)
    metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
    for field in schema["fields"]:
        if field["name"] == member:
            field["type"] = "long"

    def stored(count):
        records[0][member] = count
        out = io.BytesIO()
        fastavro.writer(out, fastavro.parse_schema(schema), records, metadata=metadata, codec="deflate")
        return out.getvalue()

    assert json.loads(t.iceberg_read_manifest_list(stored(2**31 - 1)))["rows"][0][member] == 2**31 - 1
    with pytest.raises(ValueError, match=f"expected {label} fitting i32, got 2147483648$"):
        t.iceberg_read_manifest_list(stored(2**31))


@pytest.mark.parametrize("version", [1, 2])
def test_pyiceberg_manifest_lists_read_by_ours(t, tmp_path, version):
    path = tmp_path / "peer-list.avro"
    manifests = []
    for i in range(3):
        manifests.append(ManifestFile.from_args(
            manifest_path=f"s3://b/m{i}.avro", manifest_length=100 + i, partition_spec_id=2,
            content=ManifestContent.DATA, sequence_number=5 if version > 1 else 0,
            min_sequence_number=5 if version > 1 else 0, added_snapshot_id=77, added_files_count=i,
            existing_files_count=0, deleted_files_count=0, added_rows_count=10 * i, existing_rows_count=0,
            deleted_rows_count=0,
            partitions=[PartitionFieldSummary.from_args(contains_null=False, contains_nan=None, lower_bound=b"\x01",
                                                        upper_bound=b"\x02")]))
    with write_manifest_list(version, PyArrowFileIO().new_output(str(path)), 77, None, 5, "deflate") as writer:
        writer.add_manifests(manifests)
    back = json.loads(t.iceberg_read_manifest_list(path.read_bytes()))
    assert back["format_version"] == version
    assert dict(back["metadata"])["parent-snapshot-id"] == "null"
    for want, got in zip(manifests, back["rows"]):
        assert got["manifest_path"] == want.manifest_path and got["manifest_length"] == want.manifest_length
        assert got["added_rows_count"] == want.added_rows_count
        assert got["partitions"][0]["lower_bound"] == "01"


def test_writer_refusals(t):
    rows = list_rows(2)
    faults = [
        (lambda: write_list_ours(t, 2, rows, first_row_id=5), "expected no manifest-list first-row-id in Iceberg v2, got Some(5)"),
        (lambda: write_list_ours(t, 3, rows, first_row_id=-1), "expected a non-negative manifest-list first-row-id, got Some(-1)"),
        (lambda: write_list_ours(t, 2, [dict(rows[0], deleted_rows_count=None)]),
         "expected required deleted_rows_count in Iceberg v2 manifest list, got null"),
        (lambda: write_list_ours(t, 1, [dict(rows[0], content=1, sequence_number=0, min_sequence_number=0)]),
         "expected a v1 data manifest with zero sequence numbers, got Deletes with 0/0"),
    ]
    deletes = entry(0, 2)
    deletes["data_file"] = dict(deletes["data_file"], content=1)
    faults += [
        (lambda: write_ours(t, 1, [deletes]), "expected only data files in an Iceberg v1 manifest, got delete files"),
        (lambda: write_ours(t, 2, [entry(1, 2), deletes]),
         "expected one manifest content kind, got mixed data and delete files"),
        (lambda: write_ours(t, 2, [dict(entry(1, 2), data_file=dict(entry(1, 2)["data_file"], split_offsets=[4, 4]))]),
         "expected non-negative ascending split_offsets for s3://bucket/t/data/f1.parquet, got [4, 4]"),
        (lambda: write_ours(t, 2, [dict(entry(1, 2), data_file=dict(entry(1, 2)["data_file"],
                                                                     column_sizes=[[1, 10], [0, 5]]))]),
         "expected positive field ids and non-negative column_sizes for s3://bucket/t/data/f1.parquet, got (0, 5)"),
        (lambda: write_ours(t, 2, [dict(entry(1, 2), data_file=dict(entry(1, 2)["data_file"], partition=[None]))]),
         "expected 3 partition values for s3://bucket/t/data/f1.parquet, got 1"),
        (lambda: write_ours(t, 2, [dict(entry(0, 2), status=0, sequence_number=None)]),
         "expected snapshot and sequence numbers on Existing entry for s3://bucket/t/data/f0.parquet"),
    ]
    for ids, bad in [([1, 1], 1), ([2, 0], 0)]:
        equality = entry(1, 2)
        equality["data_file"] = dict(equality["data_file"], content=2, equality_ids=ids)
        faults.append((lambda equality=equality: write_ours(t, 2, [equality]),
                       f'expected unique positive field ids in equality_ids for "s3://bucket/t/data/f1.parquet", got {bad}'))
    for call, message in faults:
        with pytest.raises(Exception) as caught:
            call()
        assert message in str(caught.value), str(caught.value)


def test_empty_files_have_no_block(t):
    data = write_ours(t, 2, [])
    _, keys, meta, blocks = header_of(data)
    assert blocks == [] and (meta["content"] in (b"data", "data"))
    _, data = write_list_ours(t, 3, [], parent=None)
    _, keys, meta, blocks = header_of(data)
    text = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in meta.items()}
    assert blocks == [] and text["parent-snapshot-id"] == "null" and text["first-row-id"] == "null"


def test_bounded_reads_refuse_before_decoding(t):
    data = write_ours(t, 2, [entry(i, 2) for i in range(3)])
    with pytest.raises(Exception, match="expected an Iceberg manifest of at most 67108864 bytes"):
        t.iceberg_read_manifest(data + b"\0" * (67_108_864 - len(data) + 1))
    # A negative block count after the header: the block count is the first byte after the header's marker.
    reader = fastavro.reader(io.BytesIO(data))
    marker = data.find(reader._header["sync"]) + 16
    assert data[marker] == 6  # three rows
    forged = data[:marker] + b"\x05" + data[marker + 1:]  # zig-zag 5 is -3
    with pytest.raises(ValueError, match="expected a non-negative Avro block count, got -3"):
        t.iceberg_read_manifest(forged)
    fewer = data[:marker] + b"\x04" + data[marker + 1:]  # two rows declared, three stored
    with pytest.raises(ValueError, match="expected the block to end after 2 declared rows$"):
        t.iceberg_read_manifest(fewer)


def test_stored_entries_are_checked_as_they_are_read(t):
    data = write_ours(t, 2, [entry(1, 2)])
    reader = fastavro.reader(io.BytesIO(data))
    schema = json.loads(reader.metadata["avro.schema"])
    metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
    record = next(iter(reader))
    cases = [
        ("column_sizes", [{"key": 0, "value": 5}], "expected a positive field id in column_sizes[0] of manifest entry 0, got 0"),
        ("column_sizes", [{"key": 5, "value": 1}, {"key": 5, "value": 2}],
         "expected unique field ids in column_sizes of manifest entry 0, got duplicate 5"),
        ("null_value_counts", [{"key": 1, "value": -1}],
         "expected a non-negative count in null_value_counts[0] of manifest entry 0, got -1"),
        ("split_offsets", [4, 4], "expected non-negative strictly ascending split_offsets in manifest entry 0, got [4, 4]"),
    ]
    for member, value, message in cases:
        forged = copy.deepcopy(record)
        forged["data_file"][member] = value
        out = io.BytesIO()
        fastavro.writer(out, fastavro.parse_schema(schema), [forged], codec="deflate", metadata=metadata)
        with pytest.raises(ValueError, match=message.replace("[", "\\[").replace("]", "\\]").replace("(", "\\(")):
            t.iceberg_read_manifest(out.getvalue())


@pytest.mark.parametrize("entries", [1, 0], ids=["one entry", "no entries"])
@pytest.mark.parametrize("missing", ["schema", "partition-spec"])
def test_manifests_without_their_schema_or_spec_are_refused(t, missing, entries):
    """Every writer stores the table schema and the partition spec in a manifest's metadata; a file without one
    cannot say what its partition tuples mean and is refused before its entries are decoded."""
    reader = fastavro.reader(io.BytesIO(write_ours(t, 2, [entry(i, 2) for i in range(entries)])))
    schema, records = reader.writer_schema, list(reader)
    metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
    for record in records:
        record["status"] = 7  # an entry the reader refuses once it decodes it

    def stored():
        out = io.BytesIO()
        fastavro.writer(out, schema, records, metadata=metadata, codec="deflate")
        return out.getvalue()

    if entries:
        with pytest.raises(ValueError, match="an entry status other than 0, 1 or 2"):
            t.iceberg_read_manifest(stored())
    else:
        assert json.loads(t.iceberg_read_manifest(stored()))["entries"] == []
    del metadata[missing]
    with pytest.raises(ValueError, match=f'expected a "{missing}" entry in the manifest metadata, got none$'):
        t.iceberg_read_manifest(stored())


@pytest.mark.parametrize("key, value, expected", [
    ("schema", "{not json", '"schema" to be a JSON object, got "{not json"'),
    ("schema", "[1]", '"schema" to be a JSON object, got "\\[1\\]"'),
    ("partition-spec", "{}", '"partition-spec" to be a JSON array, got "{}"'),
    ("format-version", "9", '"format-version" to be 1, 2 or 3, got "9"'),
    ("content", "rows", '"content" to be data or deletes, got "rows"'),
])
def test_manifest_metadata_that_does_not_read_is_refused(t, key, value, expected):
    reader = fastavro.reader(io.BytesIO(write_ours(t, 2, [entry(1, 2)])))
    metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
    metadata[key] = value
    out = io.BytesIO()
    fastavro.writer(out, reader.writer_schema, list(reader), metadata=metadata, codec="deflate")
    with pytest.raises(ValueError, match=f"expected the manifest metadata's {expected}$"):
        t.iceberg_read_manifest(out.getvalue())


def test_a_manifest_of_a_spec_the_table_lacks_is_named_on_every_road(tmp_path):
    """The scan, the plan and both file listings look a manifest's partition spec up the same way."""
    data = pa.table({"id": pa.array([1, 2], pa.int64()), "s": ["a", "b"]})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["s"])
    table.append(data)
    path = urllib.parse.urlparse(table.current_snapshot.manifest_list).path
    with open(path, "rb") as f:
        reader = fastavro.reader(f)
        schema, rows = reader.writer_schema, list(reader)
        metadata = {k: v for k, v in reader.metadata.items() if not k.startswith("avro.")}
    for row in rows:
        row["partition_spec_id"] = 7
    with open(path, "wb") as f:
        fastavro.writer(f, schema, rows, metadata=metadata, codec="deflate")
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    message = "expected partition spec id 7 among the table's partition specs, got none"
    for call in (lambda: opened.scan().read_all(), opened.plan, opened.data_files, opened.inspect_files):
        with pytest.raises(ValueError, match=message):
            call()
