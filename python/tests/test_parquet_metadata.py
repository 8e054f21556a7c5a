"""The Parquet footer reads equal what pyarrow.parquet.read_metadata says of
the same files: row counts, writer, key/value metadata, row groups and their
column chunks with sizes, null counts and the stored bounds, the split
offsets, and null counts summed over row groups, None where no row group
recorded one and 0 where every one recorded 0."""
import struct

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase


def first_page(column):
    return column.dictionary_page_offset if column.has_dictionary_page else column.data_page_offset


def plain_bytes(column, value):
    if column.physical_type == "INT64":
        return struct.pack("<q", value)
    if column.physical_type == "DOUBLE":
        return struct.pack("<d", value)
    return value.encode() if isinstance(value, str) else value


@pytest.fixture
def stats_file(tmp_path):
    table = pa.table({
        "id": pa.array(range(30), pa.int64()),
        "name": pa.array([None if i in (1, 22, 23) else f"n{i:02}" for i in range(30)]),
        "score": pa.array([i / 2 for i in range(30)], pa.float64()),
    })
    path = tmp_path / "stats.parquet"
    pq.write_table(table, path, row_group_size=10, metadata_collector=None)
    pq.write_table(table.replace_schema_metadata({"origin": "test", "k": ""}), path, row_group_size=10)
    return path


def test_statistics_equal_pyarrows_metadata(stats_file):
    peer = pq.read_metadata(stats_file)
    got = IOBase(str(stats_file)).read_parquet_statistics()
    assert set(got) == {"num_rows", "created_by", "key_value_metadata", "row_groups"}
    assert got["num_rows"] == peer.num_rows
    assert got["created_by"] == peer.created_by
    assert {entry["key"]: entry["value"] for entry in got["key_value_metadata"]} == {
        key.decode(): value.decode() for key, value in peer.metadata.items()}
    assert len(got["row_groups"]) == peer.num_row_groups == 3
    for index, group in enumerate(got["row_groups"]):
        peer_group = peer.row_group(index)
        columns = [peer_group.column(i) for i in range(peer_group.num_columns)]
        assert group["num_rows"] == peer_group.num_rows
        assert group["compressed_size"] == sum(c.total_compressed_size for c in columns)
        assert group["file_offset"] == first_page(columns[0])
        for chunk, column in zip(group["columns"], columns, strict=True):
            assert chunk["path"] == column.path_in_schema
            assert chunk["compressed_size"] == column.total_compressed_size
            assert chunk["uncompressed_size"] == column.total_uncompressed_size
            assert chunk["null_count"] == column.statistics.null_count
            assert chunk["min_bytes"] == plain_bytes(column, column.statistics.min)
            assert chunk["max_bytes"] == plain_bytes(column, column.statistics.max)
            assert chunk["geospatial"] is None


def test_split_offsets_and_null_counts(stats_file):
    peer = pq.read_metadata(stats_file)
    handle = IOBase(str(stats_file))
    assert handle.read_parquet_split_offsets() == [first_page(peer.row_group(i).column(0)) for i in range(3)]
    # Null counts 1, 0 and 2 over the three row groups.
    assert handle.read_parquet_null_count("name") == 3
    assert handle.read_parquet_null_count("id") == 0
    assert handle.read_parquet_null_count("no such column") is None
    with pytest.raises(TypeError):
        handle.read_parquet_null_count(5)


def test_unrecorded_statistics_answer_none(tmp_path):
    path = tmp_path / "bare.parquet"
    pq.write_table(pa.table({"a": [1, None, 3]}), path, write_statistics=False)
    peer = pq.read_metadata(path)
    assert peer.row_group(0).column(0).statistics is None
    handle = IOBase(str(path))
    assert handle.read_parquet_null_count("a") is None
    chunk = handle.read_parquet_statistics()["row_groups"][0]["columns"][0]
    assert (chunk["null_count"], chunk["min_bytes"], chunk["max_bytes"]) == (None, None, None)


def test_row_groups_that_record_no_statistics_beside_ones_that_do(tmp_path):
    # One footer over the row groups of two files with the same schema, the
    # first written with statistics and the second without.
    table = pa.table({"a": pa.array([1, None, 3, None], pa.int64())})
    recorded, bare = tmp_path / "recorded.parquet", tmp_path / "bare.parquet"
    pq.write_table(table, recorded, row_group_size=2)
    pq.write_table(table.slice(0, 2), bare, write_statistics=False)
    peer = pq.read_metadata(recorded)
    peer.append_row_groups(pq.read_metadata(bare))
    path = tmp_path / "mixed.parquet"
    peer.write_metadata_file(path)
    peer = pq.read_metadata(path)
    assert [peer.row_group(i).column(0).statistics is None for i in range(3)] == [False, False, True]
    handle = IOBase(str(path))
    chunks = [group["columns"][0] for group in handle.read_parquet_statistics()["row_groups"]]
    for index, chunk in enumerate(chunks):
        stats = peer.row_group(index).column(0).statistics
        if stats is None:
            assert (chunk["null_count"], chunk["min_bytes"], chunk["max_bytes"]) == (None, None, None)
        else:
            assert chunk["null_count"] == stats.null_count
            assert chunk["min_bytes"] == struct.pack("<q", stats.min)
            assert chunk["max_bytes"] == struct.pack("<q", stats.max)
    # The recorded counts are summed; the row group without one adds nothing.
    assert handle.read_parquet_null_count("a") == 2


def test_a_file_without_key_value_metadata(tmp_path):
    path = tmp_path / "plain.parquet"
    pq.write_table(pa.table({"a": [1]}), path, store_schema=False)
    assert pq.read_metadata(path).metadata is None
    assert IOBase(str(path)).read_parquet_statistics()["key_value_metadata"] == []


@pytest.mark.parametrize("read", [
    pytest.param(lambda h: h.read_parquet_statistics(), id="statistics"),
    pytest.param(lambda h: h.read_parquet_split_offsets(), id="split offsets"),
    pytest.param(lambda h: h.read_parquet_null_count("a"), id="null count"),
    pytest.param(lambda h: h.read_parquet_geospatial_statistics("a"), id="geospatial"),
])
def test_refusals_are_value_errors(tmp_path, read):
    (tmp_path / "data.arrows").write_bytes(b"")
    with pytest.raises(ValueError, match=r"invalid record value at \$.encoding: expected Parquet media, got "
                                         "application/vnd.apache.arrow.stream"):
        read(IOBase(str(tmp_path / "data.arrows")))
    (tmp_path / "short.parquet").write_bytes(b"PAR1")
    with pytest.raises(ValueError, match="footer"):
        read(IOBase(str(tmp_path / "short.parquet")))
    with pytest.raises(ValueError) as missing:
        read(IOBase(str(tmp_path / "missing.parquet")))
    assert type(missing.value) is ValueError
