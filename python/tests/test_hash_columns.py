"""Row and column digests of pyarrow data: each cell feeds the bytes of the
canonical value feed, rows framed as sequences."""
import datetime as dt
import decimal
import random
import struct
import uuid

import pyarrow as pa
import pytest
import xxhash

import kestrum._native as native
from kestrum._native import Scalar


def feed_int(v):
    return bytes([21 if v < 0 else 29]) + abs(v).to_bytes(16, "little")


def feed_text(s):
    b = s.encode()
    return b"\x51" + len(b).to_bytes(8, "little") + b


def feed_float(v):
    return b"\x23" + struct.pack("<d", v)


NULL = b"\x00"


@pytest.mark.parametrize(
    "array,field,feeds",
    [
        (pa.array([5, -128, None], pa.int8()), "v: int8", [feed_int(5), feed_int(-128), NULL]),
        (pa.array([5, 2**64 - 1], pa.uint64()), "v: uint64", [feed_int(5), feed_int(2**64 - 1)]),
        (pa.array([1.5, None], pa.float32()), "v: float32", [feed_float(1.5), NULL]),
        (pa.array(["", None, "é"]), "v: utf8", [feed_text(""), NULL, feed_text("é")]),
        (pa.array(["ab"], pa.large_string()), "v: large_utf8", [feed_text("ab")]),
        (pa.array(["ab"], pa.string_view()), "v: utf8_view", [feed_text("ab")]),
        (pa.array([b"ab", None], pa.binary()), "v: bytes", [b"\x41" + (2).to_bytes(8, "little") + b"ab", NULL]),
        (pa.array([True, False]), "v: boolean", [b"\x09\x01", b"\x09\x00"]),
        (pa.array([-(2**63), 2**63 - 1, None], pa.int64()), "v: int64",
         [feed_int(-(2**63)), feed_int(2**63 - 1), NULL]),
        (pa.array([7, None], pa.uint32()), "v: uint32", [feed_int(7), NULL]),
        (pa.array([float("nan"), -0.0], pa.float64()), "v: float64",
         [b"\x23" + (0x7FF8000000000000).to_bytes(8, "little"), feed_float(-0.0)]),
        (pa.array([1.5], pa.float16()), "v: float16", [feed_float(1.5)]),
        (pa.array([b"xyz", None], pa.binary(3)), "v: fixed_binary(3)",
         [b"\x41" + (3).to_bytes(8, "little") + b"xyz", NULL]),
        (pa.array([b"ab" * 200], pa.large_binary()), "v: large_binary",
         [b"\x41" + (400).to_bytes(8, "little") + b"ab" * 200]),
        (pa.array([b"a" * 20, b""], pa.binary_view()), "v: binary_view",
         [b"\x41" + (20).to_bytes(8, "little") + b"a" * 20, b"\x41" + bytes(8)]),
        (pa.array(["long text " * 40], pa.string_view()), "v: utf8_view", [feed_text("long text " * 40)]),
    ],
)
def test_column_digests_are_digests_of_each_cells_feed(array, field, feeds):
    for algorithm, peer, width in [
        ("xxh3-64", xxhash.xxh3_64_intdigest, None),
        ("xxh32", xxhash.xxh32_intdigest, None),
        ("xxh64", xxhash.xxh64_intdigest, None),
        ("xxh128", xxhash.xxh3_128_intdigest, 16),
    ]:
        answer = native.xxhash_column_digests(array, field, algorithm)
        assert answer.null_count == 0 and len(answer) == len(array)
        expected = [peer(f) for f in feeds]
        if width:
            assert answer.type == pa.binary(16)
            assert [int.from_bytes(b, "big") for b in answer.to_pylist()] == expected
        else:
            assert answer.to_pylist() == expected


