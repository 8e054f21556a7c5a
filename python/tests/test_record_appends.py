"""Appends and merges of record streams into storage handles that are not
media handles: text lines after the stored ones, containers (Arrow IPC,
Avro) rebuilt with the stored rows first, the checks made before any row is
read, and streams without rows leaving the handle untouched."""
import io

import fastavro
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase, TextOptions

IPC = "application/vnd.apache.arrow.stream"
AVRO = "application/vnd.apache.avro"
TABLE = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "name": ["a", "b", "c"]})
MORE = pa.table({"id": pa.array([4, 5], pa.int64()), "name": ["d", "e"]})


def bodies(*texts):
    return pa.table({"body": list(texts)})


@pytest.mark.parametrize(
    "stored, appended, expected",
    [
        (b"", ["x"], b"x\n"),
        (b"a\nb\n", ["c", "d"], b"a\nb\nc\nd\n"),
        # A last line without its terminator is completed first.
        (b"a\nb", ["c"], b"a\nb\nc\n"),
    ],
)
def test_text_lines_follow_the_stored_ones(tmp_path, stored, appended, expected):
    path = tmp_path / "t.txt"
    path.write_bytes(stored)
    handle = IOBase(str(path))
    handle.append_arrow_table(bodies(*appended))
    assert path.read_bytes() == expected
    read = handle.read_arrow_reader().read_all()
    assert read.column("body").to_pylist() == expected.decode().splitlines()


def test_text_append_in_commits_and_in_a_declared_terminator(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"a\r\n")
    handle = IOBase(str(path))
    options = TextOptions()
    options.linesep = "\r\n"
    handle.append_arrow_table(bodies("b", "c", "d"), options=options, commit_row_size=2)
    assert path.read_bytes() == b"a\r\nb\r\nc\r\nd\r\n"


@pytest.mark.parametrize("name", ["t.txt", "t.txt.gz"])
def test_a_text_overwrite_in_commits_replaces_then_appends(tmp_path, name):
    path = tmp_path / name
    path.write_bytes(b"")
    handle = IOBase(str(path))
    handle.overwrite_arrow_table(bodies(*"abcdefg"), commit_row_size=3)
    assert [line.body for line in IOBase(str(path)).read_text_lines()] == list("abcdefg")
    handle.overwrite_arrow_table(bodies("x"), commit_row_size=3)
    assert [line.body for line in IOBase(str(path)).read_text_lines()] == ["x"]
    # A failing second commit keeps exactly the first.
    with pytest.raises(ValueError, match="expected a non-null line body"):
        handle.overwrite_arrow_table(pa.table({"body": ["a", "b", "c", "d", None, "f", "g"]}), commit_row_size=3)
    assert [line.body for line in IOBase(str(path)).read_text_lines()] == ["a", "b", "c"]
    handle.overwrite_arrow_table(pa.table({"body": pa.array([], pa.string())}), commit_row_size=3)
    assert list(IOBase(str(path)).read_text_lines()) == []


def test_streams_without_rows_and_zero_bounds_touch_nothing(tmp_path):
    path = tmp_path / "t.txt"
    handle = IOBase(str(path))
    empty = pa.table({"body": pa.array([], pa.string())})
    handle.append_arrow_table(empty)
    handle.append_arrow_table(bodies("x"), max_row_size=0)
    handle.merge_arrow_table(empty, merge_by="body")
    assert not path.exists()


@pytest.mark.parametrize(
    "write, message",
    [
        (lambda h, t: h.append_arrow_table(t, merge_by="body"),
         "write mode append does not accept merge_by; use merge mode for keyed writes"),
        (lambda h, t: h.merge_arrow_table(t),
         "write mode merge requires at least one merge_by column"),
        (lambda h, t: h.append_arrow_table(t, commit_row_size=0),
         "expected commit_row_size to be a non-zero row count, got 0"),
        (lambda h, t: h.merge_arrow_table(t, merge_by="body"),
         "expected a record encoding with row identity to merge by (Arrow IPC, Parquet, Avro), "
         "got text lines, which have none - use overwrite or append"),
    ],
)
def test_refusals_come_before_anything_is_written(tmp_path, write, message):
    path = tmp_path / "t.txt"
    path.write_bytes(b"kept\n")
    with pytest.raises(ValueError) as raised:
        write(IOBase(str(path)), bodies("x"))
    assert message in str(raised.value)
    assert path.read_bytes() == b"kept\n"


