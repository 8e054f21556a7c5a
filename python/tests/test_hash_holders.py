"""Digest holders filled over pyarrow record batches by the hashing classes:
each filled cell is the digest of its row's sources framed as a sequence,
checked against the xxhash module over the same canonical bytes."""
import re

import pyarrow as pa
import pytest
import xxhash

import kestrum._native as native
from kestrum._native import Digester, TxHasher, Xxh3, Xxh32, Xxh64, Xxh128


def feed_int(v):
    return bytes([21 if v < 0 else 29]) + abs(v).to_bytes(16, "little")


def feed_text(s):
    b = s.encode()
    return b"\x51" + len(b).to_bytes(8, "little") + b


def header(n):
    return b"\x91" + n.to_bytes(8, "little")


NULL = b"\x00"

PEERS = {
    "xxh32": (xxhash.xxh32_intdigest, 32),
    "xxh64": (xxhash.xxh64_intdigest, 64),
    "xxh3-64": (xxhash.xxh3_64_intdigest, 64),
    "xxh3-128": (xxhash.xxh3_128_intdigest, 128),
}


def peer(algorithm, data, seed=0):
    return PEERS[algorithm][0](data, seed=seed)


def holder(name, dtype, nullable=True, **keys):
    metadata = {"DIGEST:role": "holder"}
    metadata.update({f"DIGEST:{k}": v for k, v in keys.items()})
    return pa.field(name, dtype, nullable, metadata=metadata)


def root_of(*fields):
    return pa.field("row", pa.struct(list(fields)), False)


def batch_of(fields, columns):
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(list(fields)))


def signed(value, bits):
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


A = pa.field("a", pa.int64())
B = pa.field("b", pa.string())
ROWS_A = [1, -5, None]
ROWS_B = ["x", "", "yz"]
FEEDS = [header(2) + feed_int(a) + feed_text(b) if a is not None else header(2) + NULL + feed_text(b)
         for a, b in zip(ROWS_A, ROWS_B)]


def holder_cells(storage, algorithm, values):
    if storage == pa.binary(16):
        return [v.to_bytes(16, "big") for v in values]
    if pa.types.is_signed_integer(storage):
        return [signed(v, PEERS[algorithm][1]) for v in values]
    return values


@pytest.mark.parametrize(
    "make, algorithm, seed, storage",
    [
        (lambda: Xxh32(3), "xxh32", 3, pa.uint32()),
        (lambda: Xxh32(3), "xxh32", 3, pa.int32()),
        (lambda: Xxh64(5), "xxh64", 5, pa.uint64()),
        (lambda: Xxh3(2**63 + 7), "xxh3-64", 2**63 + 7, pa.int64()),
        (lambda: Xxh128(9), "xxh3-128", 9, pa.binary(16)),
        (lambda: Digester("xxh64", seed=11), "xxh64", 11, pa.int64()),
        (lambda: TxHasher("xxh32", unit="ns", seed=13), "xxh32", 13, pa.uint32()),
    ],
)
def test_holders_hold_the_seeded_digest_of_their_sources(make, algorithm, seed, storage):
    hasher = make()
    if hasattr(hasher, "write_bytes"):
        hasher.write_bytes(b"fed before")  # bytes already fed never reach the rows
        before = hasher.as_int()
    h = holder("h", storage)
    batch = batch_of([A, B, h], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B), pa.nulls(3, storage)])
    out = hasher.apply_arrow_batch(root_of(A, B, h), batch)
    assert isinstance(out, pa.RecordBatch) and out.schema.names == ["a", "b", "h"]
    want = holder_cells(storage, algorithm, [peer(algorithm, f, seed) for f in FEEDS])
    assert out.column(2).to_pylist() == want
    assert out.column(0).equals(batch.column(0)) and out.column(1).equals(batch.column(1))
    assert out.schema.field("h").metadata[b"DIGEST:role"] == b"holder"
    if hasattr(hasher, "write_bytes"):
        assert hasher.as_int() == before