@pytest.mark.parametrize(
    "array,field,values",
    [
        (
            pa.array([dt.datetime(2024, 1, 2, 3, 4, 5, 6), None], pa.timestamp("us")),
            "v: datetime64(us)",
            [Scalar.from_(dt.datetime(2024, 1, 2, 3, 4, 5, 6)), Scalar.from_(None)],
        ),
        (pa.array([dt.date(2024, 1, 2)], pa.date32()), "v: date32", [Scalar.from_(dt.date(2024, 1, 2))]),
        (
            pa.array([decimal.Decimal("1.50"), decimal.Decimal("-3")], pa.decimal128(10, 2)),
            "v: decimal128(10,2)",
            [Scalar.from_(decimal.Decimal("1.5")), Scalar.from_(decimal.Decimal("-3"))],
        ),
        (
            pa.array([[1, 2], None, []], pa.list_(pa.int32())),
            pa.field("v", pa.list_(pa.int32())),
            [Scalar.from_([1, 2]), Scalar.from_(None), Scalar.from_([])],
        ),
        (
            pa.array(["x", "y", "x"]).dictionary_encode(),
            pa.field("v", pa.dictionary(pa.int32(), pa.string())),
            [Scalar.from_("x"), Scalar.from_("y"), Scalar.from_("x")],
        ),
        (
            pa.array([uuid.UUID(int=5).bytes], pa.binary(16)),
            "v: uuid",
            [Scalar._from_pickle(("uuid", str(uuid.UUID(int=5))))],
        ),
    ],
    ids=["datetime", "date", "decimal", "list", "dictionary", "declared uuid"],
)
def test_cells_read_through_their_values_digest_as_the_equal_scalar(array, field, values):
    for algorithm in ["xxh3-64", "xxh64"]:
        answer = native.xxhash_column_digests(array, field, algorithm).to_pylist()
        assert answer == [int(v.digest(algorithm)) for v in values]


def test_equal_values_of_other_widths_digest_alike():
    wide = native.xxhash_column_digests(pa.array([1, -2, None], pa.int64()), "v: int64")
    narrow = native.xxhash_column_digests(pa.array([1, -2, None], pa.int32()), "v: int64")
    assert wide.equals(narrow)
    assert native.xxhash_column_digests(pa.array([1.5], pa.float16()), "v: float16").equals(
        native.xxhash_column_digests(pa.array([1.5], pa.float64()), "v: float64")
    )
    assert native.xxhash_column_digests(pa.array([None]), "v: utf8") != native.xxhash_column_digests(
        pa.array([""]), "v: utf8"
    )


def test_columns_past_the_expansion_budget_digest_through_their_declared_field():
    # A plain column of any length casts into its declared field; the budget
    # that bounds expansion does not cap ordinary lengths.
    narrow = pa.array(range(1_000_001), pa.int32())
    wide = native.xxhash_column_digests(narrow.cast(pa.int64()), "v: int64")
    assert native.xxhash_column_digests(narrow, "v: int64").equals(wide)


@pytest.mark.parametrize(
    "array, field",
    [
        (pa.array([1, 2**40], pa.int64()), "v: int32"),
        (pa.array([-1], pa.int64()), "v: uint8"),
        (pa.array(["12", "twelve"]), "v: int64"),
    ],
)
def test_cells_the_declared_field_cannot_hold_are_refused(array, field):
    with pytest.raises(ValueError):
        native.xxhash_column_digests(array, field)


def test_column_digests_are_stable_across_slicing_and_chunking():
    array = pa.array([f"value {i}" if i % 7 else None for i in range(1000)])
    whole = native.xxhash_column_digests(array, "v: utf8").to_pylist()
    assert native.xxhash_column_digests(array.slice(300, 200), "v: utf8").to_pylist() == whole[300:500]
    chunked = pa.chunked_array([array.slice(0, 123), array.slice(123)])
    pieces = [native.xxhash_column_digests(chunk, "v: utf8").to_pylist() for chunk in chunked.chunks]
    assert pieces[0] + pieces[1] == whole
    assert native.xxhash_column_digests(array.cast(pa.large_string()), "v: large_utf8").to_pylist() == whole


@pytest.mark.parametrize("arrow_type, field, low, high", [
    (pa.int64(), "v: int64", -(2**63), 2**63),
    (pa.uint64(), "v: uint64", 0, 2**64),
    (pa.int32(), "v: int32", -(2**31), 2**31),
    (pa.int8(), "v: int8", -128, 128),
])
def test_integer_digests_match_their_feeds_across_the_range(arrow_type, field, low, high):
    rng = random.Random(5)
    values = [rng.randrange(low, high) for _ in range(300)] + [low, high - 1, 0, 1]
    values += [v for v in (-1, -(2**56), 2**56, 2**56 - 1) if low <= v < high]
    array = pa.array(values + [None], arrow_type)
    for algorithm, peer in [("xxh3-64", xxhash.xxh3_64_intdigest), ("xxh64", xxhash.xxh64_intdigest)]:
        got = native.xxhash_column_digests(array, field, algorithm).to_pylist()
        assert got == [peer(feed_int(v)) for v in values] + [peer(NULL)]


