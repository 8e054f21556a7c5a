"""Storage handles from Python: construction, bytes, lifecycle, identity,
listings, tree changes, digests, cursors and byte iterators, against
temporary folders and in-memory buffers, checked against pathlib, the xxhash
module and the peers that take Python file objects."""

import array
import gzip
import io
import os
import pathlib
import shutil
import threading
import zipfile

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import xxhash

import kestrum._native as native
from kestrum._native import IOBase


def local(tmp_path, name="data.bin", content=None):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    return IOBase(str(path))


def buffer(content=b""):
    return IOBase.from_bytes(content)


# Every storage kind that holds bytes, made holding `content`.
def local_kind(tmp_path, content):
    return local(tmp_path, "kind.bin", content)


def buffer_kind(tmp_path, content):
    return buffer(content)


def foreign_kind(tmp_path, content):
    (tmp_path / "foreign.bin").write_bytes(content)
    return IOBase.from_fs(pa.fs.LocalFileSystem(), str(tmp_path / "foreign.bin"))


BYTE_KINDS = [
    pytest.param(local_kind, id="local"),
    pytest.param(buffer_kind, id="buffer"),
    pytest.param(foreign_kind, id="foreign"),
]


# ---- Construction ----------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda d: IOBase(str(d / "x.bin")), "LocalPath"),
        (lambda d: IOBase(d / "x.bin"), "LocalPath"),
        (lambda d: IOBase((d / "x.bin").as_uri()), "LocalPath"),
        (lambda d: IOBase(native.Url((d / "x.bin").as_uri())), "LocalPath"),
        (lambda d: IOBase.from_uri((d / "x.bin").as_uri()), "FsPath"),
        (lambda d: IOBase.from_uri((d / "x.bin").as_uri(), options={"region": "x"}), "FsPath"),
        (lambda d: IOBase.from_uri("s3://bucket/x.bin", options={"anonymous": True}), "FsPath"),
        (lambda d: IOBase(pa.fs.LocalFileSystem(), str(d / "x.bin")), "FsPath"),
        (lambda d: IOBase.from_fs(pa.fs.LocalFileSystem(), str(d / "x.bin")), "FsPath"),
        (lambda d: IOBase.from_fs(pa.fs.LocalFileSystem(), str(d / "x.bin.gz")), "Gzip"),
        (lambda d: IOBase(str(d / "x.csv.gz")), "Gzip"),
        (lambda d: native.FsPath(pa.fs.LocalFileSystem(), str(d / "x.bin.gz")), "FsPath"),
        (lambda d: native.FsFolder(pa.fs.LocalFileSystem(), str(d)), "FsFolder"),
        (lambda d: IOBase.from_bytes(b"abc"), "Buffer"),
        (lambda d: native.LocalFile.from_bytes(b"abc"), "Buffer"),
        (lambda d: IOBase(io.BytesIO(b"abc")), "Buffer"),
        (lambda d: IOBase(io.StringIO("\u00e9")), "Buffer"),
    ],
)
def test_construction_gives_the_class_of_the_handle(tmp_path, make, expected):
    handle = make(tmp_path)
    assert type(handle).__name__ == expected
    assert isinstance(handle, IOBase)


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda: IOBase("https://example.com/x"), ValueError,
         'filesystem "https" does not support holding a location of this scheme'),
        (lambda: IOBase("s3tables://b/k"), ValueError,
         'filesystem "s3tables" does not support holding a location of this scheme'),
        (lambda: IOBase.from_uri("gs://b/k"), io.UnsupportedOperation,
         'filesystem "gs" does not support filesystem URI scheme'),
        (lambda: IOBase("x.parquet", "y"), ValueError,
         "expected a pyarrow.fs.FileSystem to resolve 'y' against, got str"),
        (lambda: IOBase(pa.fs.LocalFileSystem()), ValueError,
         "expected a path on the filesystem as the second argument, got none"),
        (lambda: IOBase(12), TypeError,
         "expected a kestrum.Url, kestrum.Uri, kestrum.Urn, kestrum.Arn, URL string, or path-like value"),
        (lambda: IOBase.from_uri("s3://b/k", options={"anonymous": 1}), TypeError,
         'filesystem option "anonymous" must be a string or boolean'),
        (lambda: IOBase.from_uri("s3://b/k", options={"region": ("a", "b")}), TypeError,
         'filesystem option "region" must be a string or boolean'),
        (lambda: IOBase.from_uri("s3://b/k", options=[("region", "x")]), AttributeError, "items"),
        (lambda: IOBase.from_uri("s3://b/k", options={"colour": "red"}), ValueError,
         "unknown S3 filesystem option"),
        (lambda: IOBase.from_bytes("abc"), TypeError, "str"),
    ],
)
def test_construction_refusals(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert message in str(raised.value)


class ReadsNothingUseful:
    def __init__(self, answer):
        self.answer = answer

    def read(self):
        return self.answer


@pytest.mark.parametrize("answer", [None, 12, [256]])
def test_a_file_like_object_must_read_bytes_or_text(answer):
    with pytest.raises(ValueError, match="a file-like resource must read bytes or text"):
        IOBase(ReadsNothingUseful(answer))


def test_a_file_like_object_is_read_itself_and_its_name_only_labels_it(tmp_path):
    # The object's name points at another file with other bytes: the handle
    # must hold what the object reads, never that file.
    other = tmp_path / "other.parquet"
    other.write_bytes(b"not these bytes")
    stream = io.BytesIO(b"these bytes")
    stream.name = str(other)
    handle = IOBase(stream)
    # The name's media type presents the Parquet medium over the buffer.
    assert type(handle).__name__ == "Parquet"
    assert handle.read_bytes() == b"these bytes"
    assert str(handle.media_type) == "application/vnd.apache.parquet"
    assert type(handle.into_handle()).__name__ == "Buffer"
    with open(other, "rb") as opened:
        assert IOBase(opened).read_bytes() == b"not these bytes"


@pytest.mark.parametrize("content,expected", [
    (b"SQLite format 3\x00", "application/vnd.sqlite3"),
    (b"%PDF-1.7\n", "application/pdf"),
    (b"RIFF\x00\x00\x00\x00WAVEfmt ", "audio/wav"),
    (b"\n  [1, 2]", "application/json"),
    (b"\xff\xfe-\x00-\x00-\x00", "application/yaml"),
    (b"<!doctype html><p>", "text/html"),
    (gzip.compress(b'{"a": [1, 2]}'), "application/json;encodings=application/gzip"),
    (gzip.compress(b"no type shows"), "application/octet-stream;encodings=application/gzip"),
    (b"plain words", "application/octet-stream"),
])
def test_a_buffer_answers_the_media_type_its_content_shows(content, expected):
    handle = IOBase.from_bytes(content)
    assert str(handle.media_type) == expected
    handle.clear()
    assert str(handle.media_type) == "application/octet-stream"


def test_a_sniffed_compressed_document_reads_through_its_layers():
    import zstandard

    assert IOBase.from_bytes(gzip.compress(b'{"a": [1, 2]}')).read_scalar() == {"a": [1, 2]}
    # A long document's first bytes lie in a Zstandard block far larger than
    # the bytes the type is told from.
    rows = [{"k": index * 7919 % 100_003} for index in range(5000)]
    packed = zstandard.ZstdCompressor().compress(str(rows).replace("'", '"').encode())
    handle = IOBase.from_bytes(packed)
    assert str(handle.media_type) == "application/json;encodings=application/zstd"
    assert handle.read_scalar() == rows


@pytest.mark.parametrize("layers,encodings", [
    (("gzip", "zstd"), "application/gzip,application/zstd"),
    (("zstd", "gzip"), "application/zstd,application/gzip"),
])
def test_sniffed_layers_list_the_outermost_last(layers, encodings):
    import zstandard

    compress = {"gzip": gzip.compress, "zstd": zstandard.ZstdCompressor().compress}
    inner = compress[layers[0]](b'{"a": [1, 2]}')
    handle = IOBase.from_bytes(compress[layers[1]](inner))
    assert str(handle.media_type) == f"application/json;encodings={encodings}"
    assert handle.codec == layers[1]
    assert handle.into_coded(handle.codec).read_bytes() == inner


def test_from_bytes_capacity_reserves_without_changing_the_content():
    assert IOBase.from_bytes().size == 0
    small = IOBase.from_bytes(b"abc", capacity=1)
    assert small.read_bytes() == b"abc"
    roomy = IOBase.from_bytes(b"abc", capacity=1000)
    assert (roomy.read_bytes(), roomy.capacity) == (b"abc", 1000)
    assert IOBase.from_bytes([1, 2, 255]).read_bytes() == b"\x01\x02\xff"


def test_a_memory_handle_given_to_the_constructor_is_copied(tmp_path):
    source = buffer(b"abc")
    source.media_type = "application/vnd.apache.parquet"
    copy = IOBase(source)
    copy.write_bytes(b"changed")
    assert source.read_bytes() == b"abc"
    assert str(copy.media_type) == "application/vnd.apache.parquet"


def test_a_located_handle_given_to_the_constructor_is_rebuilt(tmp_path):
    original = local(tmp_path, "a.bin", b"abc")
    rebuilt = IOBase(original)
    assert rebuilt is not original
    assert type(rebuilt).__name__ == "LocalPath"
    assert str(rebuilt) == str(original)


def test_class_surface():
    class Mine(IOBase):
        pass

    assert issubclass(native.Gzip, native.Coded) and issubclass(native.Parquet, native.Media)
    assert not issubclass(native.Text, native.Media)
    for final in (native.LocalFile, native.Buffer, native.Listing, native.IOCursor):
        with pytest.raises(TypeError):
            type("Sub", (final,), {})
    for uncallable in (native.Buffer, native.Listing, native.IOCursor, native.ByteIterator):
        with pytest.raises(TypeError):
            uncallable()
    with pytest.raises(TypeError, match="unhashable"):
        hash(buffer())


# ---- Byte reads and writes -----------------------------------------------------------


@pytest.mark.parametrize("make", BYTE_KINDS)
def test_whole_and_ranged_reads(tmp_path, make):
    handle = make(tmp_path, b"hello world")
    assert handle.read_bytes() == b"hello world"
    assert handle.read_text() == "hello world"
    assert handle.read_range_bytes(6, 100) == b"world"
    assert handle.read_range_bytes(50, 4) == b""
    assert handle.read_range(0, 5) == b"hello"
    assert handle.read_range(0, 5, cls=bytes) == b"hello"
    assert handle.read_range(6, 5, cls=str) == "world"
    assert handle.pread_exact(6, 5) == b"world"
    assert handle.pread_exact(1000, 0) == b""
    assert (len(handle), handle.size) == (11, 11)
    with pytest.raises(OSError, match="expected 6 bytes at offset 6, got 5"):
        handle.pread_exact(6, 6)
    with pytest.raises(TypeError, match="cls must be bytes, str, or None"):
        handle.read_range(0, 1, cls=bytearray)


@pytest.mark.parametrize(
    "content, window, message",
    [
        ("é".encode(), (0, 1), "incomplete utf-8 byte sequence from index 0"),
        ("é".encode(), (1, 1), "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"ab\xff", (0, 3), "invalid utf-8 sequence of 1 bytes from index 2"),
        (b"\xed\xa0\x80", (0, 3), "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xe2\x82x", (0, 3), "invalid utf-8 sequence of 2 bytes from index 0"),
        (b"\xf0\x9f\x98", (0, 3), "incomplete utf-8 byte sequence from index 0"),
    ],
)
def test_text_reads_are_strict_utf8(content, window, message):
    handle = buffer(content)
    with pytest.raises(ValueError, match=message):
        handle.read_range(*window, cls=str)
    if window == (0, len(content)):
        with pytest.raises(ValueError, match=message):
            handle.read_text()


@pytest.mark.parametrize("make", BYTE_KINDS[:2])
def test_writes(tmp_path, make):
    handle = make(tmp_path, b"")
    assert handle.write_text("é") == 2
    assert handle.write_bytes(b"abc") == 3
    assert handle.pwrite(5, b"xy") == 2
    assert handle.read_bytes() == b"abc\x00\x00xy"
    assert handle.pwrite_all(0, b"") is None
    handle.pwrite_all(1, b"ZZ")
    assert handle.append_bytes(b"!") == 7
    assert handle.append("é") == 8
    assert handle.append(bytearray(b"ba")) == 10
    assert handle.append(memoryview(b"mv")) == 12
    assert handle.read_bytes() == b"aZZ\x00\x00xy!" + "é".encode() + b"bamv"
    handle.truncate(3)
    assert handle.read_bytes() == b"aZZ"
    handle.reserve(4096)
    assert handle.capacity >= 4096 and handle.size == 3
    with pytest.raises(TypeError, match="PyBytes"):
        handle.write_bytes(bytearray(b"x"))
    with pytest.raises(TypeError, match="appended data must be bytes, bytearray, memoryview, or str"):
        handle.append(5)
    with pytest.raises(OverflowError):
        handle.pwrite(-1, b"x")


def test_a_foreign_file_is_replaced_or_appended_to(tmp_path):
    handle = foreign_kind(tmp_path, b"")
    assert handle.write_text("é") == 2
    assert handle.append_bytes(b"!") == 2 and handle.append("ab") == 3
    assert handle.read_bytes() == "é".encode() + b"!ab"
    with pytest.raises(io.UnsupportedOperation, match="positional writes that are not a sequential append"):
        handle.pwrite(0, b"x")
    assert (tmp_path / "foreign.bin").read_bytes() == "é".encode() + b"!ab"


@pytest.mark.parametrize(
    "read",
    [
        lambda h: h.read_bytes(),
        lambda h: h.read_text(),
        lambda h: h.read_range_bytes(0, 4),
        lambda h: h.read_range(0, 4, cls=str),
    ],
)
def test_reading_a_missing_resource_is_file_not_found(tmp_path, read):
    handle = local(tmp_path, "missing.bin")
    with pytest.raises(FileNotFoundError, match="missing.bin"):
        read(handle)


# A resource that does not exist streams no bytes: its digests are those of
# empty input, and a digest creates nothing.
@pytest.mark.parametrize("make", [
    lambda d: local(d, "missing.bin"),
    lambda d: native.LocalFile(str(d / "missing.bin")),
    lambda d: native.FsPath(pa.fs.LocalFileSystem(), str(d / "missing.bin")),
    lambda d: native.FsFile(pa.fs.LocalFileSystem(), str(d / "missing.bin")),
], ids=["path", "file", "fs-path", "fs-file"])
def test_the_digest_of_a_missing_resource_is_that_of_no_bytes(tmp_path, make):
    empty = IOBase.from_bytes(b"")
    assert make(tmp_path).read_digest() == empty.read_digest()
    assert make(tmp_path).read_range_digest(0, 4, "xxh32") == empty.read_range_digest(0, 4, "xxh32")
    assert list(tmp_path.iterdir()) == []


# An append to a foreign location opens an append stream, with empty data
# too: the missing folders and the file are made, and it answers where the
# bytes start.
@pytest.mark.parametrize("cls", ["FsPath", "FsFile"])
def test_an_append_to_a_foreign_location_makes_its_folders_and_file(tmp_path, cls):
    path = tmp_path / "newdir" / "sub" / "f.bin"
    handle = getattr(native, cls)(pa.fs.LocalFileSystem(), str(path))
    assert handle.append_bytes(b"") == 0
    assert path.is_file() and path.read_bytes() == b""
    assert handle.append_bytes(b"ab") == 0 and handle.append_bytes(b"c") == 2
    assert path.read_bytes() == b"abc"
    assert not (tmp_path / "missing.bin").exists()


# ---- Lifecycle ---------------------------------------------------------------------------


def test_lifecycle_of_a_local_file(tmp_path):
    handle = local(tmp_path, "a.bin", b"abc")
    assert (handle.opened, handle.closed) == (False, True)
    with handle as entered:
        assert entered is handle
        assert (handle.opened, handle.closed) == (True, False)
        handle.append_bytes(b"def")
    assert (handle.opened, handle.closed) == (False, True)
    assert (tmp_path / "a.bin").read_bytes() == b"abcdef"
    handle.flush()
    assert handle.__exit__(None, None, None) is False


# The handles whose writes wait for their publication, each over the file
# at `path`, and how a peer reads what that file holds.
STAGING_KINDS = [
    pytest.param(lambda path: IOBase(str(path)), lambda path: path.read_bytes(), id="path"),
    pytest.param(lambda path: native.LocalFile(path.as_uri()), lambda path: path.read_bytes(), id="file"),
    pytest.param(lambda path: IOBase(str(path)).buffered(page_size=64), lambda path: path.read_bytes(), id="buffered"),
    pytest.param(lambda path: IOBase(str(path)).into_coded(codec="gzip"),
                 lambda path: gzip.decompress(path.read_bytes()), id="gzip"),
]


def write_in_block(handle, use_cursor, fault):
    """Writes half a content in a `with` block that ends by `fault` (None: normally)."""
    with (handle.cursor() if use_cursor else handle) as scope:
        if use_cursor:
            scope.seek(0)
            scope.write(b"NEW")
            scope.seek(0, 2)
            scope.write(b" half")
        else:
            handle.pwrite(0, b"NEW")
            handle.append_bytes(b" half")
        if fault is not None:
            raise fault


@pytest.mark.parametrize("make,stored", STAGING_KINDS)
@pytest.mark.parametrize("use_cursor", [False, True], ids=["handle", "cursor"])
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "absent"])
def test_a_block_that_raises_publishes_nothing(tmp_path, make, stored, use_cursor, existing):
    path = tmp_path / "staged.bin"
    if existing:
        make(path).write_bytes(b"old content")
    with pytest.raises(KeyError, match="midway"):
        write_in_block(make(path), use_cursor, KeyError("midway"))
    if existing:
        assert stored(path) == b"old content"
    else:
        assert not path.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == (["staged.bin"] if existing else [])
    write_in_block(make(path), use_cursor, None)
    assert stored(path) == (b"NEW content half" if existing else b"NEW half")