def test_refill_keeps_non_default_cells_unless_forced():
    h = holder("h", pa.uint64())
    root = root_of(A, B, h)
    batch = batch_of([A, B, h], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B), pa.array([None, 42, None], pa.uint64())])
    first = Xxh3().apply_arrow_batch(root, batch)
    want = [peer("xxh3-64", f) for f in FEEDS]
    assert first.column(2).to_pylist() == [want[0], 42, want[2]]
    assert Xxh3().apply_arrow_batch(root, first).equals(first)
    changed_sources = batch_of([A, B, h], [pa.array([9, 9, 9], pa.int64()), pa.array(ROWS_B), first.column(2)])
    assert Xxh3().apply_arrow_batch(root, changed_sources).column(2).equals(first.column(2))
    forced = Xxh3().apply_arrow_batch(root, batch, force=True)
    assert forced.column(2).to_pylist() == want
    # A required holder's default is 0: a zero cell is unfilled, others are kept.
    required = holder("h", pa.uint64(), nullable=False)
    kept = batch_of([A, B, required], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B), pa.array([0, 42, 0], pa.uint64())])
    assert Xxh3().apply_arrow_batch(root_of(A, B, required), kept).column(2).to_pylist() == [want[0], 42, want[2]]


def test_sources_order_and_empty_sources():
    h = holder("h", pa.uint64(), sources='["b", "a"]')
    e = holder("e", pa.uint64(), sources="[]")
    batch = batch_of([A, B, h, e], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B), pa.nulls(3, pa.uint64()),
                                    pa.nulls(3, pa.uint64())])
    out = Xxh3().apply_arrow_batch(root_of(A, B, h, e), batch)
    assert out.column(2).to_pylist()[0] == peer("xxh3-64", header(2) + feed_text("x") + feed_int(1))
    assert out.column(3).to_pylist() == [peer("xxh3-64", header(0))] * 3


def test_nested_holders_fill_first_and_stand_for_their_struct():
    inner_h = holder("d", pa.int64())
    x = pa.field("x", pa.int64())
    inner = pa.field("inner", pa.struct([x, inner_h]))
    outer_h = holder("h", pa.uint64())
    structs = pa.StructArray.from_arrays([pa.array([1, 2, 3], pa.int64()), pa.nulls(3, pa.int64())],
                                         fields=[x, inner_h], mask=pa.array([False, True, False]))
    batch = batch_of([inner, outer_h], [structs, pa.nulls(3, pa.uint64())])
    out = Xxh3().apply_arrow_batch(root_of(inner, outer_h), batch)
    inner_digests = out.column(0).field("d").to_pylist()
    assert inner_digests[0] == signed(peer("xxh3-64", header(1) + feed_int(1)), 64)
    assert inner_digests[1] is None  # under a null struct: never written
    assert out.column(0).is_valid().to_pylist() == [True, False, True]
    # The outer holder reads the inner holder's bits as an unsigned number.
    for row, d in [(0, inner_digests[0]), (2, inner_digests[2])]:
        assert out.column(1)[row].as_py() == peer("xxh3-64", header(1) + feed_int(d % 2**64))
    assert out.column(1)[1].as_py() == peer("xxh3-64", header(1) + NULL)
    # Forcing still leaves rows under a null struct alone.
    forced = Xxh3().apply_arrow_batch(root_of(inner, outer_h), batch, force=True)
    assert forced.column(0).field("d").to_pylist()[1] is None


def test_holder_of_another_algorithm_starts_from_seed_zero():
    h = holder("h", pa.binary(16))  # only xxh3-128 fits: not the caller's algorithm
    batch = batch_of([A, B, h], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B), pa.nulls(3, pa.binary(16))])
    out = Xxh64(99).apply_arrow_batch(root_of(A, B, h), batch)
    assert [int.from_bytes(v, "big") for v in out.column(2).to_pylist()] == [peer("xxh3-128", f) for f in FEEDS]


def coupled(unit_bytes, algorithm, data, seed=0):
    width = PEERS[algorithm][1] // 8
    return unit_bytes + peer(algorithm, data, seed).to_bytes(width, "big")


