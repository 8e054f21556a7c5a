"""The record writes of IOBase: every input kind (pyarrow batches, tables
and readers, pandas and polars frames and iterables of them, Python rows)
through every mode, on every handle kind and on objects of moto, the Google
emulator and Azurite, read back by the peers (pyarrow.ipc, pyarrow.parquet,
duckdb); the checks made before any input is
read; the batch and commit cuts of streamed rows; and writes that fail
part-way leaving the stored content as it was."""
import dataclasses
import gzip
import io
import signal
import subprocess
import sys
import tempfile
import uuid
import zipfile

import duckdb
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.fs as pafs
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native
from kestrum._native import IOBase

TABLE = pa.table({"id": pa.array(range(10), pa.int64()), "name": [f"n{i}" for i in range(10)]})
MORE = pa.table({"id": pa.array(range(10, 14), pa.int64()), "name": [f"n{i}" for i in range(10, 14)]})
IPC = "application/vnd.apache.arrow.stream"
PARQUET = "application/vnd.apache.parquet"


def stored_ipc(data):
    return ipc.open_stream(io.BytesIO(data)).read_all()


def duckdb_rows(path):
    by_duckdb = duckdb.sql(f"select * from read_parquet('{path}')").arrow()
    if not isinstance(by_duckdb, pa.Table):
        by_duckdb = by_duckdb.read_all()
    return by_duckdb.to_pylist()


def stored_parquet(data):
    """Stored Parquet bytes read by pyarrow, and by duckdb alike."""
    table = pq.read_table(io.BytesIO(data))
    with tempfile.NamedTemporaryFile(suffix=".parquet") as copy:
        copy.write(data)
        copy.flush()
        assert duckdb_rows(copy.name) == table.to_pylist()
    return table


def peer_read(path):
    """The rows of a local file by the encoding's peers; Parquet by duckdb too."""
    if str(path).endswith(".parquet"):
        table = pq.read_table(path)
        assert duckdb_rows(path) == table.to_pylist()
        return table
    with ipc.open_stream(path) as reader:
        return reader.read_all()


def rows(table):
    return table.select(["id", "name"]).to_pylist()


# ---- Every input kind, every mode ------------------------------------------------------------

# Each input kind: the member's word and the value of a table in that kind.
INPUTS = {
    "arrow_batch": lambda t: t.combine_chunks().to_batches()[0],
    "arrow_table": lambda t: t,
    "arrow_reader": lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=3)),
    "pandas": lambda t: iter([t.slice(0, 2).to_pandas(), t.slice(2).to_pandas()]),
    "pandas_frame": lambda t: t.to_pandas(),
    "polars": lambda t: (pl.from_arrow(t.slice(i, 3)) for i in range(0, t.num_rows, 3)),
    "polars_frame": lambda t: pl.from_arrow(t).lazy(),
    "records": lambda t: iter(t.to_pylist()),
}


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
@pytest.mark.parametrize("kind", list(INPUTS))
def test_every_input_kind_overwrites_and_appends(tmp_path, kind, suffix):
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    assert getattr(handle, f"overwrite_{kind}")(INPUTS[kind](TABLE)) is None
    assert rows(peer_read(path)) == rows(TABLE)
    assert getattr(handle, f"append_{kind}")(INPUTS[kind](MORE)) is None
    assert rows(peer_read(path)) == rows(TABLE) + rows(MORE)
    # The explicit-mode member takes the mode text, trimmed, in any case.
    assert getattr(handle, f"write_{kind}")(INPUTS[kind](MORE), " OverWrite ") is None
    assert rows(peer_read(path)) == rows(MORE)


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
@pytest.mark.parametrize("kind", list(INPUTS))
def test_every_input_kind_merges_by_key(tmp_path, kind, suffix):
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    handle.overwrite_arrow_table(TABLE)
    update = pa.table({"id": pa.array([3, 12], pa.int64()), "name": ["three", "twelve"]})
    assert getattr(handle, f"merge_{kind}")(INPUTS[kind](update), merge_by="id") is None
    expected = rows(TABLE)
    expected[3]["name"] = "three"
    assert rows(peer_read(path)) == expected + [{"id": 12, "name": "twelve"}]


def test_write_arrow_takes_any_arrow_value_and_defaults_to_overwrite(tmp_path):
    path = tmp_path / "t.parquet"
    handle = IOBase(str(path))
    for value in (TABLE, TABLE.to_pandas(), pl.from_arrow(TABLE), TABLE.to_batches()[0],
                  pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches())):
        assert handle.write_arrow(value) is None
        assert rows(peer_read(path)) == rows(TABLE)
    handle.write_arrow(MORE, "append")
    assert rows(peer_read(path)) == rows(TABLE) + rows(MORE)
    # The name presents the Parquet medium, which refuses another encoding;
    # the stored bytes beneath it are overwritten in the encoding the options
    # name only when they hold no file of another one.
    with pytest.raises(ValueError, match="expected Parquet record options, got application/vnd.apache.arrow.stream"):
        handle.write_arrow(MORE, options=IPC)
    assert rows(peer_read(path)) == rows(TABLE) + rows(MORE)
    handle = handle.into_handle()
    with pytest.raises(OSError):
        handle.write_arrow(MORE, options=IPC)
    assert rows(peer_read(path)) == rows(TABLE) + rows(MORE)
    path.write_bytes(b"")
    handle.write_arrow(MORE, options=IPC)
    assert rows(stored_ipc(path.read_bytes())) == rows(MORE)


