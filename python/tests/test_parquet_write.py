"""Parquet files written by the record writer read back in pyarrow equal to
the input, with the row groups, compression and worker fan-out asked for."""
import io

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _kestrum_testing as hooks


def sample(rows, start=0):
    ids = list(range(start, start + rows))
    return pa.table(
        {
            "id": pa.array(ids, pa.int64()),
            "name": pa.array([None if i % 5 == 0 else f"n{i}" for i in ids], pa.string()),
            "price": pa.array([i / 4 for i in ids], pa.float64()),
            "tags": pa.array([[i, i + 1] if i % 3 else None for i in ids], pa.list_(pa.int64())),
            "pair": pa.array(
                [{"a": i, "b": str(i)} for i in ids], pa.struct([("a", pa.int32()), ("b", pa.string())])
            ),
        }
    )


def write(table, **kwargs):
    data = hooks.parquet_write(table.to_reader(max_chunksize=kwargs.pop("chunk", None)), **kwargs)
    return pq.ParquetFile(io.BytesIO(data))


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize(
    "chunks, max_rows, groups",
    [
        ([2, 2, 5], 3, [3, 3, 3]),
        ([7], 0, [1] * 7),
        ([4, 4], 100, [8]),
    ],
)
def test_row_groups_and_values_match_the_input(chunks, max_rows, groups, workers):
    batches = []
    start = 0
    for n in chunks:
        batches.extend(sample(n, start).to_batches())
        start += n
    table = pa.Table.from_batches(batches)
    data = hooks.parquet_write(
        pa.RecordBatchReader.from_batches(table.schema, batches), max_row_group_size=max_rows, workers=workers
    )
    f = pq.ParquetFile(io.BytesIO(data))
    assert [f.metadata.row_group(i).num_rows for i in range(f.metadata.num_row_groups)] == groups
    assert f.read().equals(table)


def test_default_row_groups_of_two_and_a_half_million_rows():
    table = pa.table({"x": pa.array(range(2_500_000), pa.int64())})
    f = write(table, workers=4)
    assert [f.metadata.row_group(i).num_rows for i in range(3)] == [1_048_576, 1_048_576, 402_848]
    assert f.read().equals(table)


@pytest.mark.parametrize(
    "text, codec",
    [
        ("uncompressed", "UNCOMPRESSED"),
        ("snappy", "SNAPPY"),
        ("gzip(6)", "GZIP"),
        ("brotli(5)", "BROTLI"),
        # pyarrow names the format's LZ4_RAW "LZ4" and has no name for the
        # format's (Hadoop-framed) LZ4; the native test reads both codecs.
        ("lz4", None),
        ("zstd(3)", "ZSTD"),
        ("lz4_raw", "LZ4"),
    ],
)
def test_compression_reaches_every_column_chunk(text, codec):
    table = sample(300)
    f = write(table, compression=text)
    group = f.metadata.row_group(0)
    if codec is not None:
        assert {group.column(i).compression for i in range(group.num_columns)} == {codec}
    assert f.read().equals(table)


def test_distinct_values_leave_the_dictionary_repeated_values_keep_it(tmp_path):
    # Ids scattered so no codec shrinks them: a whole dictionary of them
    # would be as large as the column itself.
    from kestrum._native import IOBase

    rows = 100_000
    table = pa.table(
        {
            "id": pa.array([(i * 2654435761) % (1 << 61) for i in range(rows)], pa.int64()),
            "kind": pa.array([f"kind-{i % 8}" for i in range(rows)], pa.string()),
        }
    )
    path = tmp_path / "t.parquet"
    IOBase(str(path)).overwrite_arrow_table(table)
    f = pq.ParquetFile(path)
    ids, kinds = f.metadata.row_group(0).column(0), f.metadata.row_group(0).column(1)
    assert ids.data_page_offset - ids.dictionary_page_offset < 140_000
    assert kinds.has_dictionary_page and kinds.total_uncompressed_size < 100_000
    assert f.read().equals(table)


def test_lzo_is_refused():
    with pytest.raises(Exception, match="LZO"):
        hooks.parquet_write(sample(3).to_reader(), compression="lzo")


def test_parallel_encoding_of_wide_row_groups_reads_back():
    # Over 1 MiB pending across several columns: the columns are encoded on
    # worker threads, in several flushes of one row group.
    table = pa.table({f"c{i}": pa.array(range(i, i + 600_000), pa.int64()) for i in range(8)})
    f = write(table, workers=3, chunk=50_000, max_row_group_size=2_000_000)
    assert f.metadata.num_row_groups == 1
    assert f.read().equals(table)


def write_with_pyarrow(table, **kwargs):
    sink = io.BytesIO()
    pq.write_table(table, sink, **kwargs)
    return sink.getvalue()


def read_through_frame(data, decode_threads=None):
    return pa.RecordBatchReader._import_from_c_capsule(hooks.parquet_read(data, decode_threads)).read_all()


@pytest.mark.parametrize("compression", ["none", "snappy", "gzip", "brotli", "lz4", "zstd"])
def test_files_pyarrow_wrote_read_equal_to_read_table(compression):
    table = sample(50).replace_schema_metadata({"origin": "pyarrow"})
    table = table.append_column("kind", pa.array(["buy", "sell"] * 25).dictionary_encode())
    data = write_with_pyarrow(table, compression=compression, row_group_size=7, write_statistics=True)
    expected = pq.read_table(io.BytesIO(data))
    got = read_through_frame(data, 1)
    assert got.equals(expected, check_metadata=True)


def test_large_file_reads_equal_on_several_decode_threads():
    rows = 400_000
    table = pa.table({"a": pa.array(range(rows), pa.int64()), "b": pa.array([str(i) for i in range(rows)])})
    data = write_with_pyarrow(table, compression="none", row_group_size=50_000)
    assert len(data) > 1_048_576
    expected = pq.read_table(io.BytesIO(data))
    for threads in (1, 4):
        assert read_through_frame(data, threads).equals(expected)