def test_coupled_holders_put_the_instant_in_front():
    ts = pa.field("ts", pa.timestamp("ms"))
    h = holder("h", pa.binary(16), time="ts", unit="s", sources='["a"]')
    times = pa.array([1_500, None, -1], pa.timestamp("ms"))
    batch = batch_of([A, ts, h], [pa.array([1, 2, 3], pa.int64()), times, pa.nulls(3, pa.binary(16))])
    out = TxHasher("xxh3-64", unit="ns", seed=4).apply_arrow_batch(root_of(A, ts, h), batch)
    feeds = [header(1) + feed_int(a) for a in (1, 3)]
    # The holder's own unit counts the instant (floored), not the hasher's.
    assert out.column(2).to_pylist() == [
        coupled((1).to_bytes(8, "big"), "xxh3-64", feeds[0], 4),
        None,
        coupled((2**64 - 1).to_bytes(8, "big"), "xxh3-64", feeds[1], 4),
    ]
    required = holder("h", pa.binary(16), nullable=False, time="ts")
    zero = pa.array([bytes(16)] * 3, pa.binary(16))
    with pytest.raises(ValueError, match=r"holder \$\.h row 1: DIGEST:time source is null and the holder is required"):
        Xxh3().apply_arrow_batch(root_of(A, ts, required), batch_of([A, ts, required], [batch.column(0), times, zero]))
    kept = pa.array([bytes(16), b"k" * 16, bytes(16)], pa.binary(16))
    filled = Xxh3().apply_arrow_batch(root_of(A, ts, required), batch_of([A, ts, required], [batch.column(0), times, kept]))
    assert filled.column(2)[1].as_py() == b"k" * 16  # a null instant at a kept row fails nothing


def test_root_without_holders_answers_the_batch_as_the_root_lays_it_out():
    batch = batch_of([A, B], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B)])
    assert Xxh3().apply_arrow_batch(root_of(A, B), batch).equals(batch)


@pytest.mark.parametrize(
    "fields, columns",
    [
        # columns in another order, another width and layout
        ([pa.field("b", pa.large_string()), pa.field("a", pa.int32())],
         [pa.array(ROWS_B, pa.large_string()), pa.array(ROWS_A, pa.int32())]),
        # names differing in ASCII case, a text column read as numbers
        ([pa.field("A", pa.string()), pa.field("B", pa.string_view())],
         [pa.array(["1", "-5", None]), pa.array(ROWS_B, pa.string_view())]),
    ],
    ids=["reordered and narrower", "case and text"],
)
def test_the_batch_is_cast_to_the_root_before_its_holders_are_filled(fields, columns):
    h = holder("h", pa.int64())
    out = Xxh3(4).apply_arrow_batch(root_of(A, B, h), batch_of(fields, columns))
    assert out.schema.names == ["a", "b", "h"]
    assert out.schema.field("a").type == pa.int64() and out.schema.field("b").type == pa.string()
    assert out.column(2).to_pylist() == [signed(peer("xxh3-64", f, 4), 64) for f in FEEDS]


def test_columns_the_batch_lacks_or_cannot_place():
    h = holder("h", pa.uint64())
    missing = Xxh3().apply_arrow_batch(root_of(A, B, h), batch_of([B], [pa.array(ROWS_B)]))
    want = [peer("xxh3-64", header(2) + NULL + feed_text(b)) for b in ROWS_B]
    assert missing.column(0).null_count == 3 and missing.column(2).to_pylist() == want
    twins = batch_of([A, pa.field("A", pa.int64()), B], [pa.array(ROWS_A, pa.int64())] * 2 + [pa.array(ROWS_B)])
    with pytest.raises(ValueError, match="ambiguous"):
        Xxh3().apply_arrow_batch(root_of(A, B, h), twins)


def test_argument_conversions():
    h = holder("h", pa.uint64())
    batch = batch_of([A, h], [pa.array([1], pa.int64()), pa.nulls(1, pa.uint64())])
    with pytest.raises(TypeError):
        Xxh3().apply_arrow_batch(root_of(A, h), batch, force=None)
    with pytest.raises(TypeError):
        Xxh3().apply_arrow_batch(root_of(A, h), batch, True)
    with pytest.raises(TypeError):
        Xxh3().apply_arrow_batch(12, batch)


def meta(key, reason):
    return f'invalid metadata value for "{key}": {reason}'


def schema(detail):
    return f"incompatible Arrow record schema: {detail}"


I64 = pa.field("x", pa.int64())
INNER_ONE = pa.field("inner", pa.struct([pa.field("v", pa.int64()), holder("d", pa.uint64())]))
INNER_TWO = pa.field("inner", pa.struct([holder("d", pa.uint64()), holder("e", pa.uint64())]))