def test_an_ipc_container_is_rebuilt_with_the_stored_rows_first(tmp_path):
    path = tmp_path / "t.bin"
    handle = IOBase(str(path))
    handle.append_arrow_table(TABLE, options=IPC)
    handle.append_arrow_table(MORE, options=IPC, commit_row_size=1)
    stored = ipc.open_stream(io.BytesIO(path.read_bytes())).read_all()
    assert stored.to_pylist() == TABLE.to_pylist() + MORE.to_pylist()


def test_an_avro_container_is_rebuilt_and_read_by_fastavro(tmp_path):
    path = tmp_path / "t.bin"
    handle = IOBase(str(path))
    handle.append_arrow_table(TABLE, options=AVRO)
    # New rows are cast onto the stored root: int32 ids become int64.
    handle.append_arrow_table(MORE.cast(pa.schema([("id", pa.int32()), ("name", pa.string())])), options=AVRO)
    with path.open("rb") as stream:
        rows = list(fastavro.reader(stream))
    assert rows == TABLE.to_pylist() + MORE.to_pylist()


def test_an_avro_append_adds_blocks_after_the_stored_ones(tmp_path):
    path = tmp_path / "t.avro"
    schema = {"type": "record", "name": "r", "fields": [{"name": "id", "type": "long"},
                                                       {"name": "name", "type": ["null", "string"]}]}
    with path.open("wb") as out:
        fastavro.writer(out, schema, TABLE.to_pylist(), codec="deflate", metadata={"app.key": "kept"})
    stored = path.read_bytes()
    IOBase(str(path)).append_arrow_table(MORE)
    # The stored header and blocks stay byte for byte; the new rows follow
    # in blocks of the same schema, codec and marker.
    assert path.read_bytes().startswith(stored)
    with path.open("rb") as stream:
        reader = fastavro.reader(stream)
        assert list(reader) == TABLE.to_pylist() + MORE.to_pylist()
        assert reader.metadata["app.key"] == "kept"
    # A container with bytes after its last block is not appended to.
    path.write_bytes(stored + b"torn")
    with pytest.raises(ValueError):
        IOBase(str(path)).append_arrow_table(MORE)
    assert path.read_bytes() == stored + b"torn"


@pytest.mark.parametrize("name", ["t.txt", "t.txt.gz", "t.txt.zst"])
def test_text_lines_overwrite_and_append_through_the_coding(tmp_path, name):
    path = tmp_path / name
    handle = IOBase(str(path))
    handle.overwrite_arrow_table(bodies("a", "b"))
    handle.append_arrow_table(bodies("c"))
    handle.append_arrow_table(bodies("d"))
    raw = path.read_bytes()
    if name.endswith(".gz"):
        import gzip
        raw = gzip.decompress(raw)
    elif name.endswith(".zst"):
        import zstandard
        raw = zstandard.ZstdDecompressor().decompressobj().decompress(raw)
    assert raw == b"a\nb\nc\nd\n"
    assert [line.body for line in IOBase(str(path)).read_text_lines()] == ["a", "b", "c", "d"]


def test_text_lines_are_written_in_the_declared_charset():
    handle = IOBase.from_bytes(b"")
    handle.media_type = "text/plain; charset=utf-16le"
    handle.overwrite_arrow_table(bodies("\u00e9t\u00e9"))
    assert handle.read_bytes() == "\u00e9t\u00e9\n".encode("utf-16-le")
    cp = IOBase.from_bytes(b"")
    cp.media_type = "text/plain; charset=windows-1252"
    cp.overwrite_arrow_table(bodies("caf\u00e9 \u20ac"))
    assert cp.read_bytes() == "caf\u00e9 \u20ac\n".encode("cp1252")


