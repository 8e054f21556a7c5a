"""Avro object containers at the byte level: headers and blocks of what fastavro writes, and containers we write
from datums fastavro encodes, read back by fastavro."""
import io
import json

import fastavro
import pytest

CODECS = ["null", "deflate", "snappy", "zstandard"]

SCHEMA = {
    "type": "record",
    "name": "Trade",
    "namespace": "market",
    "fields": [
        {"name": "id", "type": "long"},
        {"name": "venue", "type": "string"},
        {"name": "price", "type": "double"},
        {"name": "note", "type": ["null", "string"]},
        {"name": "tags", "type": {"type": "array", "items": "string"}},
        {"name": "attrs", "type": {"type": "map", "values": "int"}},
        {"name": "side", "type": {"type": "enum", "name": "Side", "symbols": ["BUY", "SELL"]}},
        {"name": "key", "type": {"type": "fixed", "name": "Key", "size": 4}},
        {"name": "raw", "type": "bytes"},
    ],
}
PARSED = fastavro.parse_schema(SCHEMA)
SCHEMA_TEXT = json.dumps(SCHEMA, separators=(",", ":"))


def rows(n):
    return [
        {
            "id": i * 7919 - 50_000,
            "venue": f"venue {i % 13}",
            "price": i / 8,
            "note": None if i % 3 else f"note {i}",
            "tags": [f"t{j}" for j in range(i % 4)],
            "attrs": {f"a{j}": j * i for j in range(i % 3)},
            "side": "BUY" if i % 2 else "SELL",
            "key": i.to_bytes(4, "little"),
            "raw": bytes(range(i % 17)),
        }
        for i in range(n)
    ]


def fastavro_container(records, codec, *, sync_interval=600, metadata=None):
    out = io.BytesIO()
    fastavro.writer(out, PARSED, records, codec=codec, sync_interval=sync_interval, metadata=metadata)
    return out.getvalue()


def datums(records):
    out = io.BytesIO()
    for record in records:
        fastavro.schemaless_writer(out, PARSED, record)
    return out.getvalue()


def read_back(data):
    return list(fastavro.reader(io.BytesIO(data)))


@pytest.mark.parametrize("codec", CODECS)
def test_we_read_the_header_and_blocks_fastavro_writes(t, codec):
    data = fastavro_container(rows(400), codec, metadata={"origin": "peer", "avro.custom": "kept"})
    header = fastavro.reader(io.BytesIO(data))._header
    schema_text, codec_name, metadata, marker = t.avro_container_header(data)
    assert schema_text == header["meta"]["avro.schema"].decode()
    assert codec_name == codec
    assert dict(metadata) == {"origin": "peer", "avro.custom": "kept"}
    assert marker == header["sync"]

    peer_blocks = list(fastavro.block_reader(io.BytesIO(data)))
    ours = t.avro_container_blocks(data)
    assert len(peer_blocks) > 5
    assert [(count, decoded) for count, _, decoded in ours] == [
        (block.num_records, block.bytes_.getvalue()) for block in peer_blocks
    ]
    assert t.avro_container_row_count(data) == 400


def test_one_block_containers_read_back_through_fastavro(t):
    records = rows(50)
    metadata = [(b"origin", b"kestrum"), (b"avro.note", b"any other avro. key is user metadata")]
    data = t.avro_container_dumps(SCHEMA_TEXT, datums(records), len(records), metadata)
    assert data == t.avro_container_dumps(SCHEMA_TEXT, datums(records), len(records), metadata)
    reader = fastavro.reader(io.BytesIO(data))
    assert list(reader) == records
    assert reader.codec == "deflate"
    assert reader.metadata["origin"] == "kestrum"
    assert reader.metadata["avro.note"] == "any other avro. key is user metadata"
    assert len(list(fastavro.block_reader(io.BytesIO(data)))) == 1

    empty = t.avro_container_dumps(SCHEMA_TEXT, b"", 0)
    assert read_back(empty) == []
    # The marker's first half is fixed by the schema text alone.
    assert fastavro.reader(io.BytesIO(empty))._header["sync"][:8] == reader._header["sync"][:8]


