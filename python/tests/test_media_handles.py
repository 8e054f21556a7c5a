"""The `Ipc` and `Parquet` media handles against pyarrow and duckdb: streams
of every layout pyarrow writes (dictionaries, nested columns, lz4 and zstd
bodies, whole streams gzip- or zstd-coded, IPC files) read equal over local,
memory and object-store handles, with row and column counts equal to
pyarrow's; what the handles write read back by pyarrow; Parquet files of
several row groups, dictionaries, nested columns, key/value metadata and
each compression read equal to `read_table`, their footer summary equal to
`read_metadata` and duckdb's `parquet_metadata()`; a threaded read through
a pyarrow filesystem that finishes; and failed coding copies onto a media
handle that leave its rows."""
import gzip
import io
import subprocess
import sys

import pyarrow as pa
import pyarrow.fs as pafs
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native
from kestrum._native import IOBase
from store_servers import TOOL
from test_object_store_classes import azure_store, gcs_store, s3_store  # noqa: F401 (the store fixtures)
from test_record_reads import IPC, KINDS, PARQUET

zstandard = pytest.importorskip("zstandard")

pytestmark = pytest.mark.usefixtures("isolated_store_environment")


def varied(rows=60):
    """Every column kind the cross-checks care about, with nulls."""
    return pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "text": pa.array([f"t{i}" if i % 3 else None for i in range(rows)]),
        "kind": pa.array([["buy", "sell", None][i % 3] for i in range(rows)]).dictionary_encode(),
        "tags": pa.array([[{"k": f"a{i}"}, {"k": None}] if i % 4 else None for i in range(rows)],
                         pa.list_(pa.struct([("k", pa.string())]))),
        "point": pa.array([{"x": i, "y": float(i) / 2} for i in range(rows)],
                          pa.struct([("x", pa.int32()), ("y", pa.float64())])),
        "at": pa.array(range(rows), pa.timestamp("ms", "UTC")),
    }).replace_schema_metadata({"origin": "peer"})


def ipc_bytes(table, *, file=False, chunk=7, **options):
    sink = io.BytesIO()
    make = ipc.new_file if file else ipc.new_stream
    with make(sink, table.schema, options=ipc.IpcWriteOptions(**options)) as out:
        for batch in table.to_batches(max_chunksize=chunk):
            out.write_batch(batch)
    return sink.getvalue()


def media_of(handle, media):
    """The media handle of a byte handle, telling a nameless one what it holds."""
    if str(handle.media_type) == "application/octet-stream":
        handle.media_type = media
    return handle.into_media()


# ---- Arrow IPC ------------------------------------------------------------------------------------

IPC_KINDS = ["local path", "buffer", "arrow memory fs", "fsspec memory", "s3 object", "gzip", "zstd"]


@pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")
@pytest.mark.parametrize("options", [{}, {"compression": "lz4"}, {"compression": "zstd"}],
                         ids=["plain", "lz4 bodies", "zstd bodies"])
@pytest.mark.parametrize("kind", IPC_KINDS)
def test_ipc_streams_pyarrow_wrote_read_through_ipc_handles(request, tmp_path, kind, options):
    table = varied()
    data = ipc_bytes(table, **options)
    media = media_of(KINDS[kind](request, tmp_path, data, "data.arrows"), IPC)
    assert type(media) is native.Ipc
    peer = ipc.open_stream(io.BytesIO(data)).read_all()
    got = media.read_arrow_reader().read_all()
    assert got.equals(peer, check_metadata=True)
    assert (media.row_size, media.column_size) == (peer.num_rows, peer.num_columns)


def test_an_ipc_file_reads_as_the_stream_it_embeds(tmp_path):
    table = varied()
    path = tmp_path / "data.arrows"
    path.write_bytes(ipc_bytes(table, file=True, compression="zstd"))
    media = IOBase(str(path)).into_media()
    assert media.read_arrow_reader().read_all().equals(ipc.open_file(path).read_all())
    assert media.row_size == table.num_rows