@pytest.mark.parametrize("charset", ["windows-1252", "utf-16le"])
def test_a_terminator_that_is_no_text_is_refused_before_a_write(charset):
    options = TextOptions()
    options.linesep = b"\xff\n"
    handle = IOBase.from_bytes(b"a\n")
    handle.media_type = f"text/plain; charset={charset}"
    with pytest.raises(ValueError) as refused:
        handle.append_arrow_table(bodies("b"), options=options)
    assert str(refused.value) == (
        f"invalid record value at $.linesep: expected a record terminator that is text, to write it as {charset}, "
        "got [255, 10]")
    assert handle.read_bytes() == b"a\n"


def test_a_failed_text_append_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"a\nb")
    handle = IOBase(str(path))
    failing = pa.table({"body": ["c", None]})
    with pytest.raises(ValueError, match="expected a non-null line body"):
        handle.append_arrow_table(failing)
    assert path.read_bytes() == b"a\nb"
    with pytest.raises(ValueError, match="expected one line body without its record terminator"):
        handle.append_arrow_table(bodies("c\nd"))
    assert path.read_bytes() == b"a\nb"


STORED = pa.table({"id": pa.array([1, 2], pa.int64()), "name": ["a", "b"]})


@pytest.mark.parametrize("name", ["t.parquet", "t.arrows", "t.avro"])
@pytest.mark.parametrize(
    "write, rows, message",
    [
        (lambda h, t: h.append_arrow_table(t),
         pa.table({"id": pa.array([3], pa.int64()), "name": ["c"], "amount": [9.5]}),
         "expected written columns that the stored file holds, [id, name], got [amount], which it does not store"),
        (lambda h, t: h.merge_arrow_table(t, merge_by="id"),
         pa.table({"id": pa.array([3], pa.int64()), "amount": [9.5], "flag": [True]}),
         "got [amount, flag], which it does not store"),
        (lambda h, t: h.merge_arrow_table(t, merge_by="id"),
         pa.table({"name": ["z"]}),
         "expected the written rows to carry the merge key columns [id], got only [name]"),
    ],
)
def test_rows_that_do_not_fit_the_stored_file_are_refused(tmp_path, name, write, rows, message):
    path = tmp_path / name
    IOBase(str(path)).overwrite_arrow_table(STORED)
    before = path.read_bytes()
    with pytest.raises(ValueError) as raised:
        write(IOBase(str(path)), rows)
    assert message in str(raised.value)
    assert path.read_bytes() == before
    # Columns it stores, in another letter case or fewer of them, still fit.
    IOBase(str(path)).append_arrow_table(pa.table({"ID": pa.array([3], pa.int64())}))
    assert IOBase(str(path)).read_arrow_reader().read_all().to_pylist()[-1] == {"id": 3, "name": None}


@pytest.mark.parametrize("mode", ["append", "merge"])
@pytest.mark.parametrize("compression, stored_as", [
    ("gzip", "GZIP"), ("snappy", "SNAPPY"), ("none", "UNCOMPRESSED"),
    # pyarrow writes and reports Parquet's LZ4_RAW as "lz4"; the deprecated Hadoop
    # framing it reports as UNKNOWN.
    ("lz4", "LZ4"),
])
def test_a_parquet_rewrite_keeps_the_codec_and_row_groups(tmp_path, compression, stored_as, mode):
    import pyarrow.parquet as pq

    path = tmp_path / "t.parquet"
    stored = pa.table({"id": pa.array(range(5), pa.int64()), "name": [f"n{i}" for i in range(5)]})
    pq.write_table(stored, path, compression=compression, row_group_size=2)
    more = pa.table({"id": pa.array([5], pa.int64()), "name": ["n5"]})
    if mode == "append":
        IOBase(str(path)).append_arrow_table(more)
    else:
        IOBase(str(path)).merge_arrow_table(more, merge_by="id")
    footer = pq.ParquetFile(path).metadata
    # An append leaves the stored row groups as they were and adds its own;
    # a merge rewrites every row in groups of the stored size.
    groups = [2, 2, 1, 1] if mode == "append" else [2, 2, 2]
    assert [footer.row_group(i).num_rows for i in range(footer.num_row_groups)] == groups
    codecs = {footer.row_group(i).column(c).compression for i in range(footer.num_row_groups) for c in range(2)}
    assert codecs == {stored_as}
    assert pq.read_table(path).to_pylist() == stored.to_pylist() + more.to_pylist()