@pytest.mark.parametrize("array, field", [
    (pa.array([i % 3 == 0 for i in range(40)] + [None] * 3), "v: boolean"),
    (pa.array([None if i % 5 == 0 else i - 20 for i in range(43)], pa.int16()), "v: int16"),
    (pa.array([None if i % 4 == 0 else i / 3 for i in range(43)]), "v: float64"),
])
def test_slices_at_bit_offsets_digest_like_the_whole(array, field):
    whole = native.xxhash_column_digests(array, field).to_pylist()
    for start in (1, 3, 7, 9):
        assert native.xxhash_column_digests(array.slice(start, 30), field).to_pylist() == whole[start:start + 30]


def counted(b):
    return len(b).to_bytes(8, "little") + b


def feed_struct(*fields):
    """150, the field count, then each (name, feed) in ascending name order."""
    body = b"".join(counted(name.encode()) + feed for name, feed in sorted(fields, key=lambda f: f[0].encode()))
    return b"\x96" + len(fields).to_bytes(8, "little") + body


BA = pa.struct([("b", pa.int64()), ("a", pa.string())])
AB = pa.struct([("a", pa.string()), ("b", pa.int64())])


@pytest.mark.parametrize(
    "array,feeds",
    [
        (pa.array([{"b": 1, "a": "x"}, None], BA), [feed_struct(("a", feed_text("x")), ("b", feed_int(1))), NULL]),
        (pa.array([{"a": "x", "b": 1}], AB), [feed_struct(("a", feed_text("x")), ("b", feed_int(1)))]),
        # A name that is a prefix of another comes first; a null field feeds the null tag.
        (pa.array([{"ab": 2, "a": None}], pa.struct([("ab", pa.int8()), ("a", pa.int8())])),
         [feed_struct(("a", NULL), ("ab", feed_int(2)))]),
        # Struct rows inside sequences, structs and dictionaries feed as structs too.
        (pa.array([[{"b": 3, "a": "y"}]], pa.list_(BA)),
         [b"\x91" + (1).to_bytes(8, "little") + feed_struct(("a", feed_text("y")), ("b", feed_int(3)))]),
        (pa.array([{"z": {"b": 1, "a": "x"}}], pa.struct([("z", BA)])),
         [feed_struct(("z", feed_struct(("a", feed_text("x")), ("b", feed_int(1)))))]),
        (pa.DictionaryArray.from_arrays(pa.array([0, 0], pa.int32()), pa.array([{"b": 1, "a": "x"}], BA)),
         [feed_struct(("a", feed_text("x")), ("b", feed_int(1)))] * 2),
    ],
    ids=["declared b a", "declared a b", "prefix names", "in a list", "in a struct", "in a dictionary"],
)
def test_struct_cells_feed_their_fields_by_name(array, feeds):
    answer = native.xxhash_column_digests(array, pa.field("v", array.type))
    assert answer.to_pylist() == [xxhash.xxh3_64_intdigest(f) for f in feeds]


def test_struct_values_feed_their_fields_by_name_whatever_order_they_were_set_in():
    expected = xxhash.xxh3_64_intdigest(feed_struct(("a", feed_text("x")), ("b", feed_int(1))))
    fields = [("b", ("i64", 1)), ("a", ("string", "x"))]
    for order in [fields, fields[::-1]]:
        state = native.Xxh3()
        state.write_scalar(Scalar._from_pickle(("struct", tuple(order))))
        assert state.as_int() == expected
    rows = native.xxhash_row_digests(pa.record_batch({"s": pa.array([{"b": 1, "a": "x"}], BA)}))
    assert rows.to_pylist() == [
        xxhash.xxh3_64_intdigest(b"\x91" + (1).to_bytes(8, "little") + feed_struct(("a", feed_text("x")),
                                                                                   ("b", feed_int(1))))
    ]