# A list of batches or tables, or an iterator of batches, is written as the
# rows they hold, never as one column of nested lists.
@pytest.mark.parametrize("value", [
    lambda: TABLE.to_batches() * 2,
    lambda: [TABLE, TABLE],
    lambda: iter(TABLE.to_batches() * 2),
], ids=["batches", "tables", "iterator"])
def test_write_arrow_of_a_list_of_batches_writes_their_rows(tmp_path, value):
    path = tmp_path / "t.parquet"
    IOBase(str(path)).write_arrow(value())
    assert rows(peer_read(path)) == rows(TABLE) * 2


# A later batch of another schema is cast onto the first batch's columns;
# a value that does not convert fails the write, it is never written null.
@pytest.mark.parametrize("make", [list, iter], ids=["list", "iterator"])
def test_a_later_batch_is_cast_onto_the_first_or_fails_the_write(tmp_path, make):
    path = tmp_path / "t.arrows"
    first = pa.record_batch({"id": pa.array([1], pa.int32())})
    IOBase(str(path)).write_arrow(make([first, pa.record_batch({"id": pa.array([7], pa.int64())})]))
    assert peer_read(path).to_pylist() == [{"id": 1}, {"id": 7}]
    with pytest.raises(ValueError, match="Failed to parse string: 'x' as a scalar of type int32"):
        IOBase(str(path)).write_arrow(make([first, pa.record_batch({"id": pa.array(["x"])})]))
    assert peer_read(path).to_pylist() == [{"id": 1}, {"id": 7}]


# A later item holding a column the first item lacks fails the write, in
# every format and from every kind of iterable: its values are never dropped
# without a word, and the stored file stays as it was.
LATER_ITEMS = {
    "batches": lambda h, items: h.write_arrow(items),
    "iterator": lambda h, items: h.write_arrow(iter(items)),
    "tables": lambda h, items: h.write_arrow([pa.Table.from_batches([b]) for b in items]),
    "pandas": lambda h, items: h.overwrite_pandas(iter([b.to_pandas() for b in items])),
    "polars": lambda h, items: h.overwrite_polars(iter([pl.from_arrow(b) for b in items])),
}


# The frame members write records only, so line documents take Arrow items.
LATER_CASES = [(suffix, kind) for suffix in (".parquet", ".arrows", ".jsonl") for kind in LATER_ITEMS
               if suffix != ".jsonl" or kind not in ("pandas", "polars")]


# The first item, a later one that fits it (letter case or list layout aside)
# and the rows the two write, and a later item holding a column, or a field of
# a record column or of a list's records, that the first lacks.
LATER_SHAPES = {
    "column": (pa.record_batch({"id": pa.array([1], pa.int64())}),
               pa.record_batch({"ID": pa.array([2], pa.int64())}), [{"id": 1}, {"id": 2}],
               pa.record_batch({"id": pa.array([3], pa.int64()), "z": ["kept"]}), "z"),
    "field": (pa.record_batch({"s": pa.array([{"a": 1}])}),
              pa.record_batch({"s": pa.array([{"A": 2}])}), [{"s": {"a": 1}}, {"s": {"a": 2}}],
              pa.record_batch({"s": pa.array([{"a": 3, "z": "kept"}])}), "s.z"),
    "item field": (pa.record_batch({"l": pa.array([[{"a": 1}]])}),
                   pa.record_batch({"l": pa.array([[{"a": 2}]], pa.large_list(pa.struct([("a", pa.int64())])))}),
                   [{"l": [{"a": 1}]}, {"l": [{"a": 2}]}],
                   pa.record_batch({"l": pa.array([[{"a": 3, "z": "kept"}]])}), "l.z"),
}


@pytest.mark.parametrize("shape", LATER_SHAPES)
@pytest.mark.parametrize("suffix, kind", LATER_CASES, ids=[f"{s[1:]}-{k}" for s, k in LATER_CASES])
def test_a_later_item_with_a_column_the_first_lacks_fails_the_write(tmp_path, suffix, kind, shape):
    write = LATER_ITEMS[kind]
    first, fitting, written, later, name = LATER_SHAPES[shape]
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    write(handle, [first, fitting])
    stored = path.read_bytes()
    assert handle.read_arrow().into_arrow_reader().read_all().to_pylist() == written
    with pytest.raises(ValueError, match=f'a later item holds column "{name}", which the first item\'s columns lack'):
        write(handle, [first, later])
    assert path.read_bytes() == stored


def test_write_arrow_on_a_structured_document_takes_only_overwrite(tmp_path):
    with pytest.raises(ValueError, match="written whole; expected overwrite, got append"):
        IOBase(str(tmp_path / "t.json")).write_arrow(TABLE, "append")