def test_an_append_leaves_a_polars_row_group_whole(tmp_path):
    import polars as pl
    import pyarrow.parquet as pq

    path = tmp_path / "t.parquet"
    pl.DataFrame({"id": [1, 2, 3]}).write_parquet(path)
    IOBase(str(path)).append_arrow_table(pa.table({"id": [4]}))
    footer = pq.ParquetFile(path).metadata
    assert [footer.row_group(i).num_rows for i in range(footer.num_row_groups)] == [3, 1]
    assert pl.read_parquet(path)["id"].to_list() == [1, 2, 3, 4]


@pytest.mark.parametrize("mode", ["append", "merge"])
@pytest.mark.parametrize("codec", ["snappy", "null", "zstandard"])
def test_an_avro_rewrite_keeps_the_codec_names_docs_and_metadata(tmp_path, codec, mode):
    path = tmp_path / "t.avro"
    schema = {
        "type": "record", "name": "rec", "namespace": "ns", "doc": "the records",
        "fields": [
            {"name": "id", "type": "long", "doc": "the key"},
            {"name": "name", "type": ["null", "string"], "default": None},
            {"name": "side", "type": {"type": "enum", "name": "Side", "symbols": ["BUY", "SELL"]}},
        ],
    }
    with path.open("wb") as out:
        fastavro.writer(out, schema, [{"id": 1, "name": "a", "side": "BUY"}, {"id": 2, "name": None, "side": "SELL"}],
                        codec=codec, metadata={"app.key": "kept"})
    with path.open("rb") as stream:
        stored_schema = fastavro.reader(stream).writer_schema
    handle = IOBase(str(path))
    written = handle.read_arrow_reader().read_all().slice(0, 1)
    if mode == "append":
        handle.append_arrow_table(written)
    else:
        handle.merge_arrow_table(written.set_column(0, "id", pa.array([3], pa.int64())), merge_by="id")
    with path.open("rb") as stream:
        reader = fastavro.reader(stream)
        rows = list(reader)
        assert reader.codec == codec
        assert reader.writer_schema == stored_schema
        assert reader.metadata["app.key"] == "kept"
    assert rows[:2] == [{"id": 1, "name": "a", "side": "BUY"}, {"id": 2, "name": None, "side": "SELL"}]
    assert rows[2]["name"] == "a" and rows[2]["side"] == "BUY"


@pytest.mark.parametrize("name", ["t.parquet", "t.arrows", "t.avro"])
def test_a_merge_replaces_and_adds_each_key_once(tmp_path, name):
    # Keys the grouping hands out of their order of appearance.
    keys = list(range(190, 200)) + list(range(220, 230)) + list(range(330, 338))
    path = tmp_path / name
    IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array(keys, pa.int64()), "v": pa.array(keys, pa.int64())}))
    written = pa.table({"id": pa.array([180, 330, 181, 180], pa.int64()), "v": pa.array([-1, -2, -3, -4], pa.int64())})
    IOBase(str(path)).merge_arrow_table(written, merge_by="id")
    rows = IOBase(str(path)).read_arrow_reader().read_all().to_pylist()
    expected = [{"id": k, "v": -2 if k == 330 else k} for k in keys] + [{"id": 180, "v": -4}, {"id": 181, "v": -3}]
    assert rows == expected