def test_row_digests_frame_rows_and_leave_holders_out():
    batch = pa.record_batch({"a": pa.array([1, None]), "b": pa.array(["x", "y"])})
    rows = native.xxhash_row_digests(batch)
    header = b"\x91" + (2).to_bytes(8, "little")
    assert rows.to_pylist() == [
        xxhash.xxh3_64_intdigest(header + feed_int(1) + feed_text("x")),
        xxhash.xxh3_64_intdigest(header + NULL + feed_text("y")),
    ]
    holder = pa.field("h", pa.uint64(), metadata={"DIGEST:role": "holder"})
    with_holder = pa.RecordBatch.from_arrays(
        [batch.column(0), pa.array([7, 8], pa.uint64()), batch.column(1)],
        schema=pa.schema([batch.schema.field(0), holder, batch.schema.field(1)]),
    )
    assert native.xxhash_row_digests(with_holder).equals(rows)
    only_holders = pa.RecordBatch.from_arrays([pa.array([7, 8], pa.uint64())], schema=pa.schema([holder]))
    empty_row = xxhash.xxh3_64_intdigest(b"\x91" + bytes(8))
    assert native.xxhash_row_digests(only_holders).to_pylist() == [empty_row, empty_row]
    assert native.xxhash_row_digests(batch, "xxh32").type == pa.uint32()
    assert native.xxhash_row_digests(batch, "xxh3-128").type == pa.binary(16)
    assert len(native.xxhash_row_digests(batch.slice(0, 0))) == 0
    # Columns read through their values keep each row's own cell.
    days = pa.record_batch({"d": pa.array([dt.date(2024, 1, 2), dt.date(1970, 1, 1)]), "b": pa.array(["x", "y"])})
    expected = []
    for day, text in [(dt.date(2024, 1, 2), "x"), (dt.date(1970, 1, 1), "y")]:
        hasher = native.Xxh3()
        hasher.write_bytes(header)
        hasher.write_scalar(Scalar.from_(day))
        hasher.write_bytes(feed_text(text))
        expected.append(hasher.as_int())
    assert native.xxhash_row_digests(days).to_pylist() == expected
    with pytest.raises(TypeError):
        native.xxhash_row_digests(batch, None)
    with pytest.raises(ValueError, match="digest algorithm"):
        native.xxhash_row_digests(batch, "sha1")


def test_row_digests_read_columns_under_the_fields_their_schema_declares():
    u = uuid.UUID(int=5)
    ids = pa.array([u.bytes], pa.uuid())
    rows = native.xxhash_row_digests(pa.RecordBatch.from_arrays([ids], ["v"]))
    state = native.Xxh3()
    state.write_bytes(b"\x91" + (1).to_bytes(8, "little"))
    state.write_scalar(Scalar._from_pickle(("uuid", str(u))))
    assert rows.to_pylist() == [state.as_int()]
    plain = native.xxhash_row_digests(pa.RecordBatch.from_arrays([ids.storage], ["v"]))
    binary_feed = b"\x41" + (16).to_bytes(8, "little") + u.bytes
    assert plain.to_pylist() == [xxhash.xxh3_64_intdigest(b"\x91" + (1).to_bytes(8, "little") + binary_feed)]


INTEGER_TYPES = [
    (pa.int8(), -128, 128), (pa.int16(), -(2**15), 2**15), (pa.int32(), -(2**31), 2**31), (pa.int64(), -(2**63), 2**63),
    (pa.uint8(), 0, 256), (pa.uint16(), 0, 2**16), (pa.uint32(), 0, 2**32), (pa.uint64(), 0, 2**64),
]


@pytest.mark.parametrize("arrow_type, low, high", INTEGER_TYPES, ids=[str(t[0]) for t in INTEGER_TYPES])
def test_integer_digests_of_every_length_offset_and_null_place(arrow_type, low, high):
    # Rows go four at a time where the machine allows: every length, slice
    # offset and null position around those groups digests as its feed.
    rng = random.Random(11)
    values = [rng.randrange(low, high) for _ in range(600)] + [low, high - 1, 0]
    values = [None if i % 7 == 3 or i % 11 == 0 else v for i, v in enumerate(values)]
    array = pa.array(values, arrow_type)
    field = f"v: {arrow_type}"
    expected = [xxhash.xxh3_64_intdigest(NULL if v is None else feed_int(v)) for v in values]
    assert native.xxhash_column_digests(array, field).to_pylist() == expected
    for start, length in [(0, 0), (0, 1), (1, 3), (2, 5), (3, 8), (5, 9), (13, 300), (257, 346)]:
        got = native.xxhash_column_digests(array.slice(start, length), field).to_pylist()
        assert got == expected[start:start + length]
    no_nulls = pa.array([v for v in values if v is not None], arrow_type)
    assert native.xxhash_column_digests(no_nulls, field).to_pylist() == [e for v, e in zip(values, expected) if v is not None]