@pytest.mark.parametrize("suffix, read_back", [
    (".json", lambda path: pl.read_json(path).to_dicts()),
    (".jsonl", lambda path: pa.json.read_json(path).to_pylist()),
    (".yaml", None),
    (".toml", None),
])
def test_write_arrow_writes_a_document_from_every_batch_or_leaves_the_old_one(tmp_path, suffix, read_back):
    """The rows of a reader of many batches make one document, which peers
    read back; an empty reader writes a document of no rows; a row the
    format cannot hold (NaN in JSON, a null in TOML) fails the write, and the
    stored document is the one before it."""
    import pyarrow.json  # noqa: F401  (the peer reader)

    schema = pa.schema([("id", pa.int64()), ("px", pa.float64()), ("sym", pa.string())])
    good = [pa.record_batch([pa.array([i, i + 1]), pa.array([0.5, 1.5]), pa.array(["a", "b"])], schema=schema)
            for i in (0, 2, 4)]
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    handle.write_arrow(iter(good))
    stored = path.read_bytes()
    expected = [{"id": i, "px": [0.5, 1.5][i % 2], "sym": "ab"[i % 2]} for i in range(6)]
    assert handle.read_arrow().into_arrow_reader().read_all().to_pylist() == expected
    if read_back is not None:
        assert read_back(path) == expected
    bad = pa.record_batch([pa.array([6]), pa.array([float("nan")]), pa.array([None], pa.string())], schema=schema)
    if suffix in (".json", ".jsonl", ".toml"):
        with pytest.raises(ValueError, match="cannot represent"):
            handle.write_arrow(iter([good[0], bad, good[1]]))
        assert path.read_bytes() == stored
    handle.write_arrow(pa.RecordBatchReader.from_batches(schema, []))
    assert path.read_bytes() == {".json": b"[]", ".jsonl": b"", ".yaml": b"", ".toml": b'"row" = []\n'}[suffix]


# ---- Handle kinds ---------------------------------------------------------------------------