# Whole writes in a block wait for its end like the other writes: a block
# that raises leaves the file as it was; outside a block they publish at once.
@pytest.mark.parametrize("make,stored", STAGING_KINDS)
@pytest.mark.parametrize("write", [lambda h: h.write_bytes(b"whole"), lambda h: h.write_text("whole")],
                         ids=["write_bytes", "write_text"])
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "absent"])
def test_a_block_that_raises_publishes_no_whole_write(tmp_path, make, stored, write, existing):
    path = tmp_path / "staged.bin"
    if existing:
        make(path).write_bytes(b"old content")
        assert stored(path) == b"old content"
    handle = make(path)
    with pytest.raises(KeyError, match="midway"):
        with handle:
            write(handle)
            raise KeyError("midway")
    assert stored(path) == b"old content" if existing else not path.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == (["staged.bin"] if existing else [])
    with handle:
        write(handle)
    assert stored(path) == b"whole"


def test_exit_answers_false_and_an_interrupt_propagates(tmp_path):
    handle = local(tmp_path, "a.bin", b"abc")
    handle.__enter__()
    handle.pwrite(0, b"x")
    assert handle.__exit__(ValueError, ValueError("v"), None) is False
    assert (tmp_path / "a.bin").read_bytes() == b"abc"
    with pytest.raises(KeyboardInterrupt):
        with handle:
            handle.pwrite(0, b"y")
            raise KeyboardInterrupt
    assert handle.read_bytes() == b"abc"