@pytest.mark.parametrize("arrow_type, field, tag", [
    (pa.utf8(), "v: utf8", 0x51), (pa.large_utf8(), "v: large_utf8", 0x51),
    (pa.binary(), "v: bytes", 0x41), (pa.large_binary(), "v: large_binary", 0x41),
])
def test_offset_layout_digests_of_every_length_and_buffer_end(arrow_type, field, tag):
    # Each feed is read from the cell's bytes where they lie: every length
    # across the hash's size classes, nulls whose offsets span anything, and
    # short cells at the very end of an exactly sized data buffer.
    def feed(b):
        return bytes([tag]) + len(b).to_bytes(8, "little") + b
    rng = random.Random(5)
    cells = ["".join(rng.choice("az09é€") for _ in range(n)) for n in range(0, 260)]
    values = [None if i % 9 == 4 else c.encode() for i, c in enumerate(cells)]
    as_cells = [None if v is None else (v.decode() if arrow_type in (pa.utf8(), pa.large_utf8()) else v) for v in values]
    array = pa.array(as_cells, arrow_type)
    expected = [xxhash.xxh3_64_intdigest(NULL if v is None else feed(v)) for v in values]
    assert native.xxhash_column_digests(array, field).to_pylist() == expected
    assert native.xxhash_column_digests(array.slice(7, 100), field).to_pylist() == expected[7:107]
    width = "<3q" if arrow_type in (pa.large_utf8(), pa.large_binary()) else "<3i"
    for k in range(10):
        payload = b"x" * 20 + b"y" * k
        tight = pa.Array.from_buffers(arrow_type, 2, [None, pa.py_buffer(struct.pack(width, 0, 20, 20 + k)),
                                                      pa.py_buffer(payload)])
        got = native.xxhash_column_digests(tight, field).to_pylist()
        assert got == [xxhash.xxh3_64_intdigest(feed(b"x" * 20)), xxhash.xxh3_64_intdigest(feed(b"y" * k))]


@pytest.mark.parametrize("arrow_type, field, tag", [
    (pa.utf8(), "v: utf8", 0x51), (pa.large_utf8(), "v: large_utf8", 0x51),
    (pa.binary(), "v: bytes", 0x41), (pa.large_binary(), "v: large_binary", 0x41),
])
def test_offset_layout_digests_without_nulls_of_mixed_lengths(arrow_type, field, tag):
    # Columns without nulls go several rows at a time where every value of a
    # group is 8 to 23 bytes long: groups inside, across and outside that
    # range, at every slice offset and length, digest as their feeds.
    def feed(b):
        return bytes([tag]) + len(b).to_bytes(8, "little") + b
    rng = random.Random(17)
    lengths = [rng.choice([rng.randrange(8, 24)] * 6 + [7, 24, rng.randrange(0, 8), rng.randrange(24, 140)])
               for _ in range(997)]
    lengths[:16] = [8, 15, 16, 23, 9, 14, 17, 22] * 2
    text = arrow_type in (pa.utf8(), pa.large_utf8())
    cells = ["".join(rng.choice("az09é") for _ in range(n)) for n in lengths]
    values = [c.encode()[:n] if not text else c for c, n in zip(cells, lengths)]
    array = pa.array(values, arrow_type)
    expected = [xxhash.xxh3_64_intdigest(feed(v.encode() if text else v)) for v in values]
    assert native.xxhash_column_digests(array, field).to_pylist() == expected
    for start, length in [(0, 8), (1, 17), (3, 200), (8, 989), (5, 992)]:
        got = native.xxhash_column_digests(array.slice(start, length), field).to_pylist()
        assert got == expected[start:start + length]


