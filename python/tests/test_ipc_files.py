"""Arrow IPC files and streams written through handles: a file named as an
IPC file is the file format (footer included) and opens in pyarrow, feather
and polars; a stream stays a stream; appends keep the format the target has;
each commit of a long write publishes a whole file; and record writes reach
the staged file batch by batch instead of all at the end."""
import os

import duckdb
import polars as pl
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase

TABLE = pa.table({
    "id": pa.array(range(10), pa.int64()),
    "name": [f"n{i}" for i in range(10)],
    "tag": pa.array(["a", "b"] * 5).dictionary_encode(),
})
MORE = TABLE.slice(0, 4)
# Dictionaries beneath other types, each with its own entry in the footer.
NESTED = pa.table({
    "id": pa.array(range(10), pa.int64()),
    "tags": pa.array([[{"k": "a"}], [], None, [{"k": "b"}, {"k": None}], [{"k": "a"}]] * 2,
                     pa.list_(pa.struct([pa.field("k", pa.dictionary(pa.int8(), pa.string()))]))),
    "code": pa.array(["x", "y"] * 5).dictionary_encode(),
})


def batches_of(table, size=3):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=size))


def is_file(path):
    data = path.read_bytes()
    return data[:6] == b"ARROW1" and data[-6:] == b"ARROW1"


@pytest.mark.parametrize("table", [TABLE, NESTED], ids=["flat", "nested dictionaries"])
@pytest.mark.parametrize("suffix", [".arrow", ".feather", ".ipc"])
def test_a_file_name_gets_the_file_format_every_peer_opens(tmp_path, suffix, table):
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_reader(batches_of(table))
    assert is_file(path)
    with ipc.open_file(path) as opened:
        assert opened.num_record_batches == 4
        assert opened.read_all().equals(table)
    assert feather.read_table(path).equals(table)
    if table is TABLE:
        assert pl.read_ipc(path).to_arrow().to_pylist() == table.to_pylist()
    # What is written reads back, as a reader and as a row count.
    assert IOBase(str(path)).read_arrow_reader().read_all().equals(table)
    assert IOBase(str(path)).row_size == table.num_rows


def test_a_stream_name_keeps_the_stream_format(tmp_path):
    path = tmp_path / "t.arrows"
    IOBase(str(path)).overwrite_arrow_reader(batches_of(TABLE))
    assert not path.read_bytes().startswith(b"ARROW1")
    with ipc.open_stream(path) as opened:
        assert opened.read_all().equals(TABLE)


@pytest.mark.parametrize("suffix, opener", [(".arrow", ipc.open_file), (".arrows", ipc.open_stream)])
def test_no_rows_still_write_the_schema_in_the_format(tmp_path, suffix, opener):
    path = tmp_path / f"empty{suffix}"
    IOBase(str(path)).overwrite_arrow_table(TABLE.slice(0, 0))
    assert opener(path).read_all().equals(TABLE.slice(0, 0))


def test_appends_keep_a_pyarrow_file_a_file(tmp_path):
    path = tmp_path / "t.arrow"
    with ipc.new_file(path, TABLE.schema) as writer:
        writer.write_table(TABLE)
    IOBase(str(path)).append_arrow_table(MORE)
    assert is_file(path)
    assert ipc.open_file(path).read_all().to_pylist() == TABLE.to_pylist() + MORE.to_pylist()


def failing_after(table, rows):
    """A reader that yields `rows` rows in batches of 3, then fails."""
    def generate():
        yield from table.slice(0, rows).to_batches(max_chunksize=3)
        raise RuntimeError("the source broke")
    return pa.RecordBatchReader.from_batches(table.schema, generate())


def parquet_rows(path):
    """The rows pyarrow reads, and duckdb alike."""
    table = pq.read_table(path)
    by_duckdb = duckdb.sql(f"select * from read_parquet('{path}')").arrow()
    if not isinstance(by_duckdb, pa.Table):
        by_duckdb = by_duckdb.read_all()
    assert by_duckdb.select(["id", "name"]).to_pylist() == table.select(["id", "name"]).to_pylist()
    return table


class Opened:
    def __init__(self, read):
        self.read = read

    def __call__(self, path):
        return self

    def read_all(self):
        return self.read


@pytest.mark.parametrize("suffix, opener", [
    (".arrow", ipc.open_file),
    (".arrows", ipc.open_stream),
    (".parquet", lambda path: Opened(parquet_rows(path))),
])
def test_each_commit_publishes_a_whole_file_of_the_rows_so_far(tmp_path, suffix, opener):
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    handle.overwrite_arrow_reader(batches_of(TABLE), commit_row_size=4)
    assert opener(path).read_all().to_pylist() == TABLE.to_pylist()
    if suffix == ".parquet":
        # Each commit added its row groups after those before it.
        metadata = pq.ParquetFile(path).metadata
        assert [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)] == [4, 4, 2]
    # A failure after two commits leaves exactly the rows of those commits,
    # as a whole stream or file.
    with pytest.raises(Exception, match="the source broke"):
        handle.overwrite_arrow_reader(failing_after(TABLE, 9), commit_row_size=4)
    assert opener(path).read_all().to_pylist() == TABLE.slice(0, 8).to_pylist()