@pytest.mark.parametrize("make", [
    pytest.param(lambda d: IOBase(str(d / "out.arrows")), id="local"),
    pytest.param(lambda d: IOBase(str(d / "out.arrows.gz")), id="gzip"),
    pytest.param(lambda d: IOBase.from_bytes(b""), id="buffer"),
])
def test_what_an_ipc_handle_writes_open_stream_reads(tmp_path, make):
    table = varied()
    media = media_of(make(tmp_path), IPC)
    media.overwrite_arrow_reader(table.to_reader(max_chunksize=9))
    media.append_arrow_table(table.slice(0, 5))
    stored = media.read_bytes()
    if media.codec == "gzip":
        # The handle presents the decoded stream; the file holds it gzipped.
        assert gzip.decompress((tmp_path / "out.arrows.gz").read_bytes()) == stored
    back = ipc.open_stream(io.BytesIO(stored)).read_all()
    assert back.equals(pa.concat_tables([table, table.slice(0, 5)]), check_metadata=True)
    assert (media.row_size, media.column_size) == (table.num_rows + 5, table.num_columns)


# ---- Parquet --------------------------------------------------------------------------------------

PARQUET_KINDS = ["local path", "buffer", "fsspec memory", "s3 object", "page cache"]


@pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")
@pytest.mark.parametrize("compression", ["none", "snappy", "gzip", "brotli", "lz4", "zstd"])
@pytest.mark.parametrize("kind", PARQUET_KINDS)
def test_parquet_files_pyarrow_wrote_read_through_parquet_handles(request, tmp_path, kind, compression):
    table = varied(500)
    sink = io.BytesIO()
    pq.write_table(table, sink, compression=compression, row_group_size=128)
    data = sink.getvalue()
    media = media_of(KINDS[kind](request, tmp_path, data, "data.parquet"), PARQUET)
    expected = pq.read_table(io.BytesIO(data))
    got = media.read_arrow_reader().read_all()
    assert got.equals(expected, check_metadata=True)
    peer = pq.read_metadata(io.BytesIO(data))
    assert media.row_size == peer.num_rows == 500
    assert media.column_size == len(peer.schema.to_arrow_schema())
    assert len(media.read_parquet_statistics()["row_groups"]) == peer.num_row_groups == 4


def test_counts_answer_from_the_footer_on_plain_handles(tmp_path):
    path = tmp_path / "data.parquet"
    pq.write_table(varied(30), path, row_group_size=7)
    handle = IOBase(str(path))
    assert (handle.row_size, handle.column_size) == (30, 6)
    assert isinstance(handle.record_options(), native.RecordOptions)
    empty = tmp_path / "empty.parquet"
    empty.write_bytes(b"")
    assert (IOBase(str(empty)).row_size, IOBase(str(empty)).column_size) == (0, 0)
    blob = tmp_path / "data.bin"
    blob.write_bytes(b"x")
    for count in ("row_size", "column_size"):
        with pytest.raises(ValueError, match="expected a record encoding this build implements"):
            getattr(IOBase(str(blob)), count)
    with pytest.raises(ValueError, match="expected a record encoding this build implements"):
        IOBase(str(blob)).record_options()


def pyarrow_round_trip(table):
    sink = io.BytesIO()
    pq.write_table(table, sink)
    return pq.read_table(io.BytesIO(sink.getvalue()))