@pytest.mark.parametrize("payload, offsets", [
    (b"a" * 130 + b"\xff", [0, 131]),                 # a bad byte after a long ASCII run
    (b"a" * 130 + b"\xe2\x82", [0, 132]),             # a character cut short at the end
    (b"a" * 100 + b"\xc3\xa9" + b"b" * 70, [0, 101, 172]),  # a value starting inside a character
    (b"ab\xc3", [0, 3]),
])
def test_text_columns_from_outside_refuse_bad_utf8_past_an_ascii_run(payload, offsets):
    array = pa.Array.from_buffers(pa.utf8(), len(offsets) - 1,
                                  [None, pa.py_buffer(struct.pack(f"<{len(offsets)}i", *offsets)), pa.py_buffer(payload)])
    with pytest.raises(ValueError, match="UTF8"):
        native.xxhash_column_digests(array, "v: utf8")


def test_row_digests_of_many_rows_of_plain_columns_are_each_rows_feed():
    # More rows than are laid out at a time, nulls in every column.
    n = 4500
    rnd = random.Random(7)

    def maybe(v):
        return None if rnd.random() < 0.2 else v

    text = [maybe("t" * rnd.randrange(0, 30)) for _ in range(n)]
    columns = {
        "i8": pa.array([maybe(rnd.randrange(-128, 128)) for _ in range(n)], pa.int8()),
        "u64": pa.array([maybe(rnd.randrange(0, 2**64)) for _ in range(n)], pa.uint64()),
        "f32": pa.array([maybe(rnd.choice([1.5, -0.0, float("nan"), 3.25])) for _ in range(n)], pa.float32()),
        "f16": pa.array([maybe(0.5) for _ in range(n)], pa.float16()),
        "b": pa.array([maybe(rnd.random() < 0.5) for _ in range(n)]),
        "s": pa.array(text),
        "ls": pa.array(text, pa.large_string()),
        "sv": pa.array(text, pa.string_view()),
        "bin": pa.array([maybe(bytes(rnd.randrange(0, 20))) for _ in range(n)], pa.binary()),
        "fb": pa.array([maybe(b"xyz") for _ in range(n)], pa.binary(3)),
        "z": pa.nulls(n),
    }
    batch = pa.record_batch(columns)
    header = b"\x91" + len(columns).to_bytes(8, "little")
    expected = []
    for row in range(n):
        state = native.Xxh3()
        state.write_bytes(header)
        for column in columns.values():
            state.write_scalar(Scalar.from_(column[row].as_py()))
        expected.append(state.as_int())
    assert native.xxhash_row_digests(batch).to_pylist() == expected
    assert native.xxhash_row_digests(batch.slice(1000, 2500)).to_pylist() == expected[1000:3500]


def _arrangement(n):
    rnd = random.Random(11)
    ints = pa.array([rnd.randrange(-(2**63), 2**63) for _ in range(n)], pa.int64())
    floats = pa.array([rnd.choice([0.5, -0.0, float("nan"), rnd.random()]) for _ in range(n)], pa.float64())
    texts = pa.array(["x" * rnd.randrange(0, 40) for _ in range(n)])
    with_nulls = pa.array([None if k % 4 == 0 else k for k in range(n)], pa.int32())
    flags = pa.array([k % 3 == 0 for k in range(n)])
    small = pa.array([k % 256 for k in range(n)], pa.uint8())
    blobs = pa.array([None if k % 5 == 0 else bytes(k % 7) for k in range(n)], pa.binary())
    return {
        "fixed, text, fixed": {"a": ints, "b": texts, "c": floats},
        "fixed, three between, two fixed": {"a": ints, "b": texts, "n": with_nulls, "f": flags, "c": floats,
                                            "u": small},
        "fixed only": {"c": floats, "a": ints, "u": small},
        "none fixed": {"b": texts, "x": blobs},
        "null columns around text": {"z": pa.nulls(n), "b": texts, "y": pa.nulls(n)},
    }


