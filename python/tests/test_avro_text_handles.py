"""The Avro and Text media handles from Python: into_media gives an Avro handle for an Avro name (behind its coding
when the name declares one) and a Text handle for a plain-text name; Avro handles write containers fastavro reads,
read what fastavro writes, append by rewriting, commit in steps, and refuse options of another encoding; Text
handles pass their bytes through and refuse options that are not plain text; into_handle gives the byte handle
back once."""
import gzip
import io

import fastavro
import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import IOBase
from test_avro_arrow import fastavro_container, rows
from test_avro_records import SMALL, assert_equal_to_peer, small_rows

SMALL_ARROW = pa.schema([pa.field("id", pa.int64(), False), pa.field("label", pa.string()),
                         pa.field("score", pa.float64(), False)])


def table(n, start=0):
    return pa.Table.from_pylist(small_rows(n, start), schema=SMALL_ARROW)


def peer_rows(path):
    with open(path, "rb") as stored:
        return list(fastavro.reader(stored))


def test_an_avro_name_gives_an_avro_handle_that_writes_what_fastavro_reads(tmp_path):
    path = tmp_path / "t.avro"
    handle = IOBase(str(path)).into_media()
    assert type(handle) is native.Avro and isinstance(handle, native.Media)
    assert handle.is_tabular()
    handle.write_arrow(table(1200))
    assert peer_rows(path) == small_rows(1200)
    handle.append_arrow_table(table(5, 1200))
    assert peer_rows(path) == small_rows(1205)
    # An input without rows changes nothing.
    before = path.read_bytes()
    handle.append_arrow_table(table(0))
    assert path.read_bytes() == before
    # Commits of 2 rows: the file holds a whole container after each.
    handle.overwrite_arrow_table(table(5), commit_row_size=2)
    assert peer_rows(path) == small_rows(5)
    assert handle.read_arrow_reader().read_all().to_pylist() == small_rows(5)
    assert [child.name for child in handle.read_arrow_field()] == ["id", "label", "score"]


def test_a_row_refused_in_a_later_commit_leaves_the_commits_before_it(tmp_path):
    path = tmp_path / "t.avro"
    declared = native.Field.from_str('field("r",struct(field("id",int64,nullable=false,metadata={})),'
                                     'nullable=false,metadata={})')
    options = native.RecordOptions.for_media_type("application/avro")
    options.field = declared
    # One batch of five rows, the fifth null: commits of two rows store the first four.
    rows = pa.table({"id": pa.array([1, 2, 3, 4, None], pa.int64())})
    with pytest.raises(ValueError, match=r"\$\.id: expected a value for a required column, got null$"):
        IOBase(str(path)).into_media().overwrite_arrow_table(rows, commit_row_size=2, options=options)
    assert [row["id"] for row in peer_rows(path)] == [1, 2, 3, 4]


def test_an_avro_handle_reads_every_codec_fastavro_writes(tmp_path):
    for codec in ("null", "deflate", "snappy", "zstandard"):
        data = fastavro_container(rows(900), codec)
        path = tmp_path / f"{codec}.avro"
        path.write_bytes(data)
        handle = IOBase(str(path)).into_media()
        handle.open()
        assert handle.opened and not handle.closed
        assert_equal_to_peer(handle.read_arrow_reader(batch_row_size=250).read_all(),
                             list(fastavro.reader(io.BytesIO(data))))
        handle.close()
        assert handle.closed


def test_an_avro_handle_behind_a_coding_and_its_byte_handle(tmp_path):
    path = tmp_path / "t.avro.gz"
    handle = IOBase(str(path)).into_media()
    assert type(handle) is native.Avro
    handle.write_arrow(table(3))
    assert list(fastavro.reader(io.BytesIO(gzip.decompress(path.read_bytes())))) == small_rows(3)
    handle.append_arrow_table(table(2, 3))
    assert handle.read_arrow_reader().read_all().to_pylist() == small_rows(5)
    inner = handle.into_handle()
    assert type(inner) is native.Gzip
    with pytest.raises(ValueError, match="consumed by a conversion"):
        handle.into_handle()