@pytest.mark.parametrize("make", [
    pytest.param(lambda d: IOBase(str(d / "out.parquet")), id="local"),
    pytest.param(lambda d: IOBase.from_fs(pafs.LocalFileSystem(), str(d / "out.parquet")), id="pyarrow local"),
])
def test_what_a_parquet_handle_writes_read_table_and_duckdb_read(tmp_path, make):
    duckdb = pytest.importorskip("duckdb")
    table = varied(300)
    media = media_of(make(tmp_path), PARQUET)
    media.overwrite_arrow_reader(table.to_reader(max_chunksize=70), max_row_group_size=100)
    path = tmp_path / "out.parquet"
    # The schema rides in the footer: dictionaries, zones and the schema's
    # metadata come back as pyarrow's own round trip gives them.
    assert pq.read_table(path).equals(pyarrow_round_trip(table), check_metadata=True)
    assert [pq.read_metadata(path).row_group(i).num_rows for i in range(3)] == [100, 100, 100]
    by_duckdb = duckdb.execute("select id, text, point from read_parquet(?) order by id", [str(path)]).fetchall()
    assert by_duckdb == [(row["id"], row["text"], row["point"]) for row in table.to_pylist()]
    assert media.read_arrow_reader().read_all().equals(pq.read_table(path), check_metadata=True)


def duckdb_chunks(path):
    duckdb = pytest.importorskip("duckdb")
    query = ("select row_group_id, column_id, path_in_schema, row_group_num_rows, total_compressed_size, "
             "total_uncompressed_size, stats_null_count from parquet_metadata(?) order by row_group_id, column_id")
    return duckdb.execute(query, [str(path)]).fetchall()