@pytest.mark.parametrize("arrangement", list(_arrangement(1)))
def test_row_digests_of_any_arrangement_of_fixed_and_varying_cells_are_each_rows_feed(arrangement):
    # Cells of one width before and after the varying ones, over more rows
    # than one block and from an odd offset.
    n = 700
    columns = _arrangement(n)[arrangement]
    batch = pa.record_batch(columns)
    header = b"\x91" + len(columns).to_bytes(8, "little")
    expected = []
    for row in range(n):
        state = native.Xxh3()
        state.write_bytes(header)
        for column in columns.values():
            state.write_scalar(Scalar.from_(column[row].as_py()))
        expected.append(state.as_int())
    assert native.xxhash_row_digests(batch).to_pylist() == expected
    assert native.xxhash_row_digests(batch.slice(3, 601)).to_pylist() == expected[3:604]


ROW_ALGORITHMS = [
    ("xxh32", xxhash.xxh32_intdigest, lambda v: v),
    ("xxh64", xxhash.xxh64_intdigest, lambda v: v),
    ("xxh3-64", xxhash.xxh3_64_intdigest, lambda v: v),
    ("xxh3-128", xxhash.xxh3_128_intdigest, lambda v: v.to_bytes(16, "big")),
]


@pytest.mark.parametrize("algorithm,peer,answer", ROW_ALGORITHMS)
# Short rows, and rows from a few bytes to past XXH3's 240-byte short range.
@pytest.mark.parametrize("repeats", [lambda k: 1, lambda k: k % 120], ids=["short", "across-240"])
def test_row_digest_columns_of_every_algorithm_hold_each_rows_digest(algorithm, peer, answer, repeats):
    # Plain columns (laid out in blocks) and a column read through its values
    # answer the same column shape, more rows than one block.
    n = 2100
    header = b"\x91" + (2).to_bytes(8, "little")
    ints = [None if k % 5 == 0 else k - 1000 for k in range(n)]
    texts = [f"t{k % 13}" * repeats(k) for k in range(n)]
    cells = [(NULL if i is None else feed_int(i)) + feed_text(t) for i, t in zip(ints, texts)]
    expected = [answer(peer(header + c)) for c in cells]
    plain = native.xxhash_row_digests(pa.record_batch({"a": pa.array(ints, pa.int64()), "b": pa.array(texts)}),
                                      algorithm)
    assert plain.null_count == 0 and plain.to_pylist() == expected
    days = pa.record_batch({"d": pa.array([dt.date(2024, 1, 2)] * 3), "b": pa.array(texts[:3])})
    through_values = native.xxhash_row_digests(days, algorithm)
    assert through_values.type == plain.type and through_values.null_count == 0
    hashers = [native.Digester(algorithm) for _ in range(3)]
    for hasher, text in zip(hashers, texts):
        hasher.write_bytes(header)
        hasher.write_scalar(Scalar.from_(dt.date(2024, 1, 2)))
        hasher.write_bytes(feed_text(text))
    assert through_values.to_pylist() == [answer(h.as_int()) for h in hashers]


@pytest.mark.parametrize("algorithm,peer,answer", ROW_ALGORITHMS)
def test_row_digests_of_batches_shared_out_between_threads_are_each_rows_digest(algorithm, peer, answer):
    # Enough rows that the work is split over threads, also from an offset
    # that starts no block: every row keeps its own digest, in its place, in
    # the digest column and in the txhashes built on the row digests.
    n = 140_003
    rnd = random.Random(5)
    header = b"\x91" + (3).to_bytes(8, "little")
    ints = [rnd.randrange(-(2**40), 2**40) for _ in range(n)]
    texts = [None if k % 9 == 0 else "r" * (k % 23) for k in range(n)]
    floats = [rnd.random() for _ in range(n)]
    cells = [feed_int(i) + (NULL if t is None else feed_text(t)) + feed_float(f) for i, t, f in zip(ints, texts, floats)]
    expected = [answer(peer(header + c)) for c in cells]
    batch = pa.record_batch({"a": pa.array(ints, pa.int64()), "b": pa.array(texts), "c": pa.array(floats)})
    assert native.xxhash_row_digests(batch, algorithm).to_pylist() == expected
    assert native.xxhash_row_digests(batch.slice(4097, 90_001), algorithm).to_pylist() == expected[4097:94_098]
    if algorithm == "xxh64":
        times = pa.array(range(n), pa.int64())
        coupled = native.txhash_row_txhashes(batch, times, "us", algorithm).to_pylist()
        assert [int.from_bytes(t[8:], "big") for t in coupled] == expected