@pytest.mark.parametrize("call,got", [
    (lambda h: h.read_arrow_field(options="application/vnd.apache.parquet"), "application/vnd.apache.parquet"),
    (lambda h: h.write_arrow(table(1), options="application/vnd.apache.arrow.stream"),
     "application/vnd.apache.arrow.stream"),
    (lambda h: h.append_arrow_table(table(1), options="text/plain"), "text/plain"),
])
def test_an_avro_handle_refuses_other_options_before_writing(tmp_path, call, got):
    path = tmp_path / "t.avro"
    handle = IOBase(str(path)).into_media()
    handle.write_arrow(table(2))
    before = path.read_bytes()
    with pytest.raises(ValueError, match=rf"\$\.encoding: expected Avro record options, got {got}$"):
        call(handle)
    assert path.read_bytes() == before
    with pytest.raises(ValueError, match="expected Parquet media, got application/avro"):
        handle.read_parquet_statistics()


def test_opening_what_is_no_container_leaves_the_handle_closed(tmp_path):
    path = tmp_path / "bad.avro"
    path.write_bytes(b"not avro")
    handle = IOBase(str(path)).into_media()
    with pytest.raises(ValueError, match="invalid avro data at byte 0"):
        handle.open()
    assert not handle.opened and handle.closed
    # Opening where nothing is stored yet succeeds.
    fresh = IOBase(str(tmp_path / "fresh.avro")).into_media()
    fresh.open()
    assert fresh.opened


def test_merges_are_refused_before_the_input_is_read(tmp_path):
    handle = IOBase(str(tmp_path / "t.avro")).into_media()
    with pytest.raises(ValueError, match="max_row_size = 3 with merge_by `id`"):
        handle.merge_arrow_table(table(2), merge_by="id", max_row_size=3)


def test_a_text_name_gives_a_text_handle_over_its_bytes(tmp_path):
    path = tmp_path / "t.txt.gz"
    path.write_bytes(gzip.compress(b"a\nb\n"))
    handle = IOBase(str(path)).into_media()
    assert type(handle) is native.Text
    assert handle.is_tabular() and handle.closed == (not handle.opened)
    # The byte operations are the decoding handle's.
    assert handle.read_bytes() == b"a\nb\n" and handle.read_range(2, 1) == b"b"
    assert str(handle.media_type) == "text/plain" and str(handle.uri) == path.as_uri()
    assert [row["body"] for row in handle.read_arrow_reader().read_all().to_pylist()] == ["a", "b"]
    with pytest.raises(ValueError, match=r"\$\.encoding: expected plain-text record options, got application/avro$"):
        handle.read_arrow_field(options="application/avro")
    with pytest.raises(ValueError, match="expected Parquet media, got text/plain"):
        handle.read_parquet_statistics()
    # A media handle or a Text handle is already what into_media makes.
    assert type(handle.into_media()) is native.Text
    inner = IOBase(str(path)).into_media().into_handle()
    assert type(inner) is native.Gzip


@pytest.mark.parametrize("write", [
    lambda h, t, o: h.overwrite_arrow_table(t, options=o),
    lambda h, t, o: h.write_arrow(t, "overwrite", options=o),
    lambda h, t, o: h.append_arrow_table(t, options=o),
    lambda h, t, o: h.merge_arrow_table(t, options=o, merge_by="a"),
], ids=["overwrite", "write_arrow", "append", "merge"])
@pytest.mark.parametrize("encoding", ["application/vnd.apache.parquet", "application/vnd.apache.arrow.stream",
                                      "application/avro"])
def test_a_text_handle_refuses_writes_of_another_encoding(tmp_path, write, encoding):
    path = tmp_path / "t.txt"
    path.write_bytes(b"kept\n")
    handle = IOBase(str(path))
    assert type(handle) is native.Text
    with pytest.raises(ValueError, match=rf"\$\.encoding: expected plain-text record options, got {encoding}$"):
        write(handle, pa.table({"a": [1, 2]}), encoding)
    assert path.read_bytes() == b"kept\n"