@pytest.mark.parametrize("key", ["avro.schema", "avro.codec"])
def test_reserved_or_repeated_metadata_keys_are_refused_before_writing(t, key):
    with pytest.raises(ValueError, match=f'got "{key}"'):
        t.avro_container_dumps(SCHEMA_TEXT, b"", 0, [(key.encode(), b"x")])
    with pytest.raises(ValueError, match='expected unique user metadata keys, got duplicate "k"'):
        t.avro_container_dumps(SCHEMA_TEXT, b"", 0, [(b"k", b"1"), (b"j", b"2"), (b"k", b"3")])


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("workers", [1, 3])
def test_streamed_containers_read_back_through_fastavro(t, codec, workers):
    records = rows(300)
    cuts = [0, 1, 40, 41, 200, 300]
    blocks = [(b - a, datums(records[a:b])) for a, b in zip(cuts, cuts[1:])]
    marker = bytes(range(16))
    data = t.avro_container_stream(SCHEMA_TEXT, blocks, codec, workers, marker)
    reader = fastavro.reader(io.BytesIO(data))
    assert reader.codec == codec
    assert reader._header["sync"] == marker
    assert list(reader) == records
    assert [b.num_records for b in fastavro.block_reader(io.BytesIO(data))] == [1, 39, 1, 159, 100]
    assert data == t.avro_container_stream(SCHEMA_TEXT, blocks, codec, 2, marker)
    assert t.avro_container_stream(SCHEMA_TEXT, blocks, codec, workers) != data


@pytest.mark.parametrize("codec", ["bzip2", "xz"])
def test_codecs_beyond_the_four_are_refused(t, codec):
    data = fastavro_container(rows(3), codec)
    expected = (
        "invalid avro data at byte 0: expected an Avro block codec this build implements "
        f'(null, deflate, snappy, zstandard), got "{codec}"'
    )
    with pytest.raises(ValueError) as refused:
        t.avro_container_header(data)
    assert str(refused.value) == expected
    with pytest.raises(ValueError, match="expected an Avro block codec"):
        t.avro_container_row_count(data)


@pytest.mark.parametrize("codec", ["deflate", "snappy", "zstandard"])
def test_blocks_decoding_past_the_bound_are_refused(t, codec):
    # One block of long, repetitive rows: a small payload that expands far.
    records = [dict(rows(1)[0], venue="v" * 20_000) for _ in range(10)]
    data = fastavro_container(records, codec, sync_interval=1 << 20)
    decoded = len(t.avro_container_blocks(data)[0][2])
    assert decoded > 200_000
    assert len(t.avro_container_blocks(data, decoded)[0][2]) == decoded
    declared = f", got {decoded}" if codec == "snappy" else ""
    with pytest.raises(ValueError) as refused:
        t.avro_container_blocks(data, decoded - 1)
    assert str(refused.value) == (
        f"invalid avro data at byte 0: expected a block of at most {decoded - 1} decoded bytes{declared}"
    )


def test_block_limits_of_the_streaming_readers(t):
    data = fastavro_container(rows(30), "null", sync_interval=1 << 20)
    assert t.avro_container_blocks(data, None, 30)[0][0] == 30
    with pytest.raises(ValueError, match="^invalid avro data at byte 0: expected at most 29 rows in a block$"):
        t.avro_container_blocks(data, None, 29)
    payload = len(t.avro_container_blocks(data)[0][1])
    with pytest.raises(ValueError, match=f"expected at most {payload - 1} bytes, got {payload}$"):
        t.avro_container_blocks(data, payload - 1)


def test_damaged_containers_are_refused_with_their_offsets(t):
    data = fastavro_container(rows(20), "null", sync_interval=1 << 20)
    marker = fastavro.reader(io.BytesIO(data))._header["sync"]
    wrong = data[:-1] + bytes([data[-1] ^ 1])
    with pytest.raises(ValueError, match=f"at byte {len(data)}: expected the header's synchronization marker"):
        t.avro_container_blocks(wrong)
    with pytest.raises(ValueError, match="expected the header's synchronization marker"):
        t.avro_container_row_count(wrong)
    assert data.endswith(marker)
    with pytest.raises(ValueError, match=r"got \[80, 75, 3, 4\]$"):
        t.avro_container_header(b"PK\x03\x04" + data[4:])
    for cut in (len(data) - 1, len(data) - 17, 10):
        with pytest.raises(ValueError, match="invalid avro data at byte"):
            t.avro_container_row_count(data[:cut])