def local_kind(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    return IOBase(str(path)), path.read_bytes, {}


def local_file_kind(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    path.write_bytes(b"")
    return native.LocalFile(str(path)), path.read_bytes, {}


def foreign_local_kind(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    return IOBase(pafs.LocalFileSystem(), str(path)), path.read_bytes, {}


def fsspec_memory_kind(tmp_path, suffix):
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    name = f"/records/{tmp_path.name}/t{suffix}"
    handle = IOBase(pafs.PyFileSystem(pafs.FSSpecHandler(memory)), name)
    return handle, lambda: memory.cat_file(name), {}


def arrow_memory_kind(tmp_path, suffix):
    fs = pafs._MockFileSystem()
    name = f"records/t{suffix}"

    def stored():
        with fs.open_input_stream(name) as stream:
            return stream.read()

    return IOBase.from_fs(fs, name), stored, {}


def buffer_kind(tmp_path, suffix):
    handle = IOBase.from_bytes(b"")
    return handle, handle.read_bytes, {"options": PARQUET if suffix == ".parquet" else IPC}


def page_cache_kind(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    path.write_bytes(b"")
    return native.LocalFile(str(path)).buffered(page_size=4096), path.read_bytes, {}


def zip_member_kind(tmp_path, suffix):
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("other.txt", "kept")
    handle = IOBase(f"{archive.as_uri()}#t{suffix}")

    def stored():
        handle.close()
        with zipfile.ZipFile(archive) as z:
            assert z.read("other.txt") == b"kept"
            return z.read(f"t{suffix}")

    return handle, stored, {}


def gzip_kind(tmp_path, suffix):
    path = tmp_path / f"t{suffix}.gz"
    return IOBase(str(path)), lambda: gzip.decompress(path.read_bytes()), {}


def zstd_kind(tmp_path, suffix):
    zstandard = pytest.importorskip("zstandard")
    path = tmp_path / f"t{suffix}.zst"
    return IOBase(str(path)), lambda: zstandard.ZstdDecompressor().stream_reader(path.read_bytes()).read(), {}


KINDS = {
    "local": local_kind,
    "local file": local_file_kind,
    "foreign local": foreign_local_kind,
    "arrow memory fs": arrow_memory_kind,
    "fsspec memory": fsspec_memory_kind,
    "buffer": buffer_kind,
    "page cache": page_cache_kind,
    "zip member": zip_member_kind,
    "gzip": gzip_kind,
    "zstd": zstd_kind,
}
CODED = {"gzip", "zstd"}


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_handle_kinds_store_what_the_peers_read(tmp_path, kind, suffix):
    handle, stored, extra = KINDS[kind](tmp_path, suffix)
    decode = stored_parquet if suffix == ".parquet" else stored_ipc
    if suffix == ".parquet" and kind in CODED:
        # Unwrapped, the name still declares its coding, and Parquet
        # compresses internally: nothing is written.
        word = "gzip" if kind == "gzip" else "zstd"
        for write in (handle.overwrite_arrow_table, handle.append_arrow_table):
            with pytest.raises(ValueError, match=f"expected an uncompressed parquet handle, got {word} coding"):
                write(TABLE, **extra)
        assert not list(tmp_path.iterdir())
        # Behind its coding the handle presents Parquet: the file is stored
        # whole in the coding, and the peers read it once decoded.
        handle = handle.into_coded()
    handle.overwrite_arrow_table(TABLE, **extra)
    assert rows(decode(stored())) == rows(TABLE)
    handle.append_records(iter(MORE.to_pylist()), **extra)
    assert rows(decode(stored())) == rows(TABLE) + rows(MORE)


@pytest.fixture(scope="module")
def s3_handle():
    from store_servers import moto_bucket

    with moto_bucket("records") as (url, options):
        yield lambda key: native.S3File(f"s3://records/{key}", options=options)


@pytest.fixture(scope="module")
def azure_handle(tmp_path_factory):
    from store_servers import azurite_command, azurite_connection, run_tool

    if not azurite_command():
        pytest.skip("Azurite is not installed")
    with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
        options = {"connection_string": connection}
        done = run_tool("az://any/", "mkbucket", "records", options=list(options.items()))
        assert done.code == 0, done.err
        yield lambda key: native.S3File(f"az://records/{key}", options=options)


@pytest.fixture(scope="module")
def gcs_handle():
    pytest.importorskip("gcp_storage_emulator")
    from store_servers import gcs_server, run_tool

    with gcs_server() as url:
        options = {"endpoint": url.rstrip("/"), "project_id": "test-project", "region": "us-east1",
                   "anonymous": "true"}
        done = run_tool("gs://any/", "mkbucket", "records", options=list(options.items()))
        assert done.code == 0, done.err
        yield lambda key: native.S3File(f"gs://records/{key}", options=options)


STORE_HANDLES = ["s3_handle", "gcs_handle", "azure_handle"]


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("store", STORE_HANDLES)
@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
def test_object_stores_store_what_the_peers_read(request, store, suffix):
    make = request.getfixturevalue(store)
    key = f"kinds/{request.node.name}{suffix}".replace("[", "-").replace("]", "")
    decode = stored_parquet if suffix == ".parquet" else stored_ipc
    make(key).overwrite_pandas_frame(TABLE.to_pandas())
    assert rows(decode(make(key).read_bytes())) == rows(TABLE)
    make(key).append_polars_frame(pl.from_arrow(MORE))
    assert rows(decode(make(key).read_bytes())) == rows(TABLE) + rows(MORE)


# An overwrite reads the stored file's root first: bytes that are no file of
# the encoding (another format, a damaged file) are refused, and stay.
@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("suffix, stored, message", [
    (".parquet", b"a,b\n1,2\n", "expected Parquet magic"),
    (".parquet", b"PAR1" + b"\0" * 8 + b"PAR1", "thrift"),
    (".arrows", b"not an ipc stream at all", None),
    (".avro", b"Obj\x02not a container", None),
])
@pytest.mark.parametrize("place", ["local", "s3_handle"])
def test_an_overwrite_refuses_a_stored_file_of_another_kind(request, tmp_path, place, suffix, stored, message):
    if place == "local":
        (tmp_path / f"t{suffix}").write_bytes(stored)
        handle = IOBase(str(tmp_path / f"t{suffix}"))
    else:
        handle = request.getfixturevalue(place)(f"other/{uuid.uuid4().hex}{suffix}")
        handle.write_bytes(stored)
    with pytest.raises((ValueError, OSError), match=message):
        handle.overwrite_arrow_table(TABLE)
    assert handle.read_bytes() == stored


# ---- Batches and commits of streamed rows ---------------------------------------------------


def test_rows_are_cut_at_the_batch_size_and_never_across_a_commit(tmp_path):
    path = tmp_path / "t.arrows"
    seen = {}

    def generated():
        for i in range(6000):
            if i in (3000, 5500):
                # Every commit so far is already published when its next
                # batch is asked for.
                seen[i] = peer_read(path).num_rows if path.exists() else 0
            yield {"id": i, "name": f"n{i}"}

    IOBase(str(path)).overwrite_records(generated(), batch_row_size=1000, commit_row_size=2500)
    with ipc.open_stream(path) as reader:
        sizes = [batch.num_rows for batch in reader]
    assert sizes == [1000, 1000, 500, 1000, 1000, 500, 1000]
    assert seen == {3000: 2500, 5500: 5000}
    assert peer_read(path).column("id").to_pylist() == list(range(6000))


def test_max_row_size_takes_no_row_past_the_bound(tmp_path):
    taken = []

    def endless():
        i = 0
        while True:
            taken.append(i)
            yield {"id": i}
            i += 1

    path = tmp_path / "t.arrows"
    IOBase(str(path)).overwrite_records(endless(), max_row_size=10, batch_row_size=4)
    assert peer_read(path).column("id").to_pylist() == list(range(10))
    assert taken == list(range(10))


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
def test_bounds_hold_for_overwrites_of_arrow_data_as_for_appends(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    table = pa.table({"id": list(range(10))})
    handle.overwrite_arrow_table(table, max_row_size=3)
    assert peer_read(path).column("id").to_pylist() == [0, 1, 2]
    handle.append_arrow_table(table, max_row_size=3)
    assert peer_read(path).column("id").to_pylist() == [0, 1, 2, 0, 1, 2]


@dataclasses.dataclass
class Point:
    x: int
    label: str


def test_record_shapes_and_declared_fields(tmp_path):
    path = tmp_path / "t.arrows"
    handle = IOBase(str(path))
    handle.overwrite_records([Point(1, "a"), Point(2, "b")])
    assert peer_read(path).to_pylist() == [{"x": 1, "label": "a"}, {"x": 2, "label": "b"}]
    field = pa.field("row", pa.struct([("x", pa.int32()), ("label", pa.string())]), nullable=False)
    handle.overwrite_records([(1, "a"), {"x": 2, "label": "b"}], field=field)
    stored = peer_read(path)
    # The declared rows fit the stored root, which stays.
    assert stored.schema.field("x").type == pa.int64()
    assert stored.to_pylist() == [{"x": 1, "label": "a"}, {"x": 2, "label": "b"}]
    fresh = tmp_path / "fresh.arrows"
    IOBase(str(fresh)).overwrite_records([(1, "a"), {"x": 2, "label": "b"}], field=field)
    assert peer_read(fresh).schema.field("x").type == pa.int32()
    assert peer_read(fresh).to_pylist() == [{"x": 1, "label": "a"}, {"x": 2, "label": "b"}]
    # Sequence rows after the first batch are named by its columns.
    handle.overwrite_records([{"x": 1, "label": "a"}, (2, "b")], batch_row_size=1)
    assert peer_read(path).to_pylist() == [{"x": 1, "label": "a"}, {"x": 2, "label": "b"}]
    handle.overwrite_records([], field=field)
    assert peer_read(path).num_rows == 0 and peer_read(path).schema.names == ["x", "label"]


@pytest.mark.parametrize(
    "records, keywords, exception, message",
    [
        ({"a": 1}, {}, TypeError, "expected an iterable of records, got one mapping; wrap it in a list"),
        (5, {}, TypeError, "expected an iterable of mapping, sequence, or dataclass records, got int"),
        ([], {}, ValueError, "empty records cannot infer a field; declare options.field"),
        (["ab"], {}, TypeError, "expected a row as a mapping or a sequence of its values, got a string"),
        ([(1, 2)], {}, TypeError, "no field on the options naming the columns they fill"),
        ([{"a": 1}, (1,)], {}, TypeError, "no field on the options naming the columns they fill"),
        ([(1,)], {"field": "row: struct<a: int64, b: int64>"}, ValueError, "got a row missing 'b'"),
        ([(1, 2, 3)], {"field": "row: struct<a: int64, b: int64>"}, ValueError, "more values than the schema"),
    ],
)
def test_records_refused_before_anything_is_written(tmp_path, records, keywords, exception, message):
    path = tmp_path / "t.arrows"
    path.write_bytes(b"old")
    with pytest.raises(exception, match=message):
        IOBase(str(path)).overwrite_records(records, **keywords)
    assert path.read_bytes() == b"old"


# ---- Checks before the input is read ---------------------------------------------------------


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda h: h.merge_arrow_batch(object()), ValueError,
         "invalid record value at \\$.merge_by: write mode merge requires at least one merge_by column"),
        (lambda h: h.overwrite_records(object(), merge_by="id"), ValueError,
         "write mode overwrite does not accept merge_by; use merge mode for keyed writes"),
        (lambda h: h.write_arrow_reader(object(), "upsert"), ValueError,
         'invalid mode expression at byte 0: expected one of overwrite, append, merge, readonly, random, got "upsert"'),
        (lambda h: h.write_arrow_reader(object(), 1), TypeError, "mode"),
        (lambda h: h.append_arrow_table(object(), commit_row_size=0), ValueError,
         "expected commit_row_size to be a non-zero row count, got 0"),
        (lambda h: h.merge_records(object(), merge_by="id", max_row_size=10), ValueError,
         "got max_row_size = 10 with merge_by `id`"),
        (lambda h: h.merge_records(object(), merge_by="id", max_row_size=10, max_byte_size=4096), ValueError,
         "got max_row_size = 10 and max_byte_size = 4096 with merge_by"),
        (lambda h: h.overwrite_arrow_table(object(), max_byte_size=0), TypeError,
         "expected a pyarrow.Table, got object"),
        (lambda h: h.overwrite_arrow_table(object(), colour="red"), AttributeError, "colour"),
        (lambda h: h.overwrite_arrow_table(object(), options=5), TypeError, "media"),
    ],
)
def test_refusals_come_before_the_input_is_looked_at(tmp_path, call, exception, message):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path)
    before = path.read_bytes()
    with pytest.raises(exception, match=message):
        call(IOBase(str(path)))
    assert path.read_bytes() == before


def test_a_zero_bound_settles_the_write_without_its_input(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path)
    handle = IOBase(str(path))
    assert handle.append_pandas(5, max_row_size=0) is None
    assert rows(peer_read(path)) == rows(TABLE)
    field = pa.field("row", pa.struct([("a", pa.int64()), ("b", pa.string())]), nullable=False)
    assert handle.overwrite_arrow_table(object(), max_byte_size=0, field=field) is None
    stored = peer_read(path)
    assert stored.num_rows == 0 and stored.schema.names == ["a", "b"]


@pytest.mark.parametrize("mode", ["readonly", "random"])
@pytest.mark.parametrize("write, door", [
    (lambda h, mode: h.write_arrow_table(TABLE, mode, max_row_size=0), "write_arrow_reader"),
    (lambda h, mode: h.write_arrow_batch(TABLE.to_batches()[0], mode, max_byte_size=0), "write_arrow_batch"),
])
def test_a_zero_bound_does_not_turn_a_mode_that_writes_nothing_into_success(tmp_path, mode, write, door):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path)
    with pytest.raises(ValueError, match=f"write mode readonly or random is not supported for {door}"):
        write(IOBase(str(path)), mode)
    assert rows(peer_read(path)) == rows(TABLE)