@pytest.mark.parametrize("linesep,stored", [(";;", b"a;;b;;"), ("\r\n", b"a\r\nb\r\n")])
def test_a_text_handle_writes_under_its_own_options_what_its_reads_expect(tmp_path, linesep, stored):
    path = tmp_path / "t.txt"
    options = native.TextOptions()
    options.linesep = linesep
    handle = IOBase(str(path)).into_text(options)
    handle.write_arrow(pa.table({"body": ["a", "b"]}))
    assert path.read_bytes() == stored
    assert handle.read_arrow_reader().read_all().column("body").to_pylist() == ["a", "b"]


def test_a_name_of_no_record_encoding_stays_as_it_is(tmp_path):
    assert type(IOBase(str(tmp_path / "t.csv")).into_media()) is native.LocalPath


def test_into_text_and_into_coded_keep_one_text_layer(tmp_path):
    path = tmp_path / "app.log"
    path.write_bytes(gzip.compress(b"one\ntwo\n"))
    text = IOBase(str(path)).into_text()
    assert type(text) is native.Text
    # The coding goes beneath the text options.
    coded = text.into_coded("gzip")
    assert type(coded) is native.Text and coded.read_bytes() == b"one\ntwo\n"
    assert type(coded.into_handle()) is native.Gzip
    options = native.TextOptions()
    options.rstrip = ["o"]
    named = tmp_path / "app.log.gz"
    named.write_bytes(path.read_bytes())
    again = IOBase(str(named)).into_text(options).into_text()
    assert type(again) is native.Text
    assert [row["body"] for row in again.read_arrow_reader().read_all().to_pylist()] == ["one", "tw"]
    with pytest.raises(TypeError, match="options"):
        IOBase(str(named)).into_text(options=5)
    # Through a page cache the coding still goes beneath the text options, and
    # the cache stays the one outermost layer.
    cached = IOBase(str(path)).into_text(options).buffered(page_size=4096).into_coded("gzip")
    assert type(cached) is native.Buffered and cached.page_size == 4096
    under = cached.into_handle()
    assert type(under) is native.Text and type(under.into_handle()) is native.Gzip


def test_a_record_media_handle_turned_into_text_reads_under_the_text_defaults(tmp_path):
    path = tmp_path / "lines.parquet"
    path.write_bytes(b"a\nb\n")
    parquet = IOBase(str(path))
    assert type(parquet) is native.Parquet
    # Options of another encoding are no text options.
    with pytest.raises(TypeError, match="options"):
        IOBase(str(path)).into_text(parquet.record_options())
    text = parquet.into_text()
    assert type(text) is native.Text and text.record_options() == native.TextOptions()
    assert text.read_arrow_reader().read_all().column("body").to_pylist() == ["a", "b"]


@pytest.mark.parametrize("codec", ["null", "deflate", "snappy", "zstandard"])
def test_the_block_codec_and_marker_are_record_keywords(tmp_path, codec):
    path = tmp_path / "t.avro"
    handle = IOBase(str(path)).into_media()
    marker = bytes(range(16))
    handle.write_arrow(table(50), block_codec=codec, sync_marker=marker)
    with open(path, "rb") as stored:
        reader = fastavro.reader(stored)
        assert reader.codec == codec and list(reader) == small_rows(50)
    assert path.read_bytes().endswith(marker)
    with pytest.raises(ValueError, match="expected an Avro block codec this build implements"):
        handle.write_arrow(table(1), block_codec="bzip2")
    with pytest.raises(ValueError, match="expected exactly 16 bytes, got 3"):
        handle.write_arrow(table(1), sync_marker=b"abc")


def test_an_opened_avro_handle_answers_the_merged_rows(tmp_path):
    path = tmp_path / "m.avro"
    handle = IOBase(str(path)).into_media()
    handle.write_arrow(table(4))
    handle.open()
    assert handle.row_size == 4
    # Two rows replace stored keys, one is new.
    handle.merge_arrow_table(table(3, 2), merge_by="id")
    assert handle.row_size == 5
    assert [row["id"] for row in peer_rows(path)] == [0, 1, 2, 3, 4]
    assert handle.read_arrow_reader().read_all().num_rows == 5
