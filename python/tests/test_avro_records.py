"""Avro containers read through the public record members of storage handles, against fastavro: containers
fastavro writes (every codec, every mapped type, many blocks) read equal through read_arrow_reader, read_arrow
and the pandas and polars frames; batches cut across block borders; the declared field choosing the columns
decoded; row limits; the parallel road over a large container; and the refusals of a coded handle, a short,
misnamed, truncated or overlong container."""
import gzip
import io
import json

import fastavro
import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import IOBase
from test_avro_arrow import ARROW, CODECS, expected_table, fastavro_container, plain, rows

pandas = pytest.importorskip("pandas")
polars = pytest.importorskip("polars")
zstandard = pytest.importorskip("zstandard")

SMALL = {"type": "record", "name": "Small", "fields": [
    {"name": "id", "type": "long"},
    {"name": "label", "type": ["null", "string"]},
    {"name": "score", "type": "double"},
]}


def small_rows(n, start=0):
    return [{"id": i, "label": None if i % 5 == 0 else f"r{i}", "score": i / 8} for i in range(start, start + n)]


def blocks_of(block_rows, codec="null"):
    """A container with one block per entry of `block_rows`, each holding that many rows."""
    out = io.BytesIO()
    writer = fastavro.write.Writer(out, fastavro.parse_schema(SMALL), codec=codec)
    start = 0
    for n in block_rows:
        for record in small_rows(n, start):
            writer.write(record)
        writer.flush()
        start += n
    return out.getvalue()