def test_the_footer_summary_equals_read_metadata_and_duckdb(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    table = varied(400)
    path = tmp_path / "data.parquet"
    pq.write_table(table, path, row_group_size=150, compression="zstd")
    handle = IOBase(str(path))
    summary = handle.read_parquet_statistics()
    (rows, created_by), = duckdb.execute("select num_rows, created_by from parquet_file_metadata(?)",
                                         [str(path)]).fetchall()
    assert summary["num_rows"] == rows == handle.row_size
    assert summary["created_by"] == created_by
    ours = []
    for group_id, group in enumerate(summary["row_groups"]):
        for column_id, chunk in enumerate(group["columns"]):
            ours.append((group_id, column_id, chunk["path"], group["num_rows"], chunk["compressed_size"],
                         chunk["uncompressed_size"], chunk["null_count"]))
    theirs = duckdb_chunks(path)
    # duckdb joins a leaf's path with ", "; the footer's own path uses dots.
    assert [row[:2] + (row[2].replace(", ", "."),) + row[3:] for row in theirs] == ours
    assert [group["num_rows"] for group in summary["row_groups"]] == [150, 150, 100]


# ---- Threads over a pyarrow filesystem ------------------------------------------------------------


def test_a_parquet_read_through_a_pyarrow_filesystem_on_several_threads_finishes(tmp_path):
    # Several row groups over the whole-file limit, read by the column-group
    # readers through an FsFile; a wait that held the interpreter lock would
    # never end, so the read runs in a child with a deadline.
    path = tmp_path / "wide.parquet"
    columns = {f"c{i}": pa.array(range(i, i + 300_000), pa.int64()) for i in range(6)}
    pq.write_table(pa.table(columns), path, row_group_size=60_000, compression="none")
    assert path.stat().st_size > 1_048_577
    script = (
        "import os, pyarrow.fs as fs, pyarrow.parquet as pq\n"
        "from kestrum._native import IOBase\n"
        f"path = {str(path)!r}\n"
        "handle = IOBase.from_fs(fs.LocalFileSystem(), path).into_handle().as_file()\n"
        "assert type(handle).__name__ == 'FsFile', type(handle)\n"
        "got = handle.read_arrow_reader().read_all()\n"
        "assert got.equals(pq.read_table(path))\n"
        "print(os.cpu_count() > 1, got.num_rows)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[1] == "300000"


# ---- Failures onto media handles ------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
@pytest.mark.parametrize("source", ["missing", "not gzip", "cut short"])
def test_a_failed_coding_copy_onto_a_media_handle_keeps_its_rows(tmp_path, suffix, source):
    media = IOBase(str(tmp_path / f"data{suffix}")).into_media()
    media.overwrite_arrow_table(varied())
    before, rows = media.read_bytes(), media.read_arrow_reader().read_all()
    stored = gzip.compress(b"rows that never arrive" * 1000)
    sources = {"missing": None, "not gzip": b"not gzip at all", "cut short": stored[: len(stored) // 2]}
    origin = tmp_path / "source.bin.gz"
    if sources[source] is not None:
        origin.write_bytes(sources[source])
    with pytest.raises((ValueError, OSError)):
        native.LocalPath(origin).decompress_into(media, codec="gzip")
    with pytest.raises((ValueError, OSError)):
        native.LocalPath(tmp_path / "missing.bin").compress_into(media, codec="gzip")
    assert media.read_bytes() == before
    assert media.read_arrow_reader().read_all().equals(rows, check_metadata=True)


# ---- Folders ---------------------------------------------------------------------------------------


def test_a_folder_counts_and_names_the_records_of_its_leaves(tmp_path):
    (tmp_path / "notes.txt").write_text("a note\n")
    (tmp_path / "config.json").write_text("{}")
    for day, rows in (("2024-01-01", 7), ("2024-01-02", 5)):
        (tmp_path / f"day={day}").mkdir()
        pq.write_table(varied(rows), tmp_path / f"day={day}" / "part.parquet", row_group_size=3)
    folder = native.LocalFolder(str(tmp_path))
    # The first leaf of a non-text encoding names the options; the text and
    # JSON leaves are passed over.
    assert type(folder.record_options()) is native.RecordOptions
    assert str(folder.record_options().mime_type) == PARQUET
    assert folder.row_size == 12
    assert folder.column_size == 7  # the leaves' columns and the partition column
    assert folder.read_arrow_reader().read_all().num_rows == 12
    # Text leaves alone give their options; nothing at all is refused.
    only_text = tmp_path / "text"
    only_text.mkdir()
    (only_text / "a.txt").write_text("x\n")
    assert type(native.LocalFolder(str(only_text)).record_options()) is native.TextOptions
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(ValueError, match="expected a record encoding this build implements .*got inode/directory"):
        native.LocalFolder(str(empty)).record_options()


def test_a_written_parquet_file_keeps_zones_dictionaries_and_schema_metadata(tmp_path):
    table = pa.table({
        "at": pa.array([0, 3_600_000_000], pa.timestamp("us", "Europe/Paris")),
        "kind": pa.array(["a", "b"]).dictionary_encode(),
    }).replace_schema_metadata({"origin": "kestrum"})
    IOBase(str(tmp_path / "t.parquet")).overwrite_arrow_table(table)
    back = pq.read_table(tmp_path / "t.parquet")
    assert back.schema.field("at").type == pa.timestamp("us", "Europe/Paris")
    assert pa.types.is_dictionary(back.schema.field("kind").type)
    assert back.schema.metadata == {b"origin": b"kestrum"}
    assert back.equals(table)


def test_a_text_handle_counts_its_records_and_columns(tmp_path):
    (tmp_path / "t.txt").write_text("a\nb\nc\n")
    plain = IOBase(str(tmp_path / "t.txt"))
    text = IOBase(str(tmp_path / "t.txt")).into_text()
    assert type(text) is native.Text
    assert text.row_size == plain.row_size == 3
    assert text.column_size == plain.column_size == len(text.read_arrow_reader().schema)


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
@pytest.mark.parametrize("algorithm", ["xxh32", "xxh64", "xxh3-64", "xxh3-128"])
def test_a_record_handle_of_no_file_digests_as_empty_input(tmp_path, suffix, algorithm):
    missing = IOBase(str(tmp_path / f"none{suffix}"))
    empty_path = tmp_path / "empty.bin"
    empty_path.write_bytes(b"")
    empty = IOBase(str(empty_path)).read_digest(algorithm)
    assert missing.read_digest(algorithm) == empty
    assert missing.read_range_digest(0, 10, algorithm) == empty
    assert not (tmp_path / f"none{suffix}").exists()
