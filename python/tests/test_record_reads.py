"""Record reads from Python on every storage handle kind: Arrow IPC streams
and Parquet files written by pyarrow read back equal through
read_arrow_reader (local files and paths, pyarrow and fsspec filesystems,
the object stores on moto, the GCS emulator and Azurite, buffers, page
caches, zip members, gzip- and zstd-coded files), the refusal of Parquet
behind a coding, the effective options of keywords, pulls that fail midway,
the native scanners, Python rows and dataclasses, and the conversion into
record media."""
import dataclasses
import gzip
import io
import itertools
import threading
import zipfile

import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.fs as pafs
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native
from kestrum._native import IOBase, S3File
from store_servers import TOOL, run_tool
from test_object_store_classes import azure_store, gcs_store, s3_store  # noqa: F401 (the store fixtures)

zstandard = pytest.importorskip("zstandard")
fsspec = pytest.importorskip("fsspec")

pytestmark = pytest.mark.usefixtures("isolated_store_environment")

IPC = "application/vnd.apache.arrow.stream"
PARQUET = "application/vnd.apache.parquet"
EXTENSION = {"ipc": "arrows", "parquet": "parquet"}
MEDIA = {"ipc": IPC, "parquet": PARQUET}


def sample_table(rows=3000):
    return pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "name": pa.array([None if i % 7 == 0 else f"n{i}" for i in range(rows)]),
        "score": pa.array([i / 4 for i in range(rows)], pa.float64()),
    })


def encoded(encoding, table, **parquet_options):
    sink = io.BytesIO()
    if encoding == "ipc":
        with ipc.new_stream(sink, table.schema) as out:
            for batch in table.to_batches(max_chunksize=1000):
                out.write_batch(batch)
    else:
        pq.write_table(table, sink, **parquet_options)
    return sink.getvalue()


def put_object(store, key, data):
    container = f"reads{abs(hash(store.scheme)) % 1000}"
    if not getattr(store, "made", False):
        store.container(container)
        store.made = True
    done = run_tool(f"{store.scheme}://any/", "put", container, key, options=list(store.options.items()), data=data)
    assert done.code == 0, done.err
    return S3File(store.uri(container, key), options=store.options)


_memory_roots = itertools.count()


def fsspec_memory(data, name):
    memory = fsspec.filesystem("memory")
    root = f"/reads-{next(_memory_roots)}"
    memory.mkdir(root)
    fs = pafs.PyFileSystem(pafs.FSSpecHandler(memory))
    with fs.open_output_stream(f"{root}/{name}") as out:
        out.write(data)
    return IOBase.from_fs(fs, f"{root}/{name}")


def mock_memory(data, name):
    fs = pafs._MockFileSystem()
    with fs.open_output_stream(name) as out:
        out.write(data)
    return IOBase.from_fs(fs, name)


def zip_member(folder, data, name):
    archive = folder / "archive.zip"
    with zipfile.ZipFile(archive, "w") as out:
        out.writestr(f"inner/{name}", data)
    return IOBase.from_uri(f"{archive.as_uri()}#inner/{name}")


def coded(folder, data, name, suffix, compress):
    path = folder / f"{name}.{suffix}"
    path.write_bytes(compress(data))
    return IOBase.from_uri(path.as_uri())