def test_a_failure_before_the_first_commit_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "t.arrow"
    IOBase(str(path)).overwrite_arrow_table(MORE)
    before = path.read_bytes()
    with pytest.raises(Exception, match="the source broke"):
        IOBase(str(path)).overwrite_arrow_reader(failing_after(TABLE, 6))
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.arrow"]


def test_a_file_refuses_a_second_dictionary_for_a_field(tmp_path):
    path = tmp_path / "t.arrow"
    IOBase(str(path)).overwrite_arrow_table(MORE)
    before = path.read_bytes()
    schema = pa.schema([("tag", pa.dictionary(pa.int32(), pa.string()))])
    first = pa.record_batch([pa.DictionaryArray.from_arrays([0, 1], ["a", "b"])], schema=schema)
    second = pa.record_batch([pa.DictionaryArray.from_arrays([0], ["c"])], schema=schema)
    with pytest.raises(Exception, match="one dictionary per field"):
        IOBase(str(path)).overwrite_arrow_reader(pa.RecordBatchReader.from_batches(schema, [first, second]))
    assert path.read_bytes() == before
    # A stream takes the replacement, as the stream format allows.
    stream = tmp_path / "t.arrows"
    IOBase(str(stream)).overwrite_arrow_reader(pa.RecordBatchReader.from_batches(schema, [first, second]))
    assert ipc.open_stream(stream).read_all().column(0).to_pylist() == ["a", "b", "c"]


WIDE = pa.table({"v": pa.array(range(1_000_000), pa.int64())})


@pytest.mark.parametrize("suffix, options", [
    (".arrow", {}),
    (".arrows", {}),
    (".parquet", {"max_row_group_size": 250_000, "compression": "uncompressed"}),
])
def test_batches_reach_the_staged_file_before_the_write_ends(tmp_path, suffix, options):
    path = tmp_path / f"t{suffix}"
    staged = []

    def on_disk():
        return sum(entry.stat().st_size for entry in os.scandir(tmp_path))

    def generate():
        yield from WIDE.to_batches(max_chunksize=250_000)
        # Some 8 MB have gone by: most of them must be on disk already.
        staged.append(on_disk())
        yield from WIDE.to_batches(max_chunksize=250_000)

    reader = pa.RecordBatchReader.from_batches(WIDE.schema, generate())
    IOBase(str(path)).overwrite_arrow_reader(reader, **options)
    assert staged[0] > 4_000_000
    read = pq.read_table(path) if suffix == ".parquet" else IOBase(str(path)).read_arrow_reader().read_all()
    assert read.num_rows == 2 * WIDE.num_rows


@pytest.mark.parametrize("suffix", [".arrow", ".arrows"])
def test_a_local_file_cut_anywhere_is_an_error_never_a_crash(tmp_path, suffix):
    whole = tmp_path / f"whole{suffix}"
    IOBase(str(whole)).overwrite_arrow_reader(batches_of(TABLE))
    data = whole.read_bytes()
    cut = tmp_path / f"cut{suffix}"
    # Inside the schema, inside a batch's metadata and inside its body: the
    # end inside a message is refused; the end between two messages is a
    # shorter stream.
    for length in range(1, len(data), 7):
        cut.write_bytes(data[:length])
        try:
            got = IOBase(str(cut)).read_arrow_reader().read_all()
        except Exception:
            continue
        assert got.to_pylist() == TABLE.slice(0, got.num_rows).to_pylist()


@pytest.mark.parametrize("suffix", [".arrows", ".arrows.gz"])
def test_a_stream_cut_inside_a_body_is_refused_naming_the_file_and_the_byte(tmp_path, suffix):
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, TABLE.schema) as writer:
        writer.write_table(TABLE)
    data = sink.getvalue().to_pybytes()
    cut = data[:-20]
    with pytest.raises(OSError, match="bytes for message body"):
        ipc.open_stream(cut).read_all()
    path = tmp_path / f"cut{suffix}"
    if suffix.endswith(".gz"):
        import gzip
        path.write_bytes(gzip.compress(cut))
    else:
        path.write_bytes(cut)
    handle = IOBase(str(path))
    for road in (lambda: handle.read_arrow_reader().read_all(), lambda: handle.row_size):
        with pytest.raises(ValueError) as refused:
            road()
        message = str(refused.value)
        assert f"truncated IPC stream {handle.uri}: expected the " in message
        assert "bytes of a message body at byte" in message and message.endswith("got the end of the stream")
        assert "failed to fill" not in message


def test_an_empty_local_file_reads_as_no_batches(tmp_path):
    path = tmp_path / "empty.arrow"
    path.write_bytes(b"")
    assert IOBase(str(path)).read_arrow_reader().read_all().num_rows == 0