def stored(tmp_path, data, name="data.avro"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def assert_equal_to_peer(table, peer):
    expected = expected_table(peer)
    assert table.num_rows == len(peer)
    for name in ARROW.names:
        assert table.schema.field(name).type == ARROW.field(name).type, name
        assert table.column(name).combine_chunks().equals(expected.column(name).combine_chunks()), name


@pytest.mark.parametrize("codec", CODECS)
def test_containers_fastavro_writes_read_through_the_handle(tmp_path, codec):
    data = fastavro_container(rows(1500), codec)
    assert len(list(fastavro.block_reader(io.BytesIO(data)))) > 3
    peer = list(fastavro.reader(io.BytesIO(data)))
    path = stored(tmp_path, data)
    reader = IOBase(str(path)).read_arrow_reader(batch_row_size=400)
    batches = list(reader)
    assert [b.num_rows for b in batches] == [400, 400, 400, 300]
    assert_equal_to_peer(pa.Table.from_batches(batches, reader.schema), peer)
    # The same container from memory, named by its media type.
    from_bytes = IOBase.from_bytes(data).read_arrow_reader(options="application/avro").read_all()
    assert_equal_to_peer(from_bytes, peer)


def test_batches_run_across_block_borders(tmp_path):
    path = stored(tmp_path, blocks_of([600, 600, 600]))
    sizes = [b.num_rows for b in IOBase(str(path)).read_arrow_reader(batch_row_size=1000)]
    assert sizes == [1000, 800]
    table = IOBase(str(path)).read_arrow_reader().read_all()
    assert table.to_pylist() == small_rows(1800)
    # Blocks without rows, and a container without blocks, add nothing.
    assert IOBase(str(stored(tmp_path, blocks_of([0, 3, 0]), "z.avro"))).read_arrow_reader().read_all().to_pylist() \
        == small_rows(3)
    empty = IOBase(str(stored(tmp_path, blocks_of([]), "e.avro"))).read_arrow_reader().read_all()
    assert empty.num_rows == 0 and empty.column_names == ["id", "label", "score"]


def test_the_frame_members_read_avro(tmp_path):
    path = stored(tmp_path, blocks_of([700, 800], codec="deflate"))
    expected = pa.Table.from_pylist(small_rows(1500))
    frame = IOBase(str(path)).read_pandas_frame()
    pandas.testing.assert_frame_equal(frame, expected.to_pandas())
    assert IOBase(str(path)).read_polars_frame().equals(polars.from_arrow(expected))
    assert sum(len(column) for column in IOBase(str(path)).read_arrow()) == 1500
    assert [child.name for child in IOBase(str(path)).read_arrow_field()] == ["id", "label", "score"]


def test_the_declared_field_chooses_the_columns_and_limits_bound_the_rows(tmp_path):
    path = stored(tmp_path, blocks_of([600, 600, 600]))
    declared = native.Field("row", "struct<SCORE: float64, id: int64>", False)
    got = IOBase(str(path)).read_arrow_reader(field=declared).read_all()
    assert got.to_pylist() == [{"SCORE": r["score"], "id": r["id"]} for r in small_rows(1800)]
    for limit, batch in [(0, None), (1, None), (650, None), (1800, None), (5000, None), (650, 100)]:
        options = {"max_row_size": limit} if batch is None else {"max_row_size": limit, "batch_row_size": batch}
        got = IOBase(str(path)).read_arrow_reader(**options).read_all()
        assert got.to_pylist() == small_rows(min(limit, 1800)), limit


@pytest.mark.parametrize("options", [{"select": ["x"]}, {"select": ["id", "x"]}, {"filter": "x > 1"},
                                     {"select": ["id"], "filter": "x > 1"}])
def test_a_column_the_file_lacks_is_refused_naming_every_column_it_has(tmp_path, options):
    path = stored(tmp_path, blocks_of([3]))
    with pytest.raises(ValueError, match=r"expected a column the schema declares, got x; it has id, label, score$"):
        IOBase(str(path)).read_arrow_reader(**options).read_all()
    # The projection still narrows what a known selection reads.
    assert IOBase(str(path)).read_arrow_reader(select=["SCORE"]).read_all().column_names == ["SCORE"]


def one_block_container(schema, rows, payload):
    """An uncompressed container of one block declaring `rows` rows over `payload`."""
    def long(n):
        n, out = (n << 1) ^ (n >> 63), bytearray()
        while n > 0x7F:
            out.append(n & 0x7F | 0x80)
            n >>= 7
        return bytes(out) + bytes([n])

    def text(b):
        return long(len(b)) + b

    marker = b"M" * 16
    meta = long(2) + text(b"avro.schema") + text(json.dumps(schema).encode()) + text(b"avro.codec") + \
        text(b"null") + long(0)
    return b"Obj\x01" + meta + marker + long(rows) + text(payload) + marker


@pytest.mark.parametrize("kind, payload, reason", [
    ("float", b"\x00\x00", "expected four bytes of an Avro float"),
    ("double", b"\x00" * 7, "expected eight bytes of an Avro double"),
])
def test_a_short_float_is_named_by_its_type_on_every_road(tmp_path, kind, payload, reason):
    schema = {"type": "record", "name": "r", "fields": [{"name": "x", "type": kind}, {"name": "id", "type": "long"}]}
    data = one_block_container(schema, 1, payload)
    path = stored(tmp_path, data)
    message = f"^invalid avro data at byte 0: {reason}$"
    for options in [{}, {"select": ["id"]}]:  # decoded into its column, and skipped
        with pytest.raises(ValueError, match=message):
            IOBase(str(path)).read_arrow_reader(**options).read_all()
    with pytest.raises(ValueError, match=message):
        native.avro_loads(data)


def test_a_large_container_reads_equal_in_block_order(tmp_path):
    # Over a MiB of blocks: decoded by workers when the host has more than one processor.
    records = rows(12_000)
    data = fastavro_container(records, "null", sync_interval=50_000)
    assert len(data) > 2 << 20
    peer = list(fastavro.reader(io.BytesIO(data)))
    path = stored(tmp_path, data)
    whole = IOBase(str(path)).read_arrow_reader(batch_row_size=5000).read_all()
    assert_equal_to_peer(whole, peer)
    # A row bound keeps the read on the pulling thread; the rows are the same first ones.
    bounded = IOBase(str(path)).read_arrow_reader(max_row_size=7000).read_all()
    assert plain(bounded).equals(plain(whole.slice(0, 7000)))


@pytest.mark.parametrize("suffix,coding,compress", [
    ("gz", "gzip", gzip.compress),
    ("zst", "zstd", lambda data: zstandard.ZstdCompressor().compress(data)),
])
def test_a_container_behind_a_content_coding(tmp_path, suffix, coding, compress):
    path = stored(tmp_path, compress(blocks_of([10])), f"data.avro.{suffix}")
    # A coded handle decodes what it reads: the container inside is read.
    assert IOBase(str(path)).read_arrow_reader().read_all().to_pylist() == small_rows(10)
    # The stored bytes of a name that declares a coding are refused before any byte is read: the container's
    # blocks carry their own codec.
    with pytest.raises(ValueError, match=f"invalid avro data at byte 0: expected an Avro container without an "
                                         f"outer content coding, got .*{coding}"):
        native.LocalFile(path.as_uri()).read_arrow_reader()


def corrupt_tail(data):
    return data[: len(data) - 40]


def extra_bytes_in_first_block(data):
    # The first block declares one row fewer than it holds: the count follows the header's marker.
    marker = data[-16:]
    at = data.index(marker) + 16
    assert data[at] == 2 * 3
    return data[:at] + bytes([2 * 2]) + data[at + 1:]


def test_bytes_left_in_a_block_are_named_at_the_block(tmp_path):
    data = extra_bytes_in_first_block(blocks_of([3, 4]))
    # The payload follows the first block's count (one byte) and its length.
    payload_at = data.index(data[-16:]) + 16 + 1
    while data[payload_at] & 0x80:
        payload_at += 1
    payload_at += 1
    path = stored(tmp_path, data)
    # Read on the calling thread (a row bound), and as the parallel plan would.
    for options in [{"max_row_size": 100}, {}]:
        with pytest.raises(ValueError, match=f"^invalid avro data at byte {payload_at}: expected the block to end "
                                             f"after its declared rows$"):
            IOBase(str(path)).read_arrow_reader(**options).read_all()


def wrong_marker(data):
    return data[:-1] + bytes([data[-1] ^ 0xFF])


@pytest.mark.parametrize("name,damage,message", [
    ("short", lambda data: data[:3], r"at byte 0: expected 4 bytes, got 3 bytes"),
    ("magic", lambda data: b"Obj\x02" + data[4:], r"expected an Avro object container starting with "
                                                  r"\[79, 98, 106, 1\], got \[79, 98, 106, 2\]"),
    ("truncated", corrupt_tail, r"invalid avro data at byte \d+: expected \d+ bytes, got \d+ bytes"),
    ("extra bytes", extra_bytes_in_first_block, r"expected the block to end after its declared rows"),
    ("marker", wrong_marker, r"expected the header's synchronization marker after an Avro block"),
])
def test_a_damaged_container_is_refused_with_value_error(tmp_path, name, damage, message):
    data = damage(blocks_of([3, 4]))
    path = stored(tmp_path, data)
    with pytest.raises(ValueError, match=message):
        IOBase(str(path)).read_arrow_reader().read_all()
    with pytest.raises(ValueError, match=message):
        IOBase(str(path)).read_pandas_frame()


def ten_byte_framing(data):
    """The container with its first block's row count and byte size each spelled in ten bytes, bits 1 to 6 of
    the tenth set: a long's tenth byte keeps only bit 63, in the framing as in a datum."""
    at = data.index(data[-16:]) + 16
    longs = []
    for _ in range(2):
        end = at
        while data[end] & 0x80:
            end += 1
        value = 0
        for k, b in enumerate(data[at:end + 1]):
            value |= (b & 0x7F) << (7 * k)
        longs.append(bytes((value >> (7 * k)) & 0x7F | 0x80 for k in range(9)) + b"\x7e")
        data = data[:at] + longs[-1] + data[end + 1:]
        at += 10
    return data


def test_a_long_of_ten_bytes_in_the_framing_reads_as_in_a_datum(tmp_path):
    plain = blocks_of([3, 4])
    data = ten_byte_framing(plain)
    assert len(data) > len(plain)
    expected = list(fastavro.reader(io.BytesIO(plain)))
    assert list(fastavro.reader(io.BytesIO(data))) == expected
    path = stored(tmp_path, data)
    assert IOBase(str(path)).read_arrow_reader().read_all().to_pylist() == expected
    assert IOBase(str(path)).row_size == 7


def test_a_failed_pull_hands_out_the_rows_before_it_then_ends(tmp_path):
    data = wrong_marker(blocks_of([600, 600, 600]))
    batches = iter(IOBase(str(stored(tmp_path, data))).read_arrow_reader(batch_row_size=500))
    assert [next(batches).num_rows for _ in range(2)] == [500, 500]
    with pytest.raises(pa.ArrowInvalid, match="synchronization marker"):
        for _ in range(3):
            next(batches)
    with pytest.raises(StopIteration):
        next(batches)


def test_an_empty_file_reads_as_no_rows(tmp_path):
    path = stored(tmp_path, b"")
    assert IOBase(str(path)).read_arrow_reader().read_all().num_rows == 0
    declared = native.Field("row", "struct<id: int64>", False)
    got = IOBase(str(path)).read_arrow_reader(field=declared).read_all()
    assert got.num_rows == 0 and got.column_names == ["id"]


# ---- Writes ---------------------------------------------------------------------------------------------


def test_write_arrow_stores_a_container_fastavro_reads(tmp_path):
    table = pa.Table.from_pylist(small_rows(2500), schema=pa.schema([
        pa.field("id", pa.int64(), False), pa.field("label", pa.string()), pa.field("score", pa.float64(), False)]))
    path = tmp_path / "written.avro"
    assert IOBase(str(path)).write_arrow(table) is None
    with path.open("rb") as stored_file:
        reader = fastavro.reader(stored_file)
        assert reader.codec == "deflate"
        assert list(reader) == small_rows(2500)
    # Read back through the handle, and written again over the same file.
    assert IOBase(str(path)).read_arrow_reader().read_all().to_pylist() == small_rows(2500)
    IOBase(str(path)).write_arrow(table.slice(0, 10))
    with path.open("rb") as stored_file:
        assert list(fastavro.reader(stored_file)) == small_rows(10)
    # Through a coded handle the container is stored coded whole, and read back.
    coded = tmp_path / "written.avro.gz"
    IOBase(str(coded)).write_arrow(table)
    assert list(fastavro.reader(io.BytesIO(gzip.decompress(coded.read_bytes())))) == small_rows(2500)


def test_a_container_of_plain_longs_takes_appends_and_overwrites_as_longs(tmp_path):
    path = tmp_path / "longs.avro"
    with path.open("wb") as out:
        fastavro.writer(out, "long", [1, 2])
    handle = IOBase(str(path))
    assert handle.read_arrow_field().into_arrow().type == pa.struct([pa.field("value", pa.int64(), False)])
    handle.append_arrow_table(pa.table({"value": pa.array([3], pa.int64())}))
    with path.open("rb") as stored_file:
        reader = fastavro.reader(stored_file)
        assert reader.writer_schema == "long" and list(reader) == [1, 2, 3]
    IOBase(str(path)).overwrite_arrow_table(pa.table({"value": pa.array([7, 8], pa.int64())}))
    with path.open("rb") as stored_file:
        reader = fastavro.reader(stored_file)
        assert reader.writer_schema == "long" and list(reader) == [7, 8]
    # A null has no place in a plain long.
    with pytest.raises(ValueError, match="expected a value for a required column, got null"):
        IOBase(str(path)).append_arrow_table(pa.table({"value": pa.array([None], pa.int64())}))