# Each kind: (request, folder, stored bytes, file name) -> (handle, options the read needs).
KINDS = {
    "local path": lambda r, d, data, name: (d.joinpath(name).write_bytes(data), IOBase(str(d / name)))[1],
    "local file": lambda r, d, data, name: (d.joinpath(name).write_bytes(data),
                                            native.LocalFile((d / name).as_uri()))[1],
    "pyarrow local": lambda r, d, data, name: (d.joinpath(name).write_bytes(data),
                                               IOBase.from_fs(pafs.LocalFileSystem(), str(d / name)))[1],
    "arrow memory fs": lambda r, d, data, name: mock_memory(data, name),
    "fsspec memory": lambda r, d, data, name: fsspec_memory(data, name),
    "s3 object": lambda r, d, data, name: put_object(r.getfixturevalue("s3_store"), f"{d.name}/{name}", data),
    "gcs object": lambda r, d, data, name: put_object(r.getfixturevalue("gcs_store"), f"{d.name}/{name}", data),
    "azure blob": lambda r, d, data, name: put_object(r.getfixturevalue("azure_store"), f"{d.name}/{name}", data),
    "buffer": lambda r, d, data, name: IOBase.from_bytes(data),
    "page cache": lambda r, d, data, name: (d.joinpath(name).write_bytes(data),
                                            native.LocalFile((d / name).as_uri()).buffered(page_size=4096))[1],
    "zip member": lambda r, d, data, name: zip_member(d, data, name),
    "gzip": lambda r, d, data, name: coded(d, data, name, "gz", gzip.compress),
    "zstd": lambda r, d, data, name: coded(d, data, name, "zst", zstandard.ZstdCompressor().compress),
}
STORES = {"s3 object", "gcs object", "azure blob"}
# Handles whose name does not say what they hold are told by `options`.
NAMELESS = {"buffer"}


@pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")
@pytest.mark.parametrize("encoding", ["ipc", "parquet"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_records_written_by_pyarrow_read_back_equal_on_every_kind(request, tmp_path, kind, encoding):
    table = sample_table()
    handle = KINDS[kind](request, tmp_path, encoded(encoding, table), f"data.{EXTENSION[encoding]}")
    options = {"options": MEDIA[encoding]} if kind in NAMELESS else {}
    if encoding == "parquet" and kind in ("gzip", "zstd"):
        # A compressed Parquet name opens as the stored bytes, which are no
        # Parquet file; the coding is put in front of them only on request.
        with pytest.raises(ValueError, match=f"expected an uncompressed parquet handle, got {kind} coding"):
            handle.read_arrow_reader()
        handle = handle.into_coded()
    got = handle.read_arrow_reader(**options).read_all()
    assert got.column_names == table.column_names
    assert got.schema.types == table.schema.types
    assert got.to_pylist() == table.to_pylist()


@pytest.mark.parametrize("suffix,coding,compress", [
    ("gz", "gzip", gzip.compress),
    ("zst", "zstd", lambda data: zstandard.ZstdCompressor().compress(data)),
])
def test_parquet_bytes_stored_coded_are_refused_without_the_coding(tmp_path, suffix, coding, compress):
    # A coded handle decodes what it reads (above); the stored bytes of a
    # name that declares a coding are no Parquet file.
    path = tmp_path / f"data.parquet.{suffix}"
    path.write_bytes(compress(encoded("parquet", sample_table())))
    stored = native.LocalFile(path.as_uri())
    with pytest.raises(ValueError, match=f"expected an uncompressed parquet handle, got {coding} coding; parquet "
                                         "compresses internally"):
        stored.read_arrow_reader()


# ---- Options --------------------------------------------------------------------------------------------


@pytest.fixture
def parquet_file(tmp_path):
    path = tmp_path / "data.parquet"
    pq.write_table(sample_table(), path, row_group_size=1000)
    return path


@pytest.fixture
def ipc_file(tmp_path):
    path = tmp_path / "data.arrows"
    path.write_bytes(encoded("ipc", sample_table()))
    return path


def test_keywords_set_on_the_handles_own_options(parquet_file, ipc_file):
    reader = IOBase(str(parquet_file)).read_arrow_reader(batch_row_size=400, max_row_size=1000)
    sizes = [batch.num_rows for batch in reader]
    assert sum(sizes) == 1000 and max(sizes) <= 400
    assert IOBase(str(ipc_file)).read_arrow_reader(max_row_size=1500).read_all().num_rows == 1500
    # An Ellipsis keeps what the options had; keywords are still given.
    assert IOBase(str(parquet_file)).read_arrow_reader(batch_row_size=...).read_all().num_rows == 3000


def test_options_as_media_text_name_the_encoding(parquet_file):
    data = parquet_file.read_bytes()
    got = IOBase.from_bytes(data).read_arrow_reader(options=PARQUET).read_all()
    assert got.to_pylist() == sample_table().to_pylist()
    with pytest.raises(TypeError, match="expected a kestrum.MediaType, kestrum.MimeType, or media string"):
        IOBase.from_bytes(data).read_arrow_reader(options=5)


def test_a_handle_naming_no_record_encoding(tmp_path, ipc_file):
    blob = tmp_path / "data.bin"
    blob.write_bytes(ipc_file.read_bytes())
    with pytest.raises(ValueError, match=r"invalid record value at \$: expected a record encoding this build "
                                         r"implements .*got application/octet-stream"):
        IOBase(str(blob)).read_arrow_reader(batch_row_size=1000)
    # read_arrow falls back to the Arrow IPC stream defaults when keywords are given.
    rows = sum(len(column) for column in IOBase(str(blob)).read_arrow(batch_row_size=1000))
    assert rows == 3000


def test_keywords_are_checked_in_order_before_anything_is_read(tmp_path):
    missing = IOBase(str(tmp_path / "missing.parquet"))
    with pytest.raises(AttributeError, match="no_such_option"):
        missing.read_arrow_reader(max_row_size=10, no_such_option=1, batch_row_size=5)
    with pytest.raises(AttributeError, match="no_such_option"):
        missing.scan_arrow(no_such_option=1)
    with pytest.raises(AttributeError, match="mime_type"):
        missing.read_arrow_reader(mime_type=IPC)


# ---- Failures -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["missing.arrows", "missing.parquet"])
def test_a_missing_file_is_not_an_empty_one(tmp_path, name):
    missing = IOBase(str(tmp_path / name))
    with pytest.raises(FileNotFoundError) as storage:
        missing.read_arrow_reader()
    # The members that do not map storage failures raise the same message as a ValueError.
    for read in (missing.read_arrow_field, missing.read_records, missing.read_pandas_frame):
        with pytest.raises(ValueError) as refused:
            read()
        assert type(refused.value) is ValueError and str(refused.value) == str(storage.value)


def test_the_root_field_of_a_missing_file_needs_nothing_stored_when_the_options_give_it(tmp_path):
    missing = IOBase(str(tmp_path / "missing.parquet"))
    declared = native.RecordOptions(PARQUET)
    declared.field = pa.schema([("id", pa.int64())])
    assert [child.name for child in missing.read_arrow_field(options=declared)] == ["id"]
    # Text records have the same root whether the file exists or not.
    missing = IOBase(str(tmp_path / "missing.log"))
    text = native.TextOptions()
    text.rowheader = "^(?P<n>\\d+) "
    root = missing.read_arrow_field(options=text)
    (tmp_path / "present.log").write_bytes(b"1 a line\n")
    assert root == IOBase(str(tmp_path / "present.log")).read_arrow_field(options=text)
    assert root == text.source_field()
    # A folder's text records carry its partition columns.
    (tmp_path / "tree" / "year=2024").mkdir(parents=True)
    (tmp_path / "tree" / "year=2024" / "a.log").write_bytes(b"1 a line\n")
    folder_root = IOBase(str(tmp_path / "tree") + "/").read_arrow_field(options=text)
    assert [child.name for child in folder_root][-1] == "year"


def zip_folder_of_parquet(tmp_path):
    sink = io.BytesIO()
    pq.write_table(pa.table({"id": [1, 2]}), sink)
    archive = tmp_path / "folder.zip"
    with zipfile.ZipFile(archive, "w") as out:
        out.writestr("tree/a.parquet", sink.getvalue())
    return IOBase.from_uri(f"{archive.as_uri()}#tree/")


def local_folder_of_parquet(tmp_path):
    (tmp_path / "tree").mkdir()
    pq.write_table(pa.table({"id": [1, 2]}), tmp_path / "tree" / "a.parquet")
    return native.LocalFolder(str(tmp_path / "tree"))


@pytest.mark.parametrize("folder", [zip_folder_of_parquet, local_folder_of_parquet], ids=["zip", "local"])
def test_a_folder_read_whole_needs_options_naming_its_encoding(tmp_path, folder):
    handle = folder(tmp_path)
    with pytest.raises(ValueError, match=r"got inode/directory$"):
        handle.read_arrow()
    assert sum(len(column) for column in handle.read_arrow(options=PARQUET)) == 2


def test_a_pull_that_fails_midway_raises_pyarrows_class_and_ends(tmp_path, ipc_file):
    data = ipc_file.read_bytes()
    truncated = tmp_path / "truncated.arrows"
    truncated.write_bytes(data[: len(data) * 2 // 3])
    batches = iter(IOBase(str(truncated)).read_arrow_reader())
    assert next(batches).num_rows == 1000
    with pytest.raises(pa.ArrowInvalid):
        for _ in range(3):
            next(batches)
    with pytest.raises(StopIteration):
        next(batches)


def test_a_batch_the_declared_columns_do_not_fit_names_the_declared_columns(tmp_path):
    batches = [pa.record_batch({"a": pa.array(values)}) for values in (["1", "2"], ["x"], ["3"])]
    path = tmp_path / "a.arrows"
    with ipc.new_stream(str(path), batches[0].schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    declared = native.Field.from_arrow(pa.field("root", pa.struct([pa.field("a", pa.int32())])))
    pulled = iter(IOBase(str(path)).read_arrow_reader(field=declared))
    assert next(pulled).column(0).to_pylist() == [1, 2]
    with pytest.raises(pa.ArrowInvalid, match="the declared columns could not be applied: .*'x'"):
        next(pulled)


def test_batches_carry_the_schema_metadata(tmp_path):
    table = sample_table(10).replace_schema_metadata({"origin": "test"})
    path = tmp_path / "meta.arrows"
    path.write_bytes(encoded("ipc", table))
    reader = IOBase(str(path)).read_arrow_reader()
    assert reader.schema.metadata == {b"origin": b"test"}
    assert all(batch.schema.metadata == {b"origin": b"test"} for batch in reader)


def test_the_arrow_field_and_the_serie_reader(parquet_file):
    field = IOBase(str(parquet_file)).read_arrow_field()
    assert isinstance(field, native.Field)
    assert [child.name for child in field] == ["id", "name", "score"]
    assert sum(len(column) for column in IOBase(str(parquet_file)).read_arrow()) == 3000


# ---- Scanners -------------------------------------------------------------------------------------------


def test_scan_arrow_hands_a_local_parquet_file_to_pyarrow(parquet_file):
    scanner = IOBase(str(parquet_file)).scan_arrow(batch_row_size=10)
    assert isinstance(scanner, ds.Scanner)
    # pyarrow's own scanner over the path: its batches follow the row groups, not the keyword.
    assert max(batch.num_rows for batch in scanner.to_batches()) == 1000
    streamed = IOBase(str(parquet_file)).scan_arrow(options=PARQUET)
    assert streamed.to_table().to_pylist() == sample_table().to_pylist()


@pytest.mark.parametrize("make", [
    pytest.param(lambda p: IOBase.from_bytes(p.read_bytes()), id="buffer"),
    pytest.param(lambda p: IOBase(str(p)).into_media(), id="media"),
])
def test_scan_arrow_streams_through_the_native_reader_elsewhere(parquet_file, make):
    handle = make(parquet_file)
    options = {"options": PARQUET} if handle.media_type == "application/octet-stream" else {}
    assert handle.scan_arrow(**options).to_table().to_pylist() == sample_table().to_pylist()


def test_scan_polars(parquet_file, ipc_file):
    polars = pytest.importorskip("polars")
    lazy = IOBase(str(parquet_file)).scan_polars()
    assert isinstance(lazy, polars.LazyFrame)
    # polars's own scan over the path, so its pushdown applies.
    assert "parquet" in lazy.explain().lower()
    assert lazy.filter(polars.col("id") < 5).collect()["id"].to_list() == [0, 1, 2, 3, 4]
    streamed = IOBase(str(ipc_file)).scan_polars()
    assert streamed.collect().equals(polars.read_parquet(parquet_file))


# ---- Python rows --------------------------------------------------------------------------------------


@dataclasses.dataclass
class Point:
    id: int
    score: float


def test_read_records_yields_mappings_in_schema_order(parquet_file):
    rows = IOBase(str(parquet_file)).read_records(batch_row_size=700)
    assert isinstance(rows, native.RecordIterator)
    got = list(rows)
    assert got == sample_table().to_pylist()
    assert list(got[0]) == ["id", "name", "score"]


def test_read_records_builds_the_callers_dataclass(parquet_file):
    points = list(IOBase(str(parquet_file)).read_records(Point, max_row_size=3))
    assert points == [Point(0, 0.0), Point(1, 0.25), Point(2, 0.5)]


@pytest.mark.parametrize("cls,named", [(5, "int"), (int, "type")])
def test_read_records_refuses_what_is_no_dataclass(parquet_file, cls, named):
    with pytest.raises(TypeError, match=f"expected a dataclass type or None, got {named}$"):
        IOBase(str(parquet_file)).read_records(cls)


def test_a_record_iterator_stays_on_its_thread(parquet_file):
    rows = IOBase(str(parquet_file)).read_records()
    failures = []

    def pull():
        try:
            next(rows)
        except BaseException as failure:  # the runtime's panic derives from BaseException
            failures.append(failure)

    worker = threading.Thread(target=pull)
    worker.start()
    worker.join()
    assert failures and "unsendable" in str(failures[0])
    assert next(rows)["id"] == 0


def test_empty_batches_yield_no_rows(tmp_path):
    path = tmp_path / "empty.arrows"
    path.write_bytes(encoded("ipc", sample_table(0)))
    assert list(IOBase(str(path)).read_records()) == []
    assert list(IOBase(str(path)).read_pandas()) == []
    frame = IOBase(str(path)).read_pandas_frame()
    assert list(frame.columns) == ["id", "name", "score"] and len(frame) == 0


@pytest.mark.parametrize("rows", [10, 400_000], ids=["read whole", "read by chunks"])
@pytest.mark.parametrize("read", [
    pytest.param(lambda h: h.read_arrow_reader(), id="every row"),
    pytest.param(lambda h: h.read_arrow_reader(max_row_size=10**9), id="bounded"),
    pytest.param(lambda h: h.read_arrow_reader(select="id"), id="selected"),
])
def test_a_row_group_without_rows_between_others_is_read_past(tmp_path, rows, read):
    # pyarrow writes an empty table as a row group whose chunks it places at offset 0.
    table = pa.table({"id": pa.array(range(rows), pa.int64()), "twice": pa.array(range(0, 2 * rows, 2), pa.int64())})
    path = tmp_path / "gap.parquet"
    with pq.ParquetWriter(path, table.schema) as writer:
        for part in (table.slice(0, rows // 2), table.slice(0, 0), table.slice(rows // 2)):
            writer.write_table(part)
    got = read(IOBase(str(path))).read_all()
    assert got.column("id").to_pylist() == list(range(rows))


def test_duckdb_reads_what_kestrum_reads(parquet_file):
    duckdb = pytest.importorskip("duckdb")
    peer = duckdb.sql(f"select id, name, score from read_parquet('{parquet_file}') order by id").fetchall()
    assert peer == [tuple(row.values()) for row in IOBase(str(parquet_file)).read_records()]


# ---- Media handles --------------------------------------------------------------------------------------


def test_into_media_chooses_the_class_by_encoding(tmp_path, parquet_file, ipc_file):
    handle = IOBase(str(parquet_file))
    media = handle.into_media()
    assert type(media) is native.Parquet
    with pytest.raises(ValueError, match="this handle was consumed by a conversion"):
        handle.read_arrow_reader()
    assert media.read_arrow_reader().read_all().to_pylist() == sample_table().to_pylist()
    assert type(IOBase(str(ipc_file)).into_media()) is native.Ipc
    inner = media.into_handle()
    assert type(inner) is native.LocalPath
    blob = tmp_path / "data.bin"
    blob.write_bytes(b"x")
    assert type(IOBase(str(blob)).into_media()) is native.LocalPath
    cached = native.LocalFile(parquet_file.as_uri()).buffered().into_media()
    assert type(cached) is native.Buffered
    assert cached.read_arrow_reader().read_all().num_rows == 3000


def _without_schema_message(table):
    # The stream's messages after its schema message, then the end marker.
    data = encoded("ipc", table)
    schema_end = 8 + int.from_bytes(data[4:8], "little")
    return data[schema_end:]


@pytest.mark.parametrize("stored, declared, message", [
    (b"\xff\xff\xff\xff\x00\x00\x00\x00", False, "Ipc error: Expected schema message, found empty stream."),
    (b"\xff\xff\xff\xff\x00\x00\x00\x00", True, "Ipc error: an IPC stream has no schema message"),
    (None, False, "Ipc error: Expected a schema as the first message in the stream, got: RecordBatch"),
    (None, True, "Ipc error: an IPC record batch appeared before the stream schema"),
], ids=["end marker", "end marker declared", "batch first", "batch first declared"])
def test_an_ipc_stream_without_a_leading_schema_names_what_it_found(tmp_path, stored, declared, message):
    path = tmp_path / "x.arrows"
    path.write_bytes(_without_schema_message(sample_table(5)) if stored is None else stored)
    options = {"field": "row: struct<id: int64>"} if declared else {}
    with pytest.raises(ValueError) as refused:
        IOBase(str(path)).read_arrow_reader(**options)
    assert str(refused.value) == "Arrow schema error: " + message


@pytest.mark.parametrize("stored, message", [
    (b"\xff\xff\xff\xff\x00\x00\x00\x00", "Ipc error: an IPC stream has no schema message"),
    (None, "Ipc error: an IPC record batch appeared before the stream schema"),
], ids=["end marker", "batch first"])
@pytest.mark.parametrize("count", ["column_size", "row_size"])
def test_counts_of_a_stream_without_a_leading_schema_name_what_the_schema_read_found(tmp_path, stored, message, count):
    path = tmp_path / "x.arrows"
    path.write_bytes(_without_schema_message(sample_table(5)) if stored is None else stored)
    with pytest.raises(ValueError) as refused:
        getattr(IOBase(str(path)), count)
    assert str(refused.value) == "Arrow schema error: " + message


@pytest.mark.parametrize("stored, read, message", [
    (None, lambda h: h.read_parquet_geospatial_statistics("nope"),
     "invalid Arrow record value at $.nope: expected a stored geospatial column, got no column named nope"),
    (b"PAR1xyz", lambda h: h.read_parquet_statistics(),
     "EOF: expected an eight-byte Parquet footer tail, got 7 bytes"),
    (b"x" * 100, lambda h: h.read_parquet_statistics(), "Parquet error: expected Parquet magic at the end of the file"),
], ids=["missing column", "short tail", "no magic"])
def test_a_refusal_carried_by_an_arrow_error_reads_as_an_external_error(tmp_path, stored, read, message):
    path = tmp_path / "x.parquet"
    if stored is None:
        pq.write_table(pa.table({"a": [1, 2]}), path)
    else:
        path.write_bytes(stored)
    with pytest.raises(ValueError) as refused:
        read(IOBase(str(path)))
    assert str(refused.value) == "Arrow schema error: External error: " + message


@pytest.mark.parametrize("stored, message", [
    (b"y" * 42 + (100).to_bytes(4, "little") + b"PAR1", "EOF: footer declares 100 metadata bytes in a 50-byte file"),
    (b"x" * 100, "Parquet error: expected Parquet magic at the end of the file"),
], ids=["footer longer than the file", "no magic"])
@pytest.mark.parametrize("road", [
    lambda path: IOBase(str(path)).read_arrow_reader(),
    lambda path: IOBase(str(path)).append_arrow_table(pa.table({"a": [1]})),
    lambda path: IOBase.from_bytes(path.read_bytes()).read_arrow_field(options="application/vnd.apache.parquet"),
], ids=["read", "append", "buffer field"])
def test_every_road_to_a_damaged_footer_names_what_is_wrong_with_it(tmp_path, stored, message, road):
    path = tmp_path / "x.parquet"
    path.write_bytes(stored)
    with pytest.raises(ValueError) as refused:
        road(path)
    assert str(refused.value).endswith(message)
    assert path.read_bytes() == stored
