"""The Avro module functions and classes against fastavro: containers fastavro writes (every codec, many blocks,
every mapped type, user metadata) decoded by avro_loads and walked by avro_blocks equal to what fastavro reads;
containers avro_dumps writes read back by fastavro; reader schemas resolved as fastavro resolves them; canonical
forms, fingerprints and single-object frames equal to fastavro's; AvroSchema and AvroContainer identity, copies
and pickles; and the refusals of bad input."""
import copy
import datetime
import decimal
import io
import json
import pickle
import re
import subprocess
import sys
import uuid

import fastavro
import fastavro.schema
import pytest
import xxhash

import kestrum._native as native
from kestrum._native import AvroContainer, AvroSchema, avro_blocks, avro_dumps, avro_dumps_single, avro_loads, \
    avro_loads_single
from test_avro_arrow import CODECS, SCHEMA, WIDE_ROWS, WIDE_SCHEMA, fastavro_container, rows

UTC = datetime.timezone.utc


def peer_form(name, value):
    """Our Python form of a value in the form fastavro reads it, for the fields whose forms differ."""
    if name == "id":
        return uuid.UUID(value)
    if name == "fid":
        return uuid.UUID(value).bytes
    return value


def assert_rows_match_peer(ours, peer):
    assert len(ours) == len(peer)
    for mine, theirs in zip(ours, peer):
        for name, value in theirs.items():
            if name == "span":
                # fastavro folds the three parts into one timedelta; we keep months, days and nanoseconds.
                months, days, nanos = mine[name]
                assert datetime.timedelta(days=months * 30 + days, microseconds=nanos // 1000) == value
            elif name == "tsn":
                # Python datetimes stop at microseconds.
                assert mine[name] == datetime.datetime.fromtimestamp(value // 1000 / 1e6, UTC).replace(
                    microsecond=(value // 1000) % 1_000_000)
            else:
                assert peer_form(name, mine[name]) == value, name


@pytest.mark.parametrize("codec", CODECS)
def test_containers_fastavro_writes_load_equal(codec):
    records = rows(700)
    data = fastavro_container(records, codec, metadata={"origin": "peer", "avro.custom": "kept"})
    assert len(list(fastavro.block_reader(io.BytesIO(data)))) > 3
    peer = list(fastavro.reader(io.BytesIO(data)))
    container = avro_loads(data)
    assert len(container) == 700
    assert_rows_match_peer(container.rows, peer)
    assert container.metadata == {"origin": "peer", "avro.custom": "kept"}
    assert container.get("avro.schema") is None and container.get("avro.codec") is None
    assert container.get("avro.custom") == "kept"
    assert str(container.schema) == str(AvroSchema(SCHEMA))
    # The same rows block by block, each decoded only when asked.
    walk = avro_blocks(memoryview(data))
    blocks = list(walk)
    peer_blocks = list(fastavro.block_reader(io.BytesIO(data)))
    assert [b.count for b in blocks] == [b.num_records for b in peer_blocks]
    assert sum((b.rows() for b in blocks), []) == container.rows
    assert walk.schema == container.schema and walk.metadata == container.metadata
    assert list(walk) == [] and next(walk, None) is None
    assert repr(blocks[0]) == f"AvroBlock(count={blocks[0].count}, size={blocks[0].size})"
    with pytest.raises(TypeError):
        hash(blocks[0])


def test_containers_we_write_read_in_fastavro():
    records = rows(300)
    data = fastavro_container(records, "null")
    loaded = avro_loads(data).rows
    # Every field but the two whose Python forms hold less than the datum (nanoseconds, duration parts).
    schema = {**SCHEMA, "fields": [f for f in SCHEMA["fields"] if f["name"] not in ("span", "tsn")]}
    kept = [{k: v for k, v in row.items() if k not in ("span", "tsn")} for row in loaded]
    written = avro_dumps(kept, schema, metadata=[("b", "2"), ("a", "1")])
    reader = fastavro.reader(io.BytesIO(written))
    assert reader.codec == "deflate"
    assert reader.metadata["a"] == "1" and reader.metadata["b"] == "2"
    peer = [{k: v for k, v in row.items() if k not in ("span", "tsn")} for row in fastavro.reader(io.BytesIO(data))]
    assert list(reader) == peer
    # Equal input, equal bytes; another row changes the block and the second half of the marker only.
    assert avro_dumps(kept, schema, metadata=[("b", "2"), ("a", "1")]) == written
    other = avro_dumps(kept[:-1] + [kept[0]], schema, metadata=[("b", "2"), ("a", "1")])
    marker, other_marker = written[-16:], other[-16:]
    assert marker[:8] == other_marker[:8] and marker[8:] != other_marker[8:]
    # No rows: the header alone.
    empty = avro_dumps([], '"int"')
    assert list(fastavro.reader(io.BytesIO(empty))) == [] and len(avro_loads(empty)) == 0


def test_decimals_past_38_digits_load_and_dump_as_fastavro_reads_them():
    out = io.BytesIO()
    fastavro.writer(out, fastavro.parse_schema(WIDE_SCHEMA), WIDE_ROWS)
    assert avro_loads(out.getvalue()).rows == WIDE_ROWS
    assert list(fastavro.reader(io.BytesIO(avro_dumps(WIDE_ROWS, WIDE_SCHEMA)))) == WIDE_ROWS
    with pytest.raises(ValueError, match="expected a decimal of at most 76 digits"):
        avro_dumps([{**WIDE_ROWS[0], "f76": decimal.Decimal(10**76)}], WIDE_SCHEMA)
    # A reader's default of 18 bytes is a decimal of 42 digits.
    written = avro_dumps([{"a": 1}], {"type": "record", "name": "r", "fields": [{"name": "a", "type": "int"}]})
    reader = AvroSchema({"type": "record", "name": "r", "fields": [
        {"name": "a", "type": "int"},
        {"name": "d", "type": {"type": "bytes", "logicalType": "decimal", "precision": 45}, "default": "\u0001" + "\u0000" * 17}]})
    assert avro_loads(written, reader_schema=reader).rows == [{"a": 1, "d": decimal.Decimal(2**136)}]


def test_schema_class_is_final():
    with pytest.raises(TypeError):
        type("Sub", (AvroSchema,), {})


def test_schema_forms_and_rows_are_coerced():
    for schema in ('"int"', b'"int"', {"type": "int"}, native.Scalar.from_("int"), AvroSchema('"int"')):
        assert list(fastavro.reader(io.BytesIO(avro_dumps([1, 2], schema)))) == [1, 2]
    with pytest.raises(ValueError, match="json"):
        avro_dumps([1], "int")
    with pytest.raises(TypeError, match="Avro rows must be an iterable of values"):
        avro_dumps(5, '"int"')
    with pytest.raises(TypeError, match="Avro input must be bytes, bytearray, or memoryview"):
        avro_loads("text")

    class Lying:
        def tobytes(self):
            return [1]

    with pytest.raises(TypeError, match="Avro input must be bytes, bytearray, or memoryview"):
        avro_loads(Lying())
    data = avro_dumps([1, 2], '"long"')
    assert avro_loads(bytearray(data)).rows == [1, 2] == avro_loads(memoryview(data)).rows
    with pytest.raises(TypeError, match="reader_schema"):
        avro_loads(data, reader_schema='"long"')


RECORD = {"type": "record", "name": "R", "namespace": "w", "fields": [
    {"name": "a", "type": "int"}, {"name": "b", "type": "string"}]}


def peer_schema(schema):
    return fastavro.parse_schema(json.loads(schema) if isinstance(schema, str) else schema)


def with_fields(*fields, name="R", namespace="w", **extra):
    return {"type": "record", "name": name, "namespace": namespace, "fields": list(fields), **extra}


# (writer schema, writer rows, reader schema): each read by us as fastavro reads it.
RESOLUTIONS = [
    ('"int"', [1, -7], '"long"'),
    ('"int"', [1, -7], '"float"'),
    ('"long"', [2**40], '"double"'),
    ('"float"', [1.5], '"double"'),
    ('"string"', ["é"], '"bytes"'),
    ('"bytes"', [b"ab"], '"string"'),
    (RECORD, [{"a": 1, "b": "x"}], with_fields({"name": "a", "type": "long"},
                                                {"name": "c", "type": "string", "default": "d"})),
    (RECORD, [{"a": 1, "b": "x"}], with_fields({"name": "b", "type": "string"})),
    ({"type": "enum", "name": "E", "symbols": ["A", "B", "C"]}, ["C", "A"],
     {"type": "enum", "name": "E", "symbols": ["A", "B"], "default": "B"}),
    (["null", "int"], [None, 3], ["null", "long"]),
    ('"int"', [3], ["null", "long"]),
    (["int", "string"], [4], '"long"'),
    (RECORD, [{"a": 1, "b": "x"}], with_fields({"name": "z", "type": "int", "aliases": ["a"]},
                                                name="Q", aliases=["w.R"])),
]


@pytest.mark.parametrize("writer,records,reader", RESOLUTIONS)
def test_reader_schemas_resolve_as_fastavro_resolves(writer, records, reader):
    data = io.BytesIO()
    fastavro.writer(data, peer_schema(writer), records)
    peer = list(fastavro.reader(io.BytesIO(data.getvalue()), reader_schema=peer_schema(reader)))
    assert avro_loads(data.getvalue(), reader_schema=AvroSchema(reader)).rows == peer
    blocks = avro_blocks(data.getvalue(), reader_schema=AvroSchema(reader))
    assert sum((b.rows() for b in blocks), []) == peer


@pytest.mark.parametrize("writer,reader", [
    ('"long"', '"int"'),
    ('"string"', '"int"'),
    (RECORD, with_fields({"name": "c", "type": "int"})),
    (RECORD, with_fields({"name": "a", "type": "int"}, name="Other")),
])
def test_impossible_resolutions_are_refused(writer, reader):
    data = io.BytesIO()
    fastavro.writer(data, peer_schema(writer), [])
    with pytest.raises(ValueError, match="avro"):
        avro_loads(data.getvalue(), reader_schema=AvroSchema(reader))
    with pytest.raises(ValueError, match="avro"):
        avro_blocks(data.getvalue(), reader_schema=AvroSchema(reader))


CANONICAL = [
    '"int"', {"type": "long"}, SCHEMA, RECORD,
    {"type": "fixed", "name": "F", "namespace": "n", "size": 4, "aliases": ["G"], "doc": "d"},
    {"type": "array", "items": {"type": "map", "values": ["null", "string"]}},
    {"type": "enum", "name": "E", "symbols": ["A"], "doc": "x", "default": "A"},
]


@pytest.mark.parametrize("schema", CANONICAL)
def test_canonical_form_and_fingerprint_match_fastavro(schema):
    parsed = AvroSchema(schema)
    document = json.loads(schema) if isinstance(schema, str) else schema
    expected = fastavro.schema.to_parsing_canonical_form(document)
    assert str(parsed) == parsed.into_canonical_form() == expected
    assert parsed.fingerprint().to_bytes(8, "little").hex() == fastavro.schema.fingerprint(expected, "CRC-64-AVRO")


def test_single_object_frames_match_fastavro():
    value = {"a": 5, "b": "q"}
    frame = avro_dumps_single(value, RECORD)
    fingerprint = AvroSchema(RECORD).fingerprint()
    assert frame[:2] == b"\xc3\x01" and int.from_bytes(frame[2:10], "little") == fingerprint
    body = io.BytesIO()
    fastavro.schemaless_writer(body, fastavro.parse_schema(RECORD), value)
    assert frame[10:] == body.getvalue()
    assert fastavro.schemaless_reader(io.BytesIO(frame[10:]), fastavro.parse_schema(RECORD)) == value
    assert avro_loads_single(frame, RECORD) == value
    with pytest.raises(ValueError, match="expected the writer schema fingerprint"):
        avro_loads_single(frame, '"int"')
    with pytest.raises(ValueError, match="expected the single-object frame to end after its datum"):
        avro_loads_single(frame + b"\x00", RECORD)
    with pytest.raises(ValueError, match="expected a single-object datum of at most"):
        avro_loads_single(frame, AvroSchema(RECORD), max_input_bytes=len(frame) - 1)
    with pytest.raises(ValueError, match=r"starting with \[C3, 01\], got \[C3, 02\]"):
        avro_loads_single(b"\xc3\x02" + frame[2:], RECORD)


def test_avro_schema_identity_copies_and_pickles():
    texts = [RECORD, '{"type":"record","name":"R","namespace":"w","fields":[{"name":"a","type":"int"},'
                     '{"name":"b","type":"string"}]}']
    forms = [AvroSchema(t) for t in texts] + [AvroSchema(texts[1].encode()),
                                             AvroSchema(memoryview(texts[1].encode())),
                                             AvroSchema.from_value(RECORD)]
    assert all(f == forms[0] and hash(f) == hash(forms[0]) and f.kind == "record" for f in forms)
    assert pickle.loads(pickle.dumps(forms[0])) == forms[0]
    assert copy.copy(forms[0]) == forms[0] == copy.deepcopy(forms[0])
    assert AvroSchema(forms[0], max_nodes=0) == forms[0]
    documented = AvroSchema({**RECORD, "doc": 'say "hi"'})
    assert documented != forms[0] and documented.stable_hash() != forms[0].stable_hash()
    assert str(documented) == str(forms[0]) and documented.fingerprint() == forms[0].fingerprint()
    text = json.dumps({**RECORD, "doc": 'say "hi"'}, separators=(",", ":"))
    assert repr(documented) == 'AvroSchema("' + text.replace("\\", "\\\\").replace('"', '\\"') + '")'
    assert forms[0] != texts[1]
    assert AvroSchema('"int"').kind == "int"
    assert AvroSchema({"type": "string", "logicalType": "uuid"}).kind == "uuid"
    text = '"' + "x" * 10 + '"'
    with pytest.raises(ValueError, match="input byte limit exceeded"):
        AvroSchema(text, max_input_bytes=len(text) - 1)
    deep = "int"
    for _ in range(20):
        deep = {"type": "array", "items": deep}
    with pytest.raises(ValueError, match="levels deep"):
        AvroSchema(deep, max_depth=10)
    assert AvroSchema(deep, max_depth=1000).kind == "array"


def test_container_identity_copies_and_pickles():
    first = avro_loads(avro_dumps([1, 2], '"int"', metadata={"a": "1", "b": "2"}))
    second = avro_loads(avro_dumps([1, 2], '"int"', metadata={"b": "2", "a": "1"}))
    assert first == second and hash(first) == hash(second) and first.stable_hash() == second.stable_hash()
    assert avro_loads(avro_dumps([2, 1], '"int"', metadata={"a": "1", "b": "2"})) != first
    assert pickle.loads(pickle.dumps(first)) == first
    assert copy.copy(first) == first == copy.deepcopy(first)
    assert eval(repr(first), {"AvroContainer": AvroContainer}) == first
    # A primitive schema's document is its bare name, which reads back as the schema.
    assert pickle.loads(pickle.dumps(avro_loads(avro_dumps(["x"], '"string"')))).rows == ["x"]
    assert (first == 1) is False
    with pytest.raises(TypeError):
        first < 1
    empty = AvroContainer._from_pickle({"schema": '"int"', "metadata": [], "rows": []})
    assert len(empty) == 0 and not empty and empty.rows == [] and empty.schema.kind == "int"
    with pytest.raises(TypeError, match="AvroContainer pickle state needs rows"):
        AvroContainer._from_pickle({"schema": '"int"', "metadata": []})
    with pytest.raises(TypeError):
        AvroContainer._from_pickle({"schema": '"int"', "metadata": "ab", "rows": []})
    # The state's pairs are kept as given, a repeated key included: get answers
    # the first, the dict the last.
    twice = AvroContainer._from_pickle({"schema": '"int"', "metadata": [("k", "1"), ("k", "2")], "rows": []})
    assert twice.get("k") == "1" and twice.metadata == {"k": "2"}
    assert twice.__reduce__()[1][0]["metadata"] == [("k", "1"), ("k", "2")]


def test_the_container_hash_is_equal_in_every_process():
    script = ("import kestrum._native as n\n"
              "print(n.avro_loads(n.avro_dumps([{'a': 1, 'b': 'x'}], %r, metadata=%r)).stable_hash())")
    hashes = set()
    for metadata in ({"k": "1", "j": "2"}, [("j", "2"), ("k", "1")]):
        out = subprocess.run([sys.executable, "-c", script % (RECORD, metadata)], capture_output=True, text=True,
                             check=True)
        hashes.add(out.stdout.strip())
    assert hashes == {str(avro_loads(avro_dumps([{"a": 1, "b": "x"}], RECORD, metadata={"k": "1", "j": "2"}))
                          .stable_hash())}


def test_the_container_hash_feeds_each_metadata_pair_closed_by_ff():
    # The schema document "int", two pairs in key order, one int row.
    container = avro_loads(avro_dumps([1], '"int"', metadata={"k": "v", "a": "b"}))
    feed = (b"\x51" + (3).to_bytes(8, "little") + b"int"
            + (2).to_bytes(8, "little") + b"a\xffb\xff" + b"k\xffv\xff"
            + (1).to_bytes(8, "little") + b"\x1d" + (1).to_bytes(16, "little"))
    assert container.stable_hash() == xxhash.xxh3_64_intdigest(feed)


def block_with_count(count_byte):
    data = avro_dumps([1], '"int"')
    marker = data[-16:]
    at = data.index(marker) + 16
    return data[:at] + count_byte + data[at + 1:]


def zigzag(value):
    value = (value << 1) ^ (value >> 63)
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def null_block(count, datums):
    """A container of "int" rows whose one uncompressed block declares `count` (a zig-zag long)."""
    header = avro_dumps([], '"int"')
    body = header.replace(b"\x0edeflate", b"\x08null")
    return body + count + zigzag(len(datums)) + datums + header[-16:]


def test_a_block_declaring_more_rows_than_the_limit_is_refused_before_decoding():
    header = avro_dumps([], '"int"')
    marker = header[-16:]
    data = header + zigzag(1_000_001) + zigzag(2) + b"\x00\x00" + marker
    with pytest.raises(ValueError, match="invalid avro data at byte 0: expected at most 1000000 rows in a block"):
        next(avro_blocks(data))
    with pytest.raises(ValueError, match="1000000"):
        avro_loads(data)


def enum_container(written):
    """A container holding the last of the written enum symbols."""
    data = io.BytesIO()
    fastavro.writer(data, {"type": "enum", "name": "E", "symbols": written}, [written[-1]])
    return data.getvalue()


def test_refusals():
    big = avro_dumps(list(range(10)), '"int"')
    size = next(avro_blocks(big)).size
    cases = [
        (lambda: avro_loads(block_with_count(b"\x01")), "expected a non-negative Avro block count, got -1"),
        (lambda: next(avro_blocks(block_with_count(b"\x01"))), "expected a non-negative Avro block count, got -1"),
        (lambda: next(avro_blocks(big, max_nodes=5)), "invalid avro data at byte 0: expected at most 5 rows in a "
                                                       "block"),
        (lambda: avro_loads(big, max_nodes=5), "rows"),
        (lambda: next(avro_blocks(big, max_input_bytes=size - 1)), f"expected at most {size - 1} bytes"),
        # The block walk bounds the header's values by the same limit as its payloads.
        (lambda: avro_blocks(avro_dumps([], '"int"', metadata=[("k", "x" * 100)]), max_input_bytes=99),
         r"^invalid avro data at byte 46: expected at most 99 bytes, got 100$"),
        (lambda: avro_dumps([1], '"int"', metadata={"avro.codec": "null"}), "avro.codec"),
        (lambda: avro_dumps([1], '"int"', metadata=[("k", "1"), ("k", "2")]), "k"),
        (lambda: AvroSchema({"type": "record", "name": "n.R", "fields": [{"name": "f"}]}),
         re.escape('invalid avro data at byte 0: expected an Avro field "type" on n.R.f')),
        (lambda: next(avro_blocks(block_with_count(b"\x00"))).rows(),
         "invalid avro data at byte 0: expected the block to end after 0 declared rows$"),
        (lambda: avro_loads(enum_container(["A", "B", "C"]),
                            reader_schema=AvroSchema({"type": "enum", "name": "E", "symbols": ["A"]})),
         "invalid avro data at byte 1: expected a reader symbol or default for C$"),
        (lambda: avro_loads(big[:-1] + bytes([big[-1] ^ 1])), "synchronization marker"),
        # A block holding more datums than it declares names the count and where the rows ended.
        (lambda: avro_loads(null_block(b"\x04", b"\x02\x04\x06")),
         r"^invalid avro data at byte 2: expected the block to end after 2 declared rows$"),
        (lambda: avro_loads(null_block(b"\x00", b"\x02")),
         r"^invalid avro data at byte 0: expected the block to end after 0 declared rows$"),
        # A double past the float range is refused, never written as an infinity.
        (lambda: avro_dumps_single(1e300, '"float"'), r"^invalid avro data at byte 0: Float value 1e\+300 not in range"),
        (lambda: avro_dumps([-1e300], '"float"'), "not in range"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    # Within the range a double rounds to the nearest float; past it a union takes its double branch.
    assert avro_dumps_single(0.1, '"float"')[10:] == bytes.fromhex("cdcccc3d")
    assert avro_dumps_single(1e300, '["float", "double"]')[10:11] == b"\x02"
    # A tenth varint byte keeps only bit 63: bits 1 to 6 are ignored, as other Avro readers ignore them.
    long_frame = b"\xc3\x01" + AvroSchema('"long"').fingerprint().to_bytes(8, "little")
    assert avro_loads_single(long_frame + b"\xff" * 9 + b"\x7f", '"long"') == -2**63
    assert avro_loads_single(long_frame + b"\xff" * 9 + b"\x01", '"long"') == -2**63
    # Data ending inside a block is refused, never a silent stop; the walk is fused after a failure.
    walk = avro_blocks(big + b"\x02")
    assert next(walk).count == 10
    with pytest.raises(ValueError):
        next(walk)
    assert next(walk, None) is None


def test_a_block_count_of_minus_two_to_the_63_announces_that_many_entries():
    writer = {"type": "record", "name": "R", "fields": [
        {"name": "a", "type": {"type": "array", "items": "int"}}, {"name": "b", "type": "int"}]}
    header = avro_dumps([], writer)
    datum = zigzag(-2**63) + zigzag(2) + b"\x02\x04" + b"\x00" + zigzag(5)
    data = header.replace(b"\x0edeflate", b"\x08null") + b"\x02" + zigzag(len(datum)) + datum + header[-16:]
    # Decoding walks the entries until the node budget ends the block.
    with pytest.raises(ValueError, match="^invalid avro data at byte 0: expected an Avro datum of at most 3 nodes$"):
        avro_loads(data, max_nodes=3)
    # A reader without the array passes over the block by its byte size.
    reader = {"type": "record", "name": "R", "fields": [{"name": "b", "type": "int"}]}
    assert avro_loads(data, reader_schema=AvroSchema(reader)).rows == [{"b": 5}]


@pytest.mark.parametrize("codec", ["bzip2", "xz"])
def test_other_codecs_are_refused(codec):
    data = fastavro_container(rows(3), codec)
    with pytest.raises(ValueError, match="codec"):
        avro_loads(data)