def test_lifecycle_of_memory_and_missing_resources(tmp_path):
    memory = buffer(b"abc")
    memory.open()
    assert memory.opened is False
    missing = local(tmp_path, "nothing.bin")
    missing.open()
    missing.clear()
    missing.close()
    assert not (tmp_path / "nothing.bin").exists()
    memory.clear()
    assert memory.read_bytes() == b""


def test_clear_empties_a_folder_and_keeps_it(tmp_path):
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "e" / "f.txt").write_text("x")
    (tmp_path / "d" / "g.txt").write_text("y")
    IOBase(str(tmp_path / "d")).clear()
    assert (tmp_path / "d").is_dir() and list((tmp_path / "d").iterdir()) == []


# ---- Identity ------------------------------------------------------------------------------


def test_identity_of_a_local_file(tmp_path):
    (tmp_path / "a.json.gz").write_bytes(b"abc")
    handle = native.LocalPath(tmp_path / "a.json.gz")
    assert handle.name == "a.json.gz"
    assert (handle.kind, handle.size) == ("file", 3)
    assert str(handle) == (tmp_path / "a.json.gz").as_uri()
    assert repr(handle) == f'LocalPath("{(tmp_path / "a.json.gz").as_uri()}")'
    assert isinstance(handle.url, native.Url) and str(handle.url) == str(handle)
    assert isinstance(handle.uri, native.Url)
    assert os.fspath(handle) == str(tmp_path / "a.json.gz")
    assert handle.codec == "gzip"
    assert (handle.path, handle.bound_uri, handle.masked_uri) == (None, None, None)
    assert local(tmp_path, "plain.log").codec is None
    assert local(tmp_path, "nothing").kind == "unknown"
    assert IOBase(str(tmp_path)).kind == "directory"


@pytest.mark.parametrize("spelled", ["object", "text"])
def test_a_handle_addressed_by_a_urn_or_an_arn_answers_it_as_its_uri(tmp_path, monkeypatch, spelled):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "x.txt").write_text("hello")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "x")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "y")
    for text, cls, location in [("urn:data:x.txt", native.Urn, (tmp_path / "data" / "x.txt").as_uri()),
                                ("arn:aws:s3:::bkt/data/x.csv", native.Arn, "s3://bkt/data/x.csv")]:
        handle = IOBase(cls(text) if spelled == "object" else text)
        assert type(handle.uri) is cls and str(handle.uri) == text
        assert type(handle.url) is native.Url and str(handle.url) == location
    assert IOBase(native.Urn("urn:data:x.txt")).read_bytes() == b"hello"


def test_the_codec_is_the_one_under_every_wrapper(tmp_path):
    (tmp_path / "log.txt.gz").write_bytes(gzip.compress(b"a\nb\n"))
    (tmp_path / "t.arrows.zst").write_bytes(b"")
    text = IOBase(str(tmp_path / "log.txt.gz"))
    assert type(text) is native.Text
    wrapped = {
        "text over gzip": text,
        "cache over text over gzip": IOBase(str(tmp_path / "log.txt.gz")).buffered(),
        "text made by hand": native.LocalFile(tmp_path / "log.txt.gz").into_coded().into_text(),
        "records over zstd": native.LocalFile(tmp_path / "t.arrows.zst").into_coded().into_media(),
    }
    assert {name: h.codec for name, h in wrapped.items()} == {
        "text over gzip": "gzip", "cache over text over gzip": "gzip", "text made by hand": "gzip",
        "records over zstd": "zstd"}


@pytest.mark.parametrize(
    "location, rendering",
    [
        ("s3://b/k.parquet", 'Parquet(S3Path("s3://b/k.parquet"))'),
        ("/tmp/a.avro", 'Avro(LocalPath("file:///tmp/a.avro"))'),
        ("/tmp/a.arrows", 'Ipc(LocalPath("file:///tmp/a.arrows"))'),
        ("/tmp/a.txt", 'Text(LocalPath("file:///tmp/a.txt"))'),
        ("/tmp/a.txt.gz", 'Text(Gzip(LocalPath("file:///tmp/a.txt.gz")))'),
    ],
)
def test_repr_names_every_wrapper_down_to_the_stored_handle(location, rendering):
    assert repr(IOBase(location)) == rendering
    assert repr(IOBase(location).buffered()) == f"Buffered({rendering})"


def test_identity_of_a_buffer():
    handle = buffer()
    assert (handle.kind, handle.size, handle.name, handle.url) == ("memory", 0, "", None)
    assert (str(handle), repr(handle)) == ("<memory>", 'Buffer("<memory>")')
    assert handle.parent is None
    with pytest.raises(ValueError, match="this resource has no file system path"):
        os.fspath(handle)
    handle.media_type = "application/vnd.apache.parquet"
    assert str(handle.media_type) == "application/vnd.apache.parquet"
    handle.media_type = native.MimeType("text/csv")
    assert str(handle.media_type) == "text/csv"
    with pytest.raises(TypeError, match="expected a kestrum.MediaType, kestrum.MimeType, or media string"):
        handle.media_type = 3
    with pytest.raises(AttributeError):
        del handle.media_type


# ---- Navigation ------------------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    for relative, content in [
        ("a.txt", b"a"),
        ("b.csv", b"b"),
        (".hidden", b"h"),
        ("sub/c.txt", b"c"),
        ("sub/deeper/d.txt", b"d"),
        ("year=2024/month=01/e.txt", b"e"),
        ("year=2023/month=02/f.txt", b"f"),
    ]:
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return IOBase(str(tmp_path))


def names(listing, root):
    return sorted(os.path.relpath(os.fspath(entry), root) for entry in listing)