@pytest.mark.parametrize("suffix", [".parquet", ".arrows"])
@pytest.mark.parametrize("bound", ["max_row_size", "max_byte_size"])
def test_a_zero_bound_overwrite_without_a_field_stores_no_rows_under_the_input_schema(tmp_path, suffix, bound):
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(TABLE)
    IOBase(str(path)).overwrite_arrow_table(TABLE, **{bound: 0})
    stored = peer_read(path)
    assert stored.num_rows == 0 and stored.schema.names == TABLE.schema.names


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda h: h.write_arrow_batch(TABLE.to_batches()[0], "readonly"), ValueError,
         "write mode readonly or random is not supported for write_arrow_batch"),
        (lambda h: h.write_arrow_table(TABLE, "random"), ValueError,
         "write mode readonly or random is not supported for write_arrow_reader"),
        (lambda h: h.overwrite_arrow_reader(TABLE), TypeError,
         "expected a pyarrow.RecordBatchReader or Arrow C stream reader, got pyarrow.lib.Table"),
        (lambda h: h.overwrite_arrow_batch(TABLE), TypeError, "expected a pyarrow.RecordBatch, got pyarrow.lib.Table"),
        (lambda h: h.overwrite_arrow_table(TABLE.to_batches()[0]), TypeError,
         "expected a pyarrow.Table, got pyarrow.lib.RecordBatch"),
        (lambda h: h.overwrite_pandas([]), ValueError,
         "expected at least one item to take a schema from, got an empty iterable"),
        (lambda h: h.overwrite_pandas([1, TABLE.to_pandas()]), TypeError, "expected one pandas frame, got int"),
        (lambda h: h.overwrite_pandas(1), TypeError, "expected a pandas frame or an iterable of them, got int"),
        (lambda h: h.overwrite_pandas_frame(pl.from_arrow(TABLE)), TypeError,
         "expected one pandas frame, got polars.dataframe.frame.DataFrame"),
        (lambda h: h.overwrite_polars_frame(TABLE.to_pandas()), TypeError,
         "expected one polars frame, got pandas.DataFrame"),
    ],
)
def test_inputs_of_the_wrong_kind_are_refused_by_name(tmp_path, call, exception, message):
    path = tmp_path / "t.arrows"
    path.write_bytes(b"old")
    with pytest.raises(exception, match=message):
        call(IOBase(str(path)))
    assert path.read_bytes() == b"old"