@pytest.mark.parametrize("mode", ["overwrite", "append"])
def test_a_value_the_stored_enum_cannot_hold_is_refused_and_the_file_kept(tmp_path, mode):
    path = tmp_path / "t.avro"
    schema = {"type": "record", "name": "rec", "fields": [
        {"name": "id", "type": "long"},
        {"name": "side", "type": {"type": "enum", "name": "Side", "symbols": ["BUY", "SELL"]}}]}
    with path.open("wb") as out:
        fastavro.writer(out, schema, [{"id": 1, "side": "BUY"}])
    before = path.read_bytes()
    rows = pa.table({"id": pa.array([2], pa.int64()), "side": ["HOLD"]})
    with pytest.raises(ValueError, match=r'expected one of the Avro enum symbols \["BUY", "SELL"\], got "HOLD"'):
        getattr(IOBase(str(path)), f"{mode}_arrow_table")(rows)
    assert path.read_bytes() == before


@pytest.mark.parametrize("name", ["t.parquet", "t.arrows", "t.avro"])
def test_a_write_keeps_the_stored_root_and_only_the_rows_its_sections_keep(tmp_path, name):
    from kestrum._native import Field

    def stored():
        return IOBase(str(path)).read_arrow_reader().read_all()

    path = tmp_path / name
    IOBase(str(path)).overwrite_arrow_table(TABLE)
    # A declared root shapes the rows written; the stored one stays.
    as_text = Field.from_arrow(pa.field("row", pa.struct([("id", pa.string()), ("name", pa.string())]), False))
    IOBase(str(path)).append_arrow_table(MORE, field=as_text)
    assert stored().schema.field("id").type == pa.int64()
    assert stored()["id"].to_pylist() == [1, 2, 3, 4, 5]
    IOBase(str(path)).overwrite_arrow_table(TABLE)
    IOBase(str(path)).merge_arrow_table(MORE, merge_by="id", field=as_text)
    assert stored().schema.field("id").type == pa.int64()
    # Only the rows and columns the sections keep are written.
    IOBase(str(path)).overwrite_arrow_table(TABLE)
    IOBase(str(path)).append_arrow_table(MORE, filter="id > 4")
    assert stored()["id"].to_pylist() == [1, 2, 3, 5]
    IOBase(str(path)).merge_arrow_table(pa.table({"id": [1, 2], "name": ["x", "y"]}), merge_by="id", filter="id = 2")
    assert stored().to_pylist()[:2] == [{"id": 1, "name": "a"}, {"id": 2, "name": "y"}]
    # An overwrite completes the kept columns against the stored root.
    IOBase(str(path)).overwrite_arrow_table(TABLE, filter="id < 3", select="id")
    assert stored().to_pylist() == [{"id": 1, "name": None}, {"id": 2, "name": None}]
    path = tmp_path / f"new-{name}"
    IOBase(str(path)).overwrite_arrow_table(TABLE, filter="id < 3", select="id")
    assert stored().to_pylist() == [{"id": 1}, {"id": 2}]


@pytest.mark.parametrize("appended, order, kept", [
    ([4, 5], [pq.SortingColumn(0)], True),
    ([5, 4], [pq.SortingColumn(0, descending=True)], True),
    ([None, 9], [pq.SortingColumn(0, nulls_first=True)], True),
    ([9, None], [pq.SortingColumn(0, nulls_first=True)], False),
    ([0, 0], [pq.SortingColumn(1), pq.SortingColumn(0)], True),
    ([9, 6], [pq.SortingColumn(0)], False),
])
def test_a_parquet_append_keeps_the_order_its_row_groups_state(tmp_path, appended, order, kept):
    path = tmp_path / "sorted.parquet"
    stored = pa.table({"k": pa.array([1, 2, 3], pa.int64()), "s": ["a", "b", "c"]})
    if order[0].descending:
        stored = stored.sort_by([("k", "descending")])
    pq.write_table(stored, path, sorting_columns=order)
    IOBase(str(path)).append_arrow_table(pa.table({"k": pa.array(appended, pa.int64()), "s": ["d", "e"]}))
    metadata = pq.ParquetFile(path).metadata
    stated = [metadata.row_group(i).sorting_columns for i in range(metadata.num_row_groups)]
    # A group states an order only when every row it holds is in it.
    assert stated == [tuple(order) if kept else ()] * metadata.num_row_groups
    assert pq.read_table(path).column("k").to_pylist() == stored.column("k").to_pylist() + appended