def test_listings(tmp_path, tree):
    root = str(tmp_path)
    top = ["a.txt", "b.csv", "sub", "year=2023", "year=2024"]
    assert names(tree.iterdir(), root) == top
    assert names(iter(tree), root) == top
    assert names(tree.ls(), root) == top
    assert ".hidden" in names(tree.iterdir(include_private=True), root)
    everything = names(tree.ls(recursive=True), root)
    assert "sub/deeper/d.txt" in everything and "year=2024/month=01" in everything
    assert names(tree.glob("*.txt"), root) == ["a.txt"]
    assert names(tree.rglob("*.txt"), root) == names(tree.glob("**/*.txt"), root)
    assert "sub/deeper/d.txt" in names(tree.rglob("*.txt"), root)
    assert list((tree / "a.txt").iterdir()) == []
    assert type(native.Listing) is type and isinstance(tree.iterdir(), native.Listing)


@pytest.mark.parametrize(
    "filters, expected",
    [
        ({"year": "2024"}, ["year=2024/month=01/e.txt"]),
        ([("year", "2023"), ("month", "02")], ["year=2023/month=02/f.txt"]),
        ({"year": "1999"}, []),
        ({}, ["a.txt", "b.csv", "sub/c.txt", "sub/deeper/d.txt", "year=2023/month=02/f.txt",
              "year=2024/month=01/e.txt"]),
    ],
)
def test_children_where_keeps_leaves_carrying_every_partition(tmp_path, tree, filters, expected):
    assert names(tree.children_where(filters), str(tmp_path)) == expected


def test_children_where_refusals_and_partitions(tmp_path, tree):
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        tree.children_where("year")
    leaf = tree.joinpath("year=2024", "month=01", "e.txt")
    assert leaf.partitions == (("year", "2024"), ("month", "01"))
    assert names(tree.children_where(leaf.partitions), str(tmp_path)) == ["year=2024/month=01/e.txt"]
    assert tree.partitions == () and buffer().partitions == ()


# A folder level is a pair when its key, as the folder's name holds it, is
# not empty and has no space; its value stands as the location spells it.
@pytest.mark.parametrize("level, expected", [
    ("year=2024", (("year", "2024"),)),
    ("a b=1", ()),
    ("=1", ()),
    ("k=", (("k", ""),)),
    ("k=a=b", (("k", "a=b"),)),
])
def test_partitions_of_a_folder_level(tmp_path, level, expected):
    assert native.IOBase(str(tmp_path / level / "part-0.bin")).partitions == expected


def test_joins_and_parents(tmp_path, tree):
    child = tree.joinpath("sub", "c.txt")
    assert child.read_bytes() == b"c"
    assert str(child) == str(tree / "sub" / "c.txt") == str(tree.joinpath("sub").joinpath("c.txt"))
    assert (tree / pathlib.PurePath("sub")).is_dir()
    assert str(child.parent) == str(tree / "sub")
    again = tree.joinpath()
    assert type(again).__name__ == "LocalPath" and str(again) == str(tree)
    with pytest.raises(ValueError, match="an in-memory resource has no location to rebuild from"):
        buffer().joinpath()
    with pytest.raises(TypeError, match=r"expected str or os.PathLike\[str\]"):
        tree.joinpath(b"sub")


# ---- Tree changes ---------------------------------------------------------------------------


def test_role_tests(tmp_path, tree):
    cases = [
        (tree, (True, True, False)),
        (tree / "a.txt", (True, False, True)),
        (tree / "nothing", (False, False, False)),
        (buffer(), (True, False, False)),
    ]
    for handle, expected in cases:
        assert (handle.exists(), handle.is_dir(), handle.is_file()) == expected, repr(handle)


def test_mkdir_touch_unlink_remove(tmp_path):
    nested = IOBase(str(tmp_path / "p" / "q"))
    folder = nested.mkdir()
    assert type(folder).__name__ == "LocalFolder" and (tmp_path / "p" / "q").is_dir()
    assert type(nested.mkdir()).__name__ == "LocalFolder"
    with pytest.raises(ValueError, match="an in-memory resource cannot become a directory"):
        buffer().mkdir()
    leaf = local(tmp_path, "t.txt", b"keep")
    leaf.touch()
    assert (tmp_path / "t.txt").read_bytes() == b"keep"
    fresh = local(tmp_path, "fresh.txt")
    fresh.touch()
    assert (tmp_path / "fresh.txt").read_bytes() == b""
    fresh.unlink()
    assert not (tmp_path / "fresh.txt").exists()
    (tmp_path / "p" / "q" / "x").write_text("x")
    with pytest.raises(OSError):
        IOBase(str(tmp_path / "p")).remove()
    IOBase(str(tmp_path / "p")).remove(recursive=True)
    assert not (tmp_path / "p").exists()
    IOBase(str(tmp_path / "p")).remove()