def test_a_consumed_handle_refuses_every_write(tmp_path):
    handle = IOBase(str(tmp_path / "t.arrows"))
    handle.buffered()
    for call in (lambda: handle.overwrite_arrow_table(TABLE, options=IPC),
                 lambda: handle.overwrite_arrow_table(TABLE), lambda: handle.write_arrow(TABLE)):
        with pytest.raises(ValueError, match="this handle was consumed by a conversion"):
            call()


def test_a_batch_write_failure_is_a_value_error_and_a_stream_write_failure_is_mapped(tmp_path):
    (tmp_path / "plain").write_bytes(b"a file, not a folder")
    handle = IOBase(str(tmp_path / "plain" / "t.arrows"))
    with pytest.raises(ValueError) as batch_error:
        handle.overwrite_arrow_batch(TABLE.to_batches()[0])
    assert type(batch_error.value) is ValueError
    with pytest.raises(OSError) as stream_error:
        handle.overwrite_arrow_table(TABLE)
    assert str(stream_error.value) == str(batch_error.value)


# ---- Failures part-way leave the stored content -----------------------------------------------


@pytest.mark.parametrize("suffix", [".arrows", ".parquet", ".avro"])
def test_a_source_failing_part_way_is_reported_in_its_own_words(tmp_path, suffix):
    def batches():
        yield from TABLE.to_batches()
        raise ValueError("the source broke")

    path = tmp_path / f"t{suffix}"
    reader = pa.RecordBatchReader.from_batches(TABLE.schema, batches())
    with pytest.raises(ValueError) as failed:
        IOBase(str(path)).overwrite_arrow_reader(reader)
    assert str(failed.value).startswith("Arrow schema error: Invalid: the source broke")
    assert not path.exists()


def frames_then(tail):
    """Two good frames, then what `tail` yields."""
    yield TABLE.slice(0, 5).to_pandas()
    yield TABLE.slice(5).to_pandas()
    yield from tail()


def interrupt():
    signal.raise_signal(signal.SIGINT)
    yield TABLE.to_pandas()


FAILURES = {
    "bad frame": (lambda: frames_then(lambda: iter([1])), ValueError, "TypeError: expected one pandas frame, got int$"),
    "frame that cannot be cast": (lambda: frames_then(lambda: iter([pd.DataFrame({"id": ["x"], "name": ["y"]})])),
                                  ValueError, None),
    "keyboard interrupt": (lambda: frames_then(interrupt), KeyboardInterrupt, None),
}


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_failure_part_way_leaves_a_local_file_as_it_was(tmp_path, failure, suffix):
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    handle.overwrite_arrow_table(MORE)
    before = path.read_bytes()
    frames, exception, message = FAILURES[failure]
    with pytest.raises(exception, match=message):
        handle.overwrite_pandas(frames())
    assert path.read_bytes() == before
    with pytest.raises(exception, match=message):
        handle.append_pandas(frames())
    assert path.read_bytes() == before
    # The handle stays usable.
    handle.append_arrow_table(MORE)
    assert rows(peer_read(path)) == rows(MORE) + rows(MORE)


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("store", STORE_HANDLES)
@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_failure_part_way_leaves_an_object_as_it_was(request, store, failure):
    make = request.getfixturevalue(store)
    key = f"failures/{failure.replace(' ', '-')}.parquet"
    make(key).overwrite_arrow_table(MORE)
    before = make(key).read_bytes()
    frames, exception, message = FAILURES[failure]
    with pytest.raises(exception, match=message):
        make(key).overwrite_pandas(frames())
    assert make(key).read_bytes() == before
    with pytest.raises(exception, match=message):
        make(key).append_pandas(frames())
    assert make(key).read_bytes() == before


def _wide(rows):
    # Over 1 MiB, so that a Parquet read fetches its column chunks by range.
    return pa.table({"id": pa.array(range(rows), pa.int64()), "name": [f"{i:08d}" * 16 for i in range(rows)]})