@pytest.mark.parametrize(
    "fields, message",
    [
        ([I64, holder("h", pa.uint64(), sources='["k"]'), holder("k", pa.uint64())],
         meta("DIGEST:sources",
              'holder $.h: source "k" selects same-Struct digest holder "k"; holders are outputs, not sources')),
        ([INNER_ONE, holder("h", pa.uint64(), sources='["inner", "inner.d"]')],
         meta("DIGEST:sources", "holder $.h: multiple digest sources resolve to the same selected value")),
        ([INNER_TWO, holder("h", pa.uint64())],
         schema('path "inner" selects Struct field "inner" with multiple direct digest holders')),
        ([I64, holder("h", pa.uint64(), sources='["x.y"]')],
         meta("DIGEST:sources", 'holder $.h: path "x.y" cannot descend through non-Struct field "x" of int64')),
        ([I64, holder("h", pa.uint64(), sources='["q"]')],
         meta("DIGEST:sources", 'holder $.h: path "q" does not name a field')),
        ([I64, holder("h", pa.string())],
         schema("digest holder $.h must be int32, uint32, int64, uint64, or fixed_size_binary[16], got utf8")),
        ([I64, holder("h", pa.string(), time="x")],
         schema("digest holder $.h must be fixed_size_binary[12], [16], or [24] when coupling an instant, got utf8")),
        ([pa.field("s", pa.string()), holder("h", pa.binary(16), time="s")],
         meta("DIGEST:time", 'holder $.h: time "s" must name a datetime, date, or integer field, got utf8')),
        ([holder("k", pa.int64()), holder("h", pa.binary(16), time="k")],
         meta("DIGEST:time", 'holder $.h: time "k" selects digest holder "k"; holders are outputs, not instants')),
        ([I64, holder("h", pa.uint64(), unit="s")],
         meta("DIGEST:unit", "holder $.h: DIGEST:unit belongs only to a holder naming DIGEST:time")),
        ([pa.field("items", pa.list_(pa.field("element", pa.struct([holder("h", pa.uint64())]))))],
         meta("DIGEST:role",
              "holder $.items.element.h: a holder is filled as a Struct column, and no fill descends into $.items")),
        # a stored algorithm that names none is refused when the field is read in
        ([pa.field("x", pa.int64(), metadata={"DIGEST:algorithm": "md5"})],
         meta("DIGEST:algorithm", "invalid digest algorithm expression at byte 0")),
        ([pa.field("x", pa.int64(), metadata={"DIGEST:time": "y"})],
         meta("DIGEST:time", "holder $.x: DIGEST:time belongs only to a digest holder")),
        ([I64, holder("h", pa.int64(), algorithm="xxh32")],
         meta("DIGEST:algorithm", "holder $.h: algorithm xxh32 requires int32 or uint32, got int64")),
        ([I64, holder("h", pa.binary(16), time="x", algorithm="xxh3-128")],
         meta("DIGEST:algorithm", "holder $.h: algorithm xxh3-128 requires fixed_binary(24), got fixed_binary(16)")),
    ],
)
def test_planning_refusals(fields, message):
    batch = pa.RecordBatch.from_pylist([], schema=pa.schema(fields))
    for hasher in [Xxh3(), Digester("xxh32"), TxHasher()]:
        with pytest.raises(ValueError) as caught:
            hasher.apply_arrow_batch(root_of(*fields), batch)
        assert str(caught.value).startswith(message)


def test_a_field_named_with_a_dot_is_matched_whole():
    dotted = pa.field("a.b", pa.int64())
    a = pa.field("a", pa.struct([pa.field("b", pa.string())]))
    h = holder("h", pa.uint64(), sources='["a.b"]')
    batch = batch_of([dotted, a, h], [pa.array([4], pa.int64()),
                                      pa.StructArray.from_arrays([pa.array(["s"])], fields=[a.type[0]]),
                                      pa.nulls(1, pa.uint64())])
    out = Xxh3().apply_arrow_batch(root_of(dotted, a, h), batch)
    assert out.column(2).to_pylist() == [peer("xxh3-64", header(1) + feed_int(4))]
    path = holder("h", pa.uint64(), sources='["a.b"]')
    only_struct = batch_of([a, path], [batch.column(1), pa.nulls(1, pa.uint64())])
    out = Xxh3().apply_arrow_batch(root_of(a, path), only_struct)
    assert out.column(1).to_pylist() == [peer("xxh3-64", header(1) + feed_text("s"))]