@pytest.mark.parametrize("source_kind", BYTE_KINDS)
@pytest.mark.parametrize("target_kind", ["local", "buffer", "foreign"])
@pytest.mark.parametrize("size", [0, 1, 65536, 200001])
def test_copies_between_local_files_and_memory(tmp_path, source_kind, target_kind, size):
    content = bytes(range(256)) * (size // 256) + bytes(size % 256)
    source = source_kind(tmp_path, content)
    (tmp_path / "target.bin").write_bytes(b"old")
    target = {
        "buffer": lambda: buffer(b"old"),
        "local": lambda: local(tmp_path, "target.bin"),
        "foreign": lambda: IOBase.from_fs(pa.fs.LocalFileSystem(), str(tmp_path / "target.bin")),
    }[target_kind]()
    assert source.copy_into(target) == size
    target.close()
    assert target.read_bytes() == content
    if target_kind != "buffer":
        assert (tmp_path / "target.bin").read_bytes() == content


def test_copy_and_move_refusals(tmp_path):
    handle = local(tmp_path, "a.bin", b"abc")
    with pytest.raises(RuntimeError, match="Already borrowed"):
        handle.copy_into(handle)
    with pytest.raises(TypeError):
        handle.copy_into(b"abc")
    bound = IOBase.from_fs(pa.fs.LocalFileSystem(), str(tmp_path / "a.bin"))
    refusals = [
        (handle, local(tmp_path, "b.bin"), "from"),
        (handle, buffer(), "from"),
        (buffer(b"x"), buffer(), "from"),
        (bound, buffer(), "to"),
    ]
    for source, target, side in refusals:
        with pytest.raises(io.UnsupportedOperation) as refused:
            source.move_into(target)
        assert str(refused.value) == f'filesystem "memory" does not support move_into {side} an unbound handle'
    assert (tmp_path / "a.bin").read_bytes() == b"abc"


# ---- Digests ---------------------------------------------------------------------------------

PEER_DIGESTS = {
    "xxh32": lambda data: xxhash.xxh32_hexdigest(data),
    "xxh64": lambda data: xxhash.xxh64_hexdigest(data),
    "xxh3-64": lambda data: xxhash.xxh3_64_hexdigest(data),
    "xxh3-128": lambda data: xxhash.xxh3_128_hexdigest(data),
}


@pytest.mark.parametrize("make", BYTE_KINDS)
@pytest.mark.parametrize("size", [0, 1, 65535, 65536, 65537, 300000])
def test_digests_equal_the_xxhash_module(tmp_path, make, size):
    content = os.urandom(size)
    handle = make(tmp_path, content)
    for algorithm, peer in PEER_DIGESTS.items():
        assert str(handle.read_digest(algorithm)) == f"{algorithm}:{peer(content)}"
        window = (size // 3, size // 2 + 70000)
        expected = peer(content[window[0]: window[0] + window[1]])
        assert str(handle.read_range_digest(*window, algorithm)) == f"{algorithm}:{expected}"
    assert str(handle.read_range_digest(10**9, 0)) == f"xxh3-64:{xxhash.xxh3_64_hexdigest(b'')}"


def test_digest_arguments_and_containers(tmp_path):
    handle = buffer(b"abc")
    spellings = {str(handle.read_digest(a)) for a in ("XXH3", " xxh3-64 ", "xxh3-64")}
    assert len(spellings) == 1 and str(handle.read_digest()) in spellings
    assert str(handle.read_digest("xxh128")).startswith("xxh3-128:")
    with pytest.raises(ValueError, match='expected one of xxh32, xxh64, xxh3-64, xxh3-128, got "sha256"'):
        handle.read_digest("sha256")
    with pytest.raises(TypeError):
        handle.read_digest(None)
    with pytest.raises(ValueError, match="expected digest on a byte value at .*, got a directory"):
        IOBase(str(tmp_path)).read_digest()


# ---- Cursors -----------------------------------------------------------------------------------


def parquet_bytes(table):
    sink = io.BytesIO()
    pq.write_table(table, sink)
    return sink.getvalue()


def zip_bytes():
    sink = io.BytesIO()
    with zipfile.ZipFile(sink, "w") as archive:
        archive.writestr("member.txt", "member text")
    return sink.getvalue()


@pytest.mark.parametrize("make", BYTE_KINDS)
def test_cursors_are_read_by_the_peers(tmp_path, make):
    table = pa.table({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    assert pq.read_table(make(tmp_path, parquet_bytes(table)).cursor()).equals(table)
    frame = pd.read_csv(make(tmp_path, b"a,b\n1,x\n2,y\n").cursor())
    assert frame.to_dict("list") == {"a": [1, 2], "b": ["x", "y"]}
    with zipfile.ZipFile(make(tmp_path, zip_bytes()).cursor()) as archive:
        assert archive.read("member.txt") == b"member text"


@pytest.mark.parametrize("make", BYTE_KINDS)
def test_cursors_are_written_by_copyfileobj(tmp_path, make):
    content = os.urandom(300001)
    handle = make(tmp_path, b"")
    with handle.cursor() as cursor:
        shutil.copyfileobj(io.BytesIO(content), cursor)
    handle.close()
    assert handle.read_bytes() == content


def test_cursor_reads_and_seeks():
    handle = buffer(b"abcd")
    cursor = handle.cursor()
    assert cursor.read(0) == b"" and cursor.tell() == 0
    assert cursor.read(2) == b"ab" and cursor.read() == b"cd" and cursor.read() == b""
    assert cursor.seek(0) == 0 and cursor.read(-5) == b"abcd"
    assert cursor.seek(10, 2) == 14 and cursor.read() == b""
    assert cursor.seek(-2, 2) == 2 and cursor.seek(1, 1) == 3
    cursor.position = 1
    assert cursor.read(1) == b"b"
    for offset, whence, message in [
        (-1, 0, "a seek cannot land before the start"),
        (-10, 1, "a seek cannot land before the start"),
        (0, 3, r"whence must be 0 \(start\), 1 \(current\), or 2 \(end\)"),
    ]:
        with pytest.raises(ValueError, match=message):
            cursor.seek(offset, whence)
    with pytest.raises(OverflowError):
        cursor.seek(0, 256)
    with pytest.raises(TypeError):
        cursor.read(None)
    assert (cursor.readable(), cursor.writable(), cursor.seekable()) == (True, True, True)
    assert cursor.handle is handle


def test_cursor_buffers():
    handle = buffer(b"abcdef")
    cursor = handle.cursor(4)
    target = bytearray(b"....")
    assert cursor.readinto(target) == 2 and target == bytearray(b"ef..")
    for refused in (b"abcd", array.array("i", [1])):
        with pytest.raises(TypeError, match="readinto\\(\\) argument must be a writable contiguous byte buffer"):
            cursor.readinto(refused)
    writer = buffer().cursor()
    assert writer.write(array.array("i", [1, 2])) == 8
    assert writer.write(bytearray()) == 0
    with pytest.raises(TypeError, match="write\\(\\) argument must support the contiguous byte buffer protocol"):
        writer.write(memoryview(b"abcdef")[::2])
    with pytest.raises(TypeError):
        writer.write("text")


def test_two_cursors_share_the_handle_not_the_position():
    handle = buffer(b"")
    writer, reader = handle.cursor(), handle.cursor()
    writer.write(b"hello")
    assert (writer.tell(), reader.tell()) == (5, 0)
    assert reader.read() == b"hello"


def test_a_closed_cursor():
    handle = buffer(b"abc")
    cursor = handle.cursor(1)
    with cursor:
        pass
    assert cursor.closed
    for use in (lambda: cursor.read(), lambda: cursor.tell(), lambda: cursor.write(b"x"), lambda: cursor.seek(0),
                lambda: cursor.flush(), lambda: cursor.stream_bytes(), lambda: setattr(cursor, "position", 0)):
        with pytest.raises(ValueError, match="I/O operation on closed file"):
            use()
    assert cursor.close() is None and cursor.position == 1 and cursor.handle is handle
    assert handle.read_bytes() == b"abc"


# ---- Byte iterators ----------------------------------------------------------------------------


@pytest.mark.parametrize("make", BYTE_KINDS)
def test_byte_iterators(tmp_path, make):
    handle = make(tmp_path, b"0123456789")
    assert list(handle.pstream_bytes(batch_size=4)) == [b"0123", b"4567", b"89"]
    assert list(handle.pstream_bytes(position=8)) == [b"89"]
    assert list(handle.pstream_bytes(position=10)) == []
    cursor = handle.cursor(3)
    stream = cursor.stream_bytes(batch_size=4)
    assert (next(stream), next(stream), cursor.tell()) == (b"3456", b"789", 10)
    cursor.seek(0)
    assert next(stream) == b"0123"
    for call in (lambda: handle.pstream_bytes(batch_size=0), lambda: cursor.stream_bytes(batch_size=0)):
        with pytest.raises(ValueError, match="^byte stream batch_size must be greater than zero$"):
            call()
    with pytest.raises(OverflowError):
        handle.pstream_bytes(position=-1)


def test_a_byte_iterator_is_bound_to_its_thread():
    stream = buffer(b"abc").pstream_bytes()
    failures = []

    def use():
        try:
            next(stream)
        except BaseException as error:  # the runtime's panic exception derives from BaseException
            failures.append(str(error))

    worker = threading.Thread(target=use)
    worker.start()
    worker.join()
    assert failures == ["_native::iobase::PyByteIterator is unsendable, but sent to another thread"]
    assert next(stream) == b"abc"


# ---- Local classes and roles -------------------------------------------------------------------


def test_local_class_constructors(tmp_path):
    class Mine(native.LocalPath.__base__):
        pass

    path = native.LocalPath(tmp_path / "x.parquet")
    assert type(path) is native.LocalPath and not (tmp_path / "x.parquet").exists()
    assert type(native.LocalFolder(str(tmp_path))) is native.LocalFolder
    assert type(native.LocalFile((tmp_path / "y.bin").as_uri())) is native.LocalFile
    for refused in (native.LocalPath, native.LocalFolder, native.LocalFile):
        with pytest.raises(ValueError, match="only a file URI can be converted to a platform path"):
            refused("s3://bucket/key")
    assert type(Mine(str(tmp_path))) is native.LocalPath


def test_a_folder_location_given_as_text_must_read_as_one(tmp_path):
    import pyarrow.fs as pafs

    folder = native.FsFolder(pafs.LocalFileSystem(), str(tmp_path), uri=tmp_path.as_uri())
    assert folder.bound_uri == tmp_path.as_uri()
    with pytest.raises(ValueError, match="scheme must start with an ASCII letter"):
        native.FsFolder(pafs.LocalFileSystem(), str(tmp_path), uri="::::")


def test_a_local_path_is_told_its_role(tmp_path):
    path = native.LocalPath(tmp_path / "x.parquet")
    path.media_type = "application/vnd.apache.parquet"
    as_file = path.as_file()
    assert type(as_file) is native.LocalFile and str(as_file.media_type) == str(path.media_type)
    assert type(path.as_directory()) is native.LocalFolder and not (tmp_path / "x.parquet").exists()
    with pytest.raises(FileNotFoundError):
        as_file.read_bytes()


def test_well_known_folders(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    assert os.fspath(native.LocalFolder.home()) == str(tmp_path / "home")
    assert os.fspath(native.LocalFolder.config()) == str(tmp_path / "home" / ".config")
    assert os.fspath(native.LocalFolder.temporary()) == str(tmp_path / "tmp")
    assert not (tmp_path / "home").exists()
    monkeypatch.delenv("HOME")
    monkeypatch.delenv("USERPROFILE", raising=False)
    with pytest.raises(ValueError, match="expected a home directory at .HOME or USERPROFILE., got nothing"):
        native.LocalFolder.home()


@pytest.mark.parametrize(
    "name, atomic, tabular",
    [("x.bin", True, False), ("x.parquet", False, True), ("x.csv", False, True)],
)
def test_role_predicates(tmp_path, name, atomic, tabular):
    handle = local(tmp_path, name)
    assert (handle.is_atomic(), handle.is_tabular(), handle.is_io()) == (atomic, tabular, atomic or tabular)


@pytest.mark.parametrize(
    "leaves, tabular",
    [({"a/b/c/part.parquet": b""}, True), ({"notes.txt": b"x"}, False), ({}, False)],
    ids=["table file three levels down", "no table file", "empty"],
)
def test_a_coded_folder_is_tabular_when_a_table_file_lies_below(tmp_path, leaves, tabular):
    root = tmp_path / "root"
    root.mkdir()
    for name, data in leaves.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    coded = IOBase(str(root)).into_coded("gzip")
    assert type(coded) is native.Gzip
    assert (coded.is_atomic(), coded.is_tabular(), coded.is_io()) == (False, tabular, tabular)


@pytest.mark.parametrize(
    "call",
    [
        lambda h: h.info(),
        lambda h: h.normalize_path("a//b"),
        lambda h: h.delete_dir(),
        lambda h: h.delete_file(),
        lambda h: h.delete_dir_contents(missing_dir_ok=True),
        lambda h: h.delete_root_dir_contents(),
    ],
)
def test_the_filesystem_group_needs_a_bound_location(tmp_path, call):
    for handle in (buffer(b"abc"), local(tmp_path, "a.bin", b"abc")):
        with pytest.raises(ValueError, match="this handle has no bound filesystem location"):
            call(handle)
    assert (tmp_path / "a.bin").read_bytes() == b"abc"


def test_unbound_handles_are_never_the_same_location(tmp_path):
    handle = local(tmp_path, "a.bin")
    assert handle.same_location(handle) is False
    assert handle.same_location(local(tmp_path, "a.bin")) is False


# ---- Page caches ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "requested, page_size, max_bytes",
    [
        ({}, 65536, 8388608),
        ({"page_size": 1}, 64, 8388608),
        ({"page_size": 100}, 128, 8388608),
        ({"page_size": 65536}, 65536, 8388608),
        ({"page_size": 2**40}, 2**30, 2**31),
        ({"page_size": 16777216}, 16777216, 33554432),
        ({"max_bytes": 0}, 65536, 131072),
        ({"page_size": 4096, "max_bytes": 10**6}, 4096, 10**6),
    ],
)
def test_page_cache_options(tmp_path, requested, page_size, max_bytes):
    cached = local(tmp_path, "a.bin", b"abc").buffered(**requested)
    assert (cached.page_size, cached.max_bytes, cached.ttl) == (page_size, max_bytes, 30.0)


def test_a_page_cache_reads_through_its_pages(tmp_path):
    content = os.urandom(300000)
    handle = local(tmp_path, "a.bin", content)
    cached = handle.buffered(page_size=4096, ttl=1.5)
    assert type(cached) is native.Buffered and cached.ttl == 1.5
    assert repr(cached) == f'Buffered(LocalPath("{(tmp_path / "a.bin").as_uri()}"))'
    with pytest.raises(ValueError, match="consumed by a conversion"):
        handle.size
    assert (cached.cached_pages, cached.cached_bytes, cached.has_cached_page(0)) == (0, 0, False)
    assert cached.read_range_bytes(5000, 10) == content[5000:5010]
    assert cached.has_cached_page(cached.page_index(5000)) and cached.cached_bytes == 4096 * cached.cached_pages
    assert (cached.page_index(4095), cached.page_index(4096), cached.page_start(3)) == (0, 1, 12288)
    assert cached.page_start(2**60) == 2**64 - 1
    assert cached.read_bytes() == content and cached.cursor(7).read(3) == content[7:10]
    assert str(cached.read_digest()) == f"xxh3-64:{xxhash.xxh3_64_hexdigest(content)}"
    cached.pwrite(1, b"XY")
    assert cached.read_range_bytes(0, 4) == content[:1] + b"XY" + content[3:4]
    cached.clear_cache()
    assert (cached.cached_pages, cached.cached_bytes) == (0, 0)
    assert cached.read_range_bytes(0, 4) == content[:1] + b"XY" + content[3:4]


def test_a_cache_over_a_cache_replaces_it_and_into_handle_unwraps(tmp_path):
    cached = local(tmp_path, "a.bin", b"abc").buffered(page_size=64)
    cached.read_bytes()
    again = cached.buffered(page_size=4096)
    assert (again.page_size, again.cached_pages) == (4096, 0)
    assert repr(again).count("Buffered") == 1
    inner = again.into_handle()
    assert type(inner) is native.LocalPath and inner.read_bytes() == b"abc"
    for member in (lambda: again.cached_pages, lambda: again.clear_cache(), lambda: again.into_handle()):
        with pytest.raises(ValueError, match="consumed by a conversion"):
            member()


@pytest.mark.parametrize("ttl", [-1.0, float("nan"), float("inf"), 2.0**64])
def test_a_refused_ttl_leaves_the_handle_usable(tmp_path, ttl):
    handle = local(tmp_path, "a.bin", b"abc")
    with pytest.raises(ValueError, match="ttl must be"):
        handle.buffered(ttl=ttl)
    assert handle.read_bytes() == b"abc"
    assert handle.buffered(ttl=-0.0).ttl == 0.0


# ---- Content codings -------------------------------------------------------------------------------

import zlib  # noqa: E402

import zstandard  # noqa: E402

CODINGS = [
    pytest.param(".gz", "Gzip", "gzip", gzip.compress, gzip.decompress, id="gzip"),
    pytest.param(".zst", "Zstd", "zstd", lambda b: zstandard.ZstdCompressor().compress(b),
                 lambda b: zstandard.ZstdDecompressor().decompressobj().decompress(b), id="zstd"),
]


@pytest.mark.parametrize("suffix, cls, codec, encode, decode", CODINGS)
def test_a_name_declaring_a_coding_is_read_and_written_decoded(tmp_path, suffix, cls, codec, encode, decode):
    content = b"line of text\n" * 5000
    (tmp_path / ("a.txt" + suffix)).write_bytes(encode(content))
    handle = IOBase(str(tmp_path / ("a.txt" + suffix)))
    # A text name presents plain-text records over the coding its suffix
    # declares, which writes at level 6.
    assert type(handle) is native.Text
    assert handle.read_bytes() == content and handle.cursor(5).read(4) == content[5:9]
    assert str(handle.read_digest()) == f"xxh3-64:{xxhash.xxh3_64_hexdigest(content)}"
    listed = [entry for entry in IOBase(str(tmp_path)).iterdir() if os.fspath(entry).endswith(suffix)]
    assert [type(entry).__name__ for entry in listed] == ["Text"]
    coded = handle.into_handle()
    assert (type(coded).__name__, coded.codec, coded.level) == (cls, codec, 6)
    assert isinstance(coded, native.Coded) and coded.read_bytes() == content
    written = IOBase(str(tmp_path / ("b.txt" + suffix)))
    written.write_bytes(content)
    written.close()
    assert decode((tmp_path / ("b.txt" + suffix)).read_bytes()) == content
    inner = written.into_handle().into_handle()
    assert type(inner) is native.LocalPath and inner.read_bytes() == (tmp_path / ("b.txt" + suffix)).read_bytes()
    with pytest.raises(ValueError, match="consumed by a conversion"):
        written.read_bytes()


def test_into_coded(tmp_path):
    # A text name opens as a Text handle: the coding goes beneath its options.
    text = IOBase(str(tmp_path / "plain.txt")).into_coded()
    assert type(text) is native.Text
    plain = text.into_handle()
    assert type(plain) is native.Identity and isinstance(plain, native.Coded) and plain.codec is None
    assert repr(plain) == f'Identity(LocalPath("{(tmp_path / "plain.txt").as_uri()}"))'
    chosen = IOBase(str(tmp_path / "x.bin")).into_coded(codec=" GZIP ", level=200)
    assert type(chosen) is native.Gzip
    chosen.write_bytes(b"abc")
    chosen.close()
    assert gzip.decompress((tmp_path / "x.bin").read_bytes()) == b"abc"
    kept = IOBase(str(tmp_path / "y.bin"))
    with pytest.raises(ValueError, match='expected one of identity, gzip, zlib, deflate, zstd, got "brotli"'):
        kept.into_coded(codec="brotli")
    assert kept.exists() is False


@pytest.mark.parametrize(
    "codec,level,expected",
    [(None, None, 0), ("gzip", None, 6), ("gzip", 1, 1), ("zstd", 9, 9), ("zlib", 200, 9), ("deflate", 0, 0)],
)
def test_coded_level_reads_the_level_writes_encode_at(tmp_path, codec, level, expected):
    coded = IOBase(str(tmp_path / "x.bin")).into_coded(codec=codec, level=level)
    assert coded.level == expected and coded.level == expected
    coded.into_handle()
    with pytest.raises(ValueError, match="consumed by a conversion"):
        coded.level


def test_compress_and_decompress_into(tmp_path):
    source = buffer(b"hello " * 1000)
    target = buffer()
    target.media_type = "application/json"
    with pytest.raises(ValueError, match="expected a target declaring a content coding, got application/json"):
        source.compress_into(target)
    for codec, decode in (("gzip", gzip.decompress), ("zlib", zlib.decompress),
                          ("deflate", lambda b: zlib.decompress(b, -15))):
        written = source.compress_into(target, codec=codec, level=9)
        assert written == target.size and decode(target.read_bytes()) == b"hello " * 1000
    (tmp_path / "s.txt.gz").write_bytes(gzip.compress(b"stored"))
    stored = native.LocalPath(tmp_path / "s.txt.gz")
    restored = buffer()
    assert stored.decompress_into(restored) == 6 and restored.read_bytes() == b"stored"
    coded = IOBase(str(tmp_path / "s.txt.gz"))
    for role, call in (("a source", lambda: coded.decompress_into(buffer())),
                       ("a target", lambda: source.compress_into(coded, codec="gzip"))):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == f"expected {role} presenting its stored bytes, got a gzip view of {coded.url}"
    with pytest.raises(RuntimeError, match="Already borrowed"):
        source.compress_into(source, codec="gzip")


# ---- Handles on pyarrow filesystems ------------------------------------------------------------------


def test_a_bound_handle_keeps_its_filesystem_and_spelling(tmp_path):
    filesystem = pa.fs.LocalFileSystem()
    uri = (tmp_path / "a.txt").as_uri()
    handle = IOBase.from_uri(uri)
    assert (handle.path, handle.bound_uri, handle.masked_uri) == (str(tmp_path / "a.txt"), uri, uri)
    assert isinstance(handle.filesystem, pa.fs.LocalFileSystem)
    assert (handle.kind, handle.size, handle.exists()) == ("unknown", 0, False)
    handle.write_bytes(b"abc")
    assert (handle.kind, handle.size, handle.name, handle.is_file()) == ("file", 3, "a.txt", True)
    own = IOBase.from_fs(filesystem, str(tmp_path / "a.txt"))
    assert own.filesystem is filesystem and own.bound_uri is None
    assert os.fspath(own) == str(tmp_path / "a.txt")
    info = own.info()
    assert (info.type, info.size) == (pa.fs.FileType.File, 3)
    assert own.same_location(IOBase.from_fs(filesystem, str(tmp_path / "a.txt")))
    assert not own.same_location(IOBase.from_fs(filesystem, str(tmp_path / "a.txt") + "/"))


def test_bound_handles_list_change_and_move(tmp_path):
    filesystem = pa.fs.LocalFileSystem()
    root = IOBase.from_fs(filesystem, str(tmp_path))
    (tmp_path / "one.txt").write_bytes(b"1")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "two.txt").write_bytes(b"2")
    assert names(root.iterdir(), str(tmp_path)) == ["one.txt", "sub"]
    assert names(root.rglob("*.txt"), str(tmp_path)) == ["one.txt", "sub/two.txt"]
    child = root.joinpath("one.txt")
    assert type(child) is native.Text  # a text name presents its records
    assert type(child.into_handle()).__name__ in ("FsPath", "FsFile")
    folder = IOBase.from_fs(filesystem, str(tmp_path / "made" / "deeper")).mkdir()
    assert type(folder) is native.FsFolder and (tmp_path / "made" / "deeper").is_dir()
    moved = root.joinpath("one.txt").move_into(IOBase.from_fs(filesystem, str(tmp_path / "moved.txt")))
    assert moved.read_bytes() == b"1" and not (tmp_path / "one.txt").exists()
    IOBase.from_fs(filesystem, str(tmp_path / "moved.txt")).delete_file()
    assert not (tmp_path / "moved.txt").exists()
    with pytest.raises(io.UnsupportedOperation, match="non-recursive directory deletion"):
        IOBase.from_fs(filesystem, str(tmp_path / "made" / "deeper")).delete_dir()
    with pytest.raises(IsADirectoryError):
        IOBase.from_fs(filesystem, str(tmp_path / "sub")).unlink()
    with pytest.raises(FileNotFoundError):
        IOBase.from_fs(filesystem, str(tmp_path / "nothing")).read_bytes()
    with pytest.raises(ValueError, match="expected a pyarrow.fs.FileSystem, got str"):
        IOBase.from_fs("not a filesystem", "x")


def test_fs_path_roles(tmp_path):
    filesystem = pa.fs.LocalFileSystem()
    path = native.FsPath(filesystem, str(tmp_path / "x.parquet"))
    assert type(path.as_file()) is native.FsFile and type(path.as_directory()) is native.FsFolder
    assert str(path.as_file().media_type) == "application/vnd.apache.parquet"
    assert not (tmp_path / "x.parquet").exists()


# ---- Reference counts ------------------------------------------------------------------------------


def test_handle_members_keep_reference_counts(tmp_path):
    import gc
    import sys

    (tmp_path / "a.bin").write_bytes(b"abcdef")
    handle = IOBase(str(tmp_path / "a.bin"))
    filesystem = pa.fs.LocalFileSystem()
    data = b"a distinct argument value"
    cases = [
        lambda: handle.read_bytes(),
        lambda: handle.read_range(0, 3, cls=str),
        lambda: handle.read_range(0, 3, cls=list),
        lambda: buffer(data).write_bytes(data),
        lambda: handle.cursor().read(),
        lambda: list(handle.pstream_bytes(batch_size=2)),
        lambda: list(IOBase(str(tmp_path)).iterdir()),
        lambda: handle.copy_into(buffer()),
        lambda: handle.copy_into(handle),
        lambda: IOBase.from_uri((tmp_path / "a.bin").as_uri()).read_bytes(),
        lambda: IOBase(io.BytesIO(data)),
        lambda: handle.read_digest("nonsense"),
        lambda: IOBase.from_fs(filesystem, str(tmp_path / "a.bin")).read_bytes(),
        lambda: IOBase.from_fs(filesystem, str(tmp_path / "missing")).read_bytes(),
        lambda: list(IOBase.from_fs(filesystem, str(tmp_path)).iterdir()),
        lambda: IOBase.from_fs(filesystem, str(tmp_path / "a.bin")).cursor().read(),
        lambda: handle.open_input_file().read(),
        lambda: native.gzip_loads(native.gzip_dumps(data)),
        lambda: native.zstd_loads(data),
    ]
    types = (native.LocalPath, native.Buffer, native.IOCursor, native.Listing, native.ByteIterator, native.FsPath,
             native.FsFile, filesystem)
    for call in cases:
        for _ in range(3):
            try:
                call()
            except (TypeError, ValueError, RuntimeError, OSError):
                pass
        # Garbage in cycles (a caught exception's traceback holds the frame
        # that raised it) goes when the collector runs, whenever that is:
        # only references that no collection frees are counted.
        gc.collect()
        before = [sys.getrefcount(data)] + [sys.getrefcount(t) for t in types]
        for _ in range(200):
            try:
                call()
            except (TypeError, ValueError, RuntimeError, OSError):
                pass
        gc.collect()
        after = [sys.getrefcount(data)] + [sys.getrefcount(t) for t in types]
        assert after == before


# ---- Compression functions -----------------------------------------------------------------------------

RAW_DEFLATE = (lambda b: zlib.compress(b), lambda b: zlib.decompress(b, -zlib.MAX_WBITS))
COMPRESSION_PEERS = [
    pytest.param(native.gzip_dumps, native.gzip_loads, gzip.compress, gzip.decompress, id="gzip"),
    pytest.param(native.zlib_dumps, native.zlib_loads, zlib.compress, zlib.decompress, id="zlib"),
    pytest.param(native.zlib_dumps_raw, native.zlib_loads_raw,
                 lambda b: (lambda c: c.compress(b) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)),
                 lambda b: zlib.decompress(b, -zlib.MAX_WBITS), id="deflate"),
    pytest.param(native.zstd_dumps, native.zstd_loads, lambda b: zstandard.ZstdCompressor().compress(b),
                 lambda b: zstandard.ZstdDecompressor().decompressobj().decompress(b), id="zstd"),
]


@pytest.mark.parametrize("dumps, loads, peer_dumps, peer_loads", COMPRESSION_PEERS)
@pytest.mark.parametrize("size", [0, 1, 1000, 300001])
def test_compression_functions_agree_with_the_peers(dumps, loads, peer_dumps, peer_loads, size):
    content = os.urandom(size // 2) + b"x" * (size - size // 2)
    for level in (None, 0, 1, 6, 9, 42):
        assert peer_loads(dumps(content, level)) == content
    assert loads(peer_dumps(content)) == content
    assert loads(dumps(content)) == content
    with pytest.raises(TypeError):
        loads(bytearray(peer_dumps(content)))
    for level in (-1, 256):
        with pytest.raises(OverflowError):
            dumps(content, level)


def test_gzip_loads_reads_every_member_as_gzip_decompress_does():
    joined = gzip.compress(b"first ") + gzip.compress(b"second")
    assert native.gzip_loads(joined) == gzip.decompress(joined) == b"first second"
    assert native.gzip_loads(b"") == gzip.decompress(b"") == b""


@pytest.mark.parametrize(
    "loads, data",
    [
        (native.zlib_loads, native.zlib_dumps_raw(b"abc")),
        (native.gzip_loads, gzip.compress(b"abc")[:-3]),
        (native.zlib_loads, b"not zlib at all"),
        (native.zstd_loads, b"not zstd"),
    ],
)
def test_broken_input_is_a_value_error(loads, data):
    with pytest.raises(ValueError):
        loads(data)


def test_decoders_are_capped():
    # Zeros expand far past what DEFLATE can reach in Zstandard: a bomb.
    bomb = native.zstd_dumps(bytes(65 * 1024 * 1024), 6)
    assert len(bomb) < 100_000
    with pytest.raises(ValueError, match="67108864"):
        native.zstd_loads(bomb)
    assert len(native.gzip_loads(gzip.compress(bytes(1024 * 1024)))) == 1024 * 1024


# ---- Native Arrow files ----------------------------------------------------------------------------------


@pytest.mark.parametrize("make", BYTE_KINDS)
def test_native_files_over_any_handle(tmp_path, make):
    table = pa.table({"a": [1, 2, 3]})
    handle = make(tmp_path, parquet_bytes(table))
    assert pq.read_table(handle.open_input_file()).equals(table)
    with handle.open_input_stream(compression=None) as stream:
        assert stream.read() == parquet_bytes(table)
    with handle.open_output_stream() as out:
        out.write(b"abc")
    assert handle.read_bytes() == b"abc"
    with handle.open_append_stream() as out:
        out.write(b"def")
    assert handle.read_bytes() == b"abcdef"


def test_native_files_on_the_cursor_road(tmp_path):
    handle = buffer(b"0123456789")
    assert isinstance(handle.open_input_file(), pa.PythonFile)
    with handle.open_output_stream(compression=None) as out:
        out.write(b"xyz")
    assert handle.read_bytes() == b"xyz"
    with pytest.raises(io.UnsupportedOperation, match="output metadata"):
        handle.open_output_stream(metadata={"k": "v"})
    with pytest.raises(io.UnsupportedOperation, match="append metadata"):
        handle.open_append_stream(metadata={"k": "v"})
    assert handle.read_bytes() == b"xyz"
    with pytest.raises(TypeError):
        handle.open_input_stream(compression=5)


def test_native_files_on_a_pyarrow_filesystem(tmp_path):
    filesystem = pa.fs.LocalFileSystem()
    (tmp_path / "d").mkdir()
    handle = IOBase.from_fs(filesystem, str(tmp_path / "a.bin"))
    with handle.open_output_stream() as out:
        out.write(b"abc")
    assert (tmp_path / "a.bin").read_bytes() == b"abc"
    assert type(handle.open_input_file()) is type(filesystem.open_input_file(str(tmp_path / "a.bin")))
    with pytest.raises(IsADirectoryError, match="got a directory"):
        IOBase.from_fs(filesystem, str(tmp_path / "d")).open_input_file()
    with pytest.raises(FileNotFoundError):
        IOBase.from_fs(filesystem, str(tmp_path / "missing")).open_input_stream()


@pytest.mark.parametrize("size", [(1 << 20) - 1, 1 << 20, (3 << 20) + 5])
def test_large_reads_through_a_pyarrow_filesystem(tmp_path, size):
    content = os.urandom(size)
    handle = foreign_kind(tmp_path, content)
    assert handle.read_bytes() == content
    assert handle.pread_exact(7, size - 7) == content[7:]
    assert handle.cursor(3).read() == content[3:]


def test_a_cursor_on_a_pyarrow_filesystem_reads_through_one_file(tmp_path):
    handle = foreign_kind(tmp_path, b"0123456789")
    cursor = handle.cursor()
    assert cursor.read(4) == b"0123"
    assert cursor.seek(-3, 2) == 7 and cursor.read() == b"789"
    assert cursor.seek(-5, 1) == 5 and cursor.read(2) == b"56"
    cursor.position = 1
    assert cursor.read(2) == b"12"
    assert handle.size == 10
    cursor.seek(10)
    assert cursor.write(b"AB") == 2
    cursor.seek(8)
    assert cursor.read() == b"89AB"
    cursor.close()
    assert (tmp_path / "foreign.bin").read_bytes() == b"0123456789AB"
    with pytest.raises(FileNotFoundError):
        IOBase.from_fs(pa.fs.LocalFileSystem(), str(tmp_path / "missing")).cursor().read()


# ---- An object store (moto's server) through pyarrow's S3 filesystem -------------------------------------


@pytest.fixture(scope="module")
def object_store():
    import logging
    import socket

    boto3 = pytest.importorskip("boto3")
    moto_server = pytest.importorskip("moto.server")
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    try:
        boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", aws_access_key_id="testing",
                     aws_secret_access_key="testing", region_name="us-east-1").create_bucket(Bucket="bucket")
        yield {"endpoint_override": f"127.0.0.1:{port}", "scheme": "http", "access_key": "testing",
               "secret_key": "testing", "region": "us-east-1", "force_path_style": True}
    finally:
        server.stop()


def test_objects_through_from_uri(tmp_path, object_store):
    handle = IOBase.from_uri("s3://bucket/dir/key.txt", options=object_store)
    assert type(handle) is native.Text and not handle.exists()  # a text name presents its records
    assert "secret" not in str(handle) and "testing" not in repr(handle)
    content = os.urandom(200000)
    handle.write_bytes(content)
    assert (handle.read_bytes(), handle.size, handle.kind) == (content, len(content), "file")
    assert str(handle.read_digest("xxh64")) == f"xxh64:{xxhash.xxh64_hexdigest(content)}"
    listed = list(IOBase.from_uri("s3://bucket/dir/", options=object_store).iterdir())
    assert [entry.name for entry in listed] == ["key.txt"]
    local_copy = local(tmp_path, "copy.bin")
    assert handle.copy_into(local_copy) == len(content)
    local_copy.close()
    assert (tmp_path / "copy.bin").read_bytes() == content
    back = IOBase.from_uri("s3://bucket/dir/back.bin", options=object_store)
    assert local_copy.copy_into(back) == len(content) and back.read_bytes() == content
    table = pa.table({"a": [1, 2, 3]})
    stored = IOBase.from_uri("s3://bucket/t.parquet", options=object_store)
    stored.write_bytes(parquet_bytes(table))
    assert pq.read_table(stored.cursor()).equals(table)
    assert pq.read_table(stored.open_input_file()).equals(table)
    back.remove()
    assert not back.exists()


def test_a_pyarrow_filesystem_is_asked_what_stands_where_a_call_failed(tmp_path):
    filesystem = pa.fs.LocalFileSystem()
    (tmp_path / "f").write_text("x")
    for call in (lambda: IOBase.from_fs(filesystem, str(tmp_path / "f")).delete_dir_contents(),
                 lambda: native.FsFolder(filesystem, str(tmp_path / "f")).remove(recursive=True)):
        with pytest.raises(NotADirectoryError, match="expected a directory at .*f, got a file"):
            call()
    assert (tmp_path / "f").read_text() == "x"


@pytest.mark.parametrize("source_media, codec, encodings", [
    ("application/json", "gzip", "application/gzip"),
    ("application/json", "zlib", "application/zlib"),
    # Raw DEFLATE has no zlib framing: labelled zlib, it could not be decoded by its label.
    ("application/json", "deflate", "application/x-deflate"),
    ("application/json", "zstd", "application/zstd"),
    # The source's bytes still carry their own coding underneath the new one.
    ("application/json;encodings=application/zstd", "gzip", "application/zstd,application/gzip"),
])
def test_compressed_content_decodes_back_by_its_label(source_media, codec, encodings):
    source = buffer(b'{"a": 1}')
    source.media_type = source_media
    packed = buffer()
    source.compress_into(packed, codec=codec)
    base = source_media.split(";")[0]
    assert str(packed.media_type) == f"{base};encodings={encodings}"
    restored = buffer()
    assert packed.decompress_into(restored) == 8
    assert restored.read_bytes() == b'{"a": 1}' and str(restored.media_type) == source_media