@pytest.mark.parametrize("suffix", [".arrows", ".arrow", ".parquet", ".avro"])
def test_a_handle_reads_the_rows_it_holds_unpublished(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(_wide(20_000))
    wide = _wide(30_000).slice(25_000)
    with IOBase(str(path)) as handle:
        handle.overwrite_arrow_table(wide)
        # What the handle answers is what it will publish, not the file as it stands.
        assert handle.read_arrow_reader().read_all().column("id").to_pylist() == list(range(25_000, 30_000))
        assert handle.row_size == 5_000
        handle.append_arrow_table(MORE)
        assert handle.row_size == 5_004
        assert handle.read_arrow_reader().read_all().num_rows == 5_004
    assert IOBase(str(path)).read_arrow_reader().read_all().num_rows == 5_004


def test_lines_and_documents_are_read_as_the_handle_holds_them(tmp_path):
    text = tmp_path / "t.txt"
    text.write_bytes(b"old\n")
    lines = tmp_path / "t.jsonl"
    lines.write_bytes(b'{"id": 1}\n')
    with IOBase(str(text)) as handle:
        handle.write_bytes(b"new\nrows\n")
        assert handle.read_arrow_reader().read_all().num_rows == 2
    with IOBase(str(lines)) as handle:
        handle.write_bytes(b'{"id": 2}\n{"id": 3}\n')
        assert [s.as_py() for s in handle.read_arrow()] == [[{"id": 2}, {"id": 3}]]


def test_an_ipc_handle_counts_the_rows_of_a_truncation_not_yet_flushed(tmp_path):
    path = tmp_path / "t.arrows"
    IOBase(str(path)).overwrite_arrow_table(TABLE)
    handle = IOBase(str(path))
    handle.open()
    assert handle.row_size == 10
    handle.truncate(0)
    assert (handle.row_size, handle.read_arrow_reader().read_all().num_rows) == (0, 0)
    handle.pwrite(0, IOBase(str(path)).read_bytes())
    assert handle.read_arrow_reader().read_all().num_rows == 10


@pytest.mark.usefixtures("isolated_store_environment")
def test_an_object_reads_its_pending_bytes(s3_handle):
    stream = io.BytesIO()
    with ipc.new_stream(stream, MORE.schema) as out:
        out.write_table(MORE)
    s3_handle("pending/t.arrows").overwrite_arrow_table(TABLE)
    handle = s3_handle("pending/t.arrows")
    handle.truncate(0)
    handle.pwrite(0, stream.getvalue())
    assert rows(handle.read_arrow_reader().read_all()) == rows(MORE)
    handle.flush()
    assert rows(s3_handle("pending/t.arrows").read_arrow_reader().read_all()) == rows(MORE)


def test_a_failing_with_block_publishes_no_record_write(tmp_path):
    path = tmp_path / "t.arrows"
    IOBase(str(path)).overwrite_arrow_table(MORE)
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="stop"):
        with IOBase(str(path)) as handle:
            handle.overwrite_arrow_table(TABLE)
            raise RuntimeError("stop")
    assert path.read_bytes() == before


def test_frames_and_rows_are_pulled_as_the_writer_asks_for_them(tmp_path):
    pulled = []

    def frames():
        for i in range(3):
            pulled.append(i)
            yield TABLE.slice(i * 3, 3).to_pandas()

    stream = frames()
    IOBase(str(tmp_path / "t.arrows")).overwrite_pandas(stream)
    assert pulled == [0, 1, 2]
    # A later frame with another column order is cast onto the first's root.
    swapped = [TABLE.slice(0, 2).to_pandas(), TABLE.slice(2).select(["name", "id"]).to_pandas()]
    IOBase(str(tmp_path / "t.arrows")).overwrite_pandas(iter(swapped))
    assert rows(peer_read(tmp_path / "t.arrows")) == rows(TABLE)