def test_instants_reached_through_a_struct_are_null_under_a_null_struct():
    ts = pa.field("ts", pa.int64())
    meta_f = pa.field("meta", pa.struct([ts]))
    h = holder("h", pa.binary(12), time="meta.ts", sources='["a"]')
    metas = pa.StructArray.from_arrays([pa.array([10, 20], pa.int64())], fields=[ts], mask=pa.array([False, True]))
    batch = batch_of([A, meta_f, h], [pa.array([1, 2], pa.int64()), metas, pa.nulls(2, pa.binary(12))])
    out = Xxh64().apply_arrow_batch(root_of(A, meta_f, h), batch)  # 12 bytes: xxh32, from seed 0
    assert out.column(2).to_pylist() == [coupled((10).to_bytes(8, "big"), "xxh32", header(1) + feed_int(1)), None]


def test_uint64_holder_under_xxh32_is_xxh3_from_seed_zero():
    h = holder("h", pa.uint64())
    batch = batch_of([A, B, h], [pa.array(ROWS_A, pa.int64()), pa.array(ROWS_B), pa.nulls(3, pa.uint64())])
    out = Xxh32(77).apply_arrow_batch(root_of(A, B, h), batch)
    assert out.column(2).to_pylist() == [peer("xxh3-64", f) for f in FEEDS]



def test_batch_columns_are_taken_by_the_root_fields_names():
    h = holder("h", pa.uint64())
    c = pa.field("c", pa.int8())
    batch = pa.RecordBatch.from_arrays(
        [pa.nulls(3, pa.uint64()), pa.array(ROWS_B), pa.array(ROWS_A, pa.int64())], names=["H", "b", "A"])
    out = Xxh3().apply_arrow_batch(root_of(A, B, c, h), batch)
    assert out.schema.names == ["a", "b", "c", "h"]
    assert out.column(2).null_count == 3
    nulls = [header(3) + feed_int(a) + feed_text(b) + NULL if a is not None else header(3) + NULL + feed_text(b) + NULL
             for a, b in zip(ROWS_A, ROWS_B)]
    assert out.column(3).to_pylist() == [peer("xxh3-64", f) for f in nulls]


@pytest.mark.parametrize("make", [lambda s: Xxh3(5, s), lambda s: Xxh128(5, s)])
@pytest.mark.parametrize("length", [10, 300])
def test_custom_secret_reaches_the_rows_as_the_streaming_state_sees_it(make, length):
    secret = bytes(range(256)) * 2
    text = "q" * length
    h = holder("h", pa.uint64() if make(secret).algorithm == "xxh3-64" else pa.binary(16))
    batch = batch_of([B, h], [pa.array([text]), pa.nulls(1, h.type)])
    prototype = make(secret)
    prototype.write_bytes(b"ignored")
    reference = make(secret)
    reference.write_bytes(header(1) + feed_text(text))
    cell = prototype.apply_arrow_batch(root_of(B, h), batch).column(1)[0].as_py()
    assert (cell if isinstance(cell, int) else int.from_bytes(cell, "big")) == reference.as_int()
    assert TxHasher.from_state(prototype).apply_arrow_batch(root_of(B, h), batch).column(1)[0].as_py() == cell


@pytest.mark.parametrize(
    "times, unit, first, error",
    [
        (pa.array([2, None], pa.date32()), "ms", 2 * 86_400_000, None),
        (pa.array([2**62, None], pa.int64()), "ns", 2**62, None),  # integers are counts already
        (pa.array([1, 9_223_372_037], pa.timestamp("s")), "ns", None,
         "holder $.h row 1: instant 9223372037 at s does not fit a signed 64-bit count of ns"),
    ],
)
def test_instants_are_restated_to_the_holders_unit(times, unit, first, error):
    t = pa.field("t", times.type)
    h = holder("h", pa.binary(16), time="t", unit=unit, sources="[]")
    batch = batch_of([t, h], [times, pa.nulls(2, pa.binary(16))])
    if error:
        with pytest.raises(ValueError, match=re.escape(error)):
            Xxh3().apply_arrow_batch(root_of(t, h), batch)
        return
    cells = Xxh3().apply_arrow_batch(root_of(t, h), batch).column(1).to_pylist()
    assert cells == [coupled(first.to_bytes(8, "big"), "xxh3-64", header(0)), None]