def test_no_frame_package_is_imported_for_arrow_writes(tmp_path):
    # Built from an IPC stream: pyarrow's own constructors import pandas.
    source = tmp_path / "source.arrows"
    with ipc.new_stream(source, TABLE.schema) as writer:
        writer.write_table(TABLE)
    script = (
        "import sys, pyarrow as pa\n"
        "from kestrum._native import IOBase\n"
        f"table = pa.ipc.open_stream({str(source)!r}).read_all()\n"
        f"handle = IOBase({str(tmp_path / 't.parquet')!r})\n"
        "handle.overwrite_arrow_table(table)\n"
        "handle.append_arrow_reader(pa.RecordBatchReader.from_batches(table.schema, table.to_batches()))\n"
        "handle.write_arrow(table, 'append')\n"
        "print('pandas' in sys.modules, 'polars' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["False", "False"]
    assert rows(peer_read(tmp_path / "t.parquet")) == rows(TABLE) * 3


def chunked(table, sizes):
    """`table` cut into chunks of the given row counts, the rest in the last."""
    pieces, start = [], 0
    for size in sizes:
        pieces.append(table.slice(start, size))
        start += size
    pieces.append(table.slice(start))
    return pa.concat_tables(pieces)


WIDE = pa.table({
    "id": pa.array(range(2_500), pa.int64()),
    "name": pa.array([None if i % 7 == 0 else f"n{i % 300}" for i in range(2_500)]),
    "tags": pa.array([[i, None] if i % 3 else None for i in range(2_500)], pa.list_(pa.int32())),
    "kind": pa.array([("a", "b", "c")[i % 3] for i in range(2_500)]).dictionary_encode(),
    "point": pa.array([{"x": float(i), "y": None} for i in range(2_500)]),
})


@pytest.mark.parametrize("sizes", [[], [1_000, 1_000], [999, 2, 999], [10] * 200, [1, 1_998], [2_499]],
                         ids=["one chunk", "group chunks", "across groups", "small chunks", "one row then most", "all but one"])
@pytest.mark.parametrize("call", ["overwrite_arrow_table", "overwrite_arrow_reader", "overwrite_polars_frame"])
def test_row_groups_hold_the_set_row_count_whatever_the_chunks(tmp_path, sizes, call):
    table = chunked(WIDE, sizes)
    path = tmp_path / "t.parquet"
    handle = IOBase(str(path))
    if call == "overwrite_arrow_table":
        handle.overwrite_arrow_table(table, max_row_group_size=1_000)
    elif call == "overwrite_arrow_reader":
        handle.overwrite_arrow_reader(pa.RecordBatchReader.from_batches(table.schema, table.to_batches()),
                                      max_row_group_size=1_000)
    else:
        table = table.drop_columns(["kind"])
        handle.overwrite_polars_frame(pl.from_arrow(table), max_row_group_size=1_000)
    stored = pq.ParquetFile(path)
    assert [stored.metadata.row_group(i).num_rows for i in range(stored.metadata.num_row_groups)] == [1_000, 1_000, 500]
    assert stored.read().to_pylist() == table.to_pylist()


# ---- Dictionaries of extension values --------------------------------------------------------

UUIDS = pa.array([bytes(15) + bytes([i]) for i in (1, 2)], pa.uuid())


@pytest.mark.parametrize("suffix", [".avro", ".parquet", ".arrows"])
def test_uuid_columns_append_and_merge_whatever_their_bytes(tmp_path, suffix):
    # Random UUIDs are seldom valid UTF-8; the stored root applied to them must take their bytes as they are.
    ids = pa.array([uuid.UUID("12345678-1234-1234-1234-123456789abc").bytes, uuid.UUID(int=2**128 - 1).bytes],
                   pa.uuid())
    table = pa.table({"u": ids}, schema=pa.schema([pa.field("u", pa.uuid(), False)]))
    handle = IOBase(str(tmp_path / f"t{suffix}"))
    handle.overwrite_arrow_table(table)
    handle.append_arrow_table(table)
    expected = [uuid.UUID(bytes=b) for b in ids.storage.to_pylist()]
    assert handle.read_arrow_reader().read_all().column("u").to_pylist() == expected * 2
    handle.merge_arrow_table(table.slice(1), merge_by=["u"])
    assert set(handle.read_arrow_reader().read_all().column("u").to_pylist()) == set(expected)
UUID_DICTIONARY = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, None], pa.int32()), UUIDS)


@pytest.mark.parametrize("suffix", [".arrows", ".parquet"])
@pytest.mark.parametrize(
    "write, path",
    [
        (lambda h: h.overwrite_arrow_table(pa.table({"id": [1, 2, 3, 4], "u": UUID_DICTIONARY})), r"\$\.u"),
        (lambda h: h.overwrite_arrow_table(pa.table({"s": pa.StructArray.from_arrays([UUID_DICTIONARY], ["u"])})),
         r"\$\.s\.u"),
    ],
)
def test_a_dictionary_of_uuids_is_refused_before_a_file_no_reader_opens(tmp_path, suffix, write, path):
    # Both formats name an extension of dictionary values on the dictionary's
    # field, where the Arrow readers (pyarrow's included) take the dictionary
    # for the uuid storage and refuse the file: the write must not succeed.
    target = tmp_path / f"t{suffix}"
    handle = IOBase(str(target))
    handle.overwrite_arrow_table(TABLE)
    before = target.read_bytes()
    with pytest.raises(ValueError, match=path + " is a dictionary of arrow.uuid values"):
        write(handle)
    assert target.read_bytes() == before
    assert rows(peer_read(target)) == rows(TABLE)
    # The dictionary over the storage, or the values decoded, are stored.
    read = pq.read_table if suffix == ".parquet" else lambda p: ipc.open_stream(p).read_all()
    for column in (pa.DictionaryArray.from_arrays(UUID_DICTIONARY.indices, UUIDS.storage),
                   UUID_DICTIONARY.dictionary_decode()):
        handle.overwrite_arrow_table(pa.table({"u": column}))
        assert read(target).column("u").to_pylist() == column.to_pylist()


@pytest.mark.parametrize("suffix", [".arrows", ".parquet", ".avro"])
def test_a_merge_keeps_the_stored_values_of_columns_it_does_not_write(tmp_path, suffix):
    handle = IOBase(str(tmp_path / f"t{suffix}"))
    handle.overwrite_arrow_table(pa.table({"id": pa.array([1, 2], pa.int64()), "name": ["a", "b"],
                                           "note": ["kept", "also kept"]}))
    # The written rows carry no note: a matched row keeps its own, a new row has none.
    handle.merge_arrow_table(pa.table({"ID": pa.array([1, 3], pa.int64()), "name": ["A", "C"]}), merge_by="id")
    assert handle.read_arrow().into_arrow_reader().read_all().to_pylist() == [
        {"id": 1, "name": "A", "note": "kept"}, {"id": 2, "name": "b", "note": "also kept"},
        {"id": 3, "name": "C", "note": None}]
