"""Hashing of Scalar objects: Python's hash, the stable hash and digests over
the canonical feed, the hashers that take scalars, and the TxHash values that
couple or project them."""
import datetime as dt
import os
import struct
import subprocess
import sys
import uuid

import pytest
import xxhash

import kestrum._native as native
from kestrum._native import Scalar


def u64(n):
    return n.to_bytes(8, "little")


# Values with the canonical bytes that identify them.
FEEDS = [
    pytest.param(Scalar.from_(None), b"\x00", id="null"),
    pytest.param(Scalar.from_(True), b"\x09\x01", id="true"),
    pytest.param(Scalar.from_(5), b"\x1d" + (5).to_bytes(16, "little"), id="int"),
    pytest.param(Scalar.from_(-5), b"\x15" + (5).to_bytes(16, "little"), id="negative int"),
    pytest.param(Scalar.from_(1.5), b"\x23" + struct.pack("<d", 1.5), id="float"),
    pytest.param(Scalar.from_("ab"), b"\x51" + u64(2) + b"ab", id="text"),
    pytest.param(Scalar.from_(b"\x00\xff"), b"\x41" + u64(2) + b"\x00\xff", id="bytes"),
]


@pytest.mark.parametrize("value, feed", FEEDS)
def test_stable_hash_and_digests_agree_with_xxhash_over_the_canonical_feed(value, feed):
    assert value.stable_hash() == xxhash.xxh3_64_intdigest(feed)
    signed = struct.unpack("<q", struct.pack("<Q", value.stable_hash()))[0]
    assert hash(value) == (-2 if signed == -1 else signed)
    cases = {
        "xxh32": xxhash.xxh32_intdigest(feed),
        "xxh64": xxhash.xxh64_intdigest(feed),
        "xxh3-64": xxhash.xxh3_64_intdigest(feed),
        "xxh3-128": xxhash.xxh3_128_intdigest(feed),
    }
    for algorithm, expected in cases.items():
        digest = value.digest(algorithm)
        assert isinstance(digest, native.Digest)
        assert int(digest) == expected, algorithm
    assert value.digest() == value.digest("xxh3-64")
    # Every streaming hasher feeds the same bytes.
    for make, fn in [
        (native.Xxh32, xxhash.xxh32_intdigest),
        (native.Xxh64, xxhash.xxh64_intdigest),
        (native.Xxh3, xxhash.xxh3_64_intdigest),
        (native.Xxh128, xxhash.xxh3_128_intdigest),
        (lambda: native.Digester("xxh64"), xxhash.xxh64_intdigest),
    ]:
        hasher = make()
        hasher.write_bytes(b"head")
        hasher.write_scalar(value)
        assert hasher.as_int() == fn(b"head" + feed)


# Pairs of equal values held at different widths or layouts.
EQUAL_ACROSS_WIDTHS = [
    pytest.param(Scalar._from_pickle(("i8", 5)), Scalar._from_pickle(("u64", 5)), id="i8 and u64"),
    pytest.param(Scalar._from_pickle(("i32", -7)), Scalar.from_(-7), id="i32 and i64"),
    pytest.param(Scalar._from_pickle(("f32", 0x3FC00000)), Scalar.from_(1.5), id="f32 and f64"),
    pytest.param(Scalar.from_(float("nan")), Scalar._from_pickle(("f32", 0x7FC00001)), id="any NaN"),
]


@pytest.mark.parametrize("a, b", EQUAL_ACROSS_WIDTHS)
def test_equal_values_of_other_widths_hash_alike(a, b):
    assert a.kind != b.kind
    assert a == b
    assert a.stable_hash() == b.stable_hash()
    assert hash(a) == hash(b)
    assert a.digest("xxh3-128") == b.digest("xxh3-128")
    ha, hb = native.Xxh64(), native.Xxh64()
    ha.write_scalar(a)
    hb.write_scalar(b)
    assert ha.as_int() == hb.as_int()
    assert len({a, b}) == 1


def test_distinct_values_hash_apart_and_scalars_serve_as_keys():
    values = [Scalar.from_(v) for v in [None, False, True, 0, 1, -1, 0.5, "", "0", b"", b"0", [1], {"a": 1}]]
    assert len({v.stable_hash() for v in values}) == len(values)
    table = {v: i for i, v in enumerate(values)}
    assert table[Scalar.from_("0")] == values.index(Scalar.from_("0"))


def test_stable_hash_is_the_same_in_every_process():
    code = (
        "from kestrum._native import Scalar\n"
        "for v in [5, 'ab', {'k': [1, 2.5, None]}]:\n"
        "    s = Scalar.from_(v)\n"
        "    print(s.stable_hash(), hash(s), int(s.digest('xxh3-128')))\n"
    )
    outputs = set()
    for seed in ["1", "12345"]:
        env = dict(os.environ, PYTHONHASHSEED=seed)
        run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        outputs.add(run.stdout)
    assert len(outputs) == 1
    first = outputs.pop().splitlines()[0].split()
    assert int(first[0]) == Scalar.from_(5).stable_hash()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Scalar.from_(1).digest("md5"), ValueError, "expected one of xxh32, xxh64, xxh3-64, xxh3-128"),
        (lambda: Scalar.from_(1).digest(None), TypeError, None),
        (lambda: native.Xxh3().write_scalar(5), TypeError, "cannot be converted to 'Scalar'"),
        (lambda: native.TxHasher().digest_scalar(b"x", 1), TypeError, "cannot be converted to 'Scalar'"),
        (lambda: native.TxHasher().digest_scalar(Scalar.from_(1), True), TypeError, "a bool names no instant"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_refused_write_scalar_leaves_the_state_untouched():
    hasher = native.Xxh64()
    hasher.write_bytes(b"abc")
    with pytest.raises(TypeError):
        hasher.write_scalar("abc")
    assert hasher.as_int() == xxhash.xxh64_intdigest(b"abc")


def test_digest_scalar_couples_the_seeded_feed_with_the_instant():
    value = Scalar.from_("ab")
    feed = b"\x51" + u64(2) + b"ab"
    coupled = native.TxHasher("xxh64", unit="ms", seed=9).digest_scalar(value, 1_700_000_000_123)
    assert coupled.unix == 1_700_000_000_123
    assert coupled.unit == "ms"
    assert int(coupled.digest) == xxhash.xxh64_intdigest(feed, seed=9)
    wider = native.TxHasher("xxh64", unit="ms", seed=9).digest_scalar(Scalar._from_pickle(("i8", 3)), 0)
    assert wider.digest == native.TxHasher("xxh64", unit="ms", seed=9).digest_scalar(Scalar.from_(3), 0).digest


def test_txhash_projections_into_scalars():
    value = native.TxHash("1700000000123456@us:xxh64:8000000000000001")
    moment = value.into_datetime()
    assert moment.kind == "datetime64"
    assert (moment.count, moment.unit, moment.zone) == (1_700_000_000_123_456, "us", "UTC")
    held = value.into_scalar()
    assert held.kind == "fixed_binary"
    assert held.as_bytes() == bytes(value)
    assert len(held.as_bytes()) == value.width == 16
    assert native.TxHash("5@s:xxh3-128:" + "0" * 32).into_scalar().as_bytes() == bytes(24)[:7] + b"\x05" + bytes(16)

    micro = value.into_uuid()
    assert micro.kind == "uuid"
    # 48 bits of milliseconds, version 7, then the sub-millisecond microseconds times four plus the digest's top bits.
    raw = uuid.UUID(str(micro.as_py())).bytes
    assert int.from_bytes(raw[:6], "big") == 1_700_000_000_123
    assert raw[6] >> 4 == 7
    assert (int.from_bytes(raw[6:8], "big") & 0xFFF) == 456 * 4 + 2
    assert int.from_bytes(raw[8:], "big") & ((1 << 62) - 1) == 1

    sequenced = uuid.UUID(str(value.into_sequenced_uuid(5000, 7).as_py())).bytes
    assert int.from_bytes(sequenced[:6], "big") == 1_700_000_000_123
    assert int.from_bytes(sequenced[6:8], "big") & 0xFFF == 4095
    tail = xxhash.xxh3_64_intdigest((0x8000000000000001).to_bytes(8, "little") + (5000).to_bytes(8, "little"), seed=7)
    assert int.from_bytes(sequenced[8:], "big") & ((1 << 62) - 1) == tail & ((1 << 62) - 1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: native.TxHash("1@us:xxh32:00000001").into_uuid(), ValueError, r"xxh32 \(32 bits\)"),
        (lambda: native.TxHash("-1@us:xxh64:0000000000000001").into_uuid(), ValueError, "microsecond instant"),
        (lambda: native.TxHash("1@us:xxh64:0000000000000001").into_sequenced_uuid(-1, 0), OverflowError, None),
        (lambda: native.TxHash("1@us:xxh64:0000000000000001").into_sequenced_uuid(0, 1 << 64), OverflowError, None),
    ],
)
def test_projection_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    "value, expected",
    [
        (Scalar.from_(5), 5),
        (Scalar._from_pickle(("u8", 7)), 7),
        (Scalar.from_(dt.date(1970, 1, 2)), 86_400_000),
        (Scalar._from_pickle(("datetime64", (-1500, "us", "UTC"))), -2),
        (Scalar.from_("1970-01-01T00:00:02Z"), 2000),
    ],
)
def test_scalars_name_instants(value, expected):
    hasher = native.TxHasher(unit="ms")
    assert hasher.unix_of(value) == expected
    assert hasher.digest_scalar(Scalar.from_(1), value).unix == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (Scalar._from_pickle(("u64", 2**64 - 1)), "unix count overflows int64"),
        (Scalar.from_(1.5), "got f64"),
        (Scalar.from_(None), "got null"),
    ],
)
def test_scalars_that_name_no_instant(value, message):
    with pytest.raises(ValueError, match=message):
        native.TxHasher(unit="ms").unix_of(value)


@pytest.mark.parametrize(
    "member, doc",
    [
        (Scalar.as_value_bytes, "The payload bytes of any value: no type tag, no length prefix."),
        (native.TxHash.into_uuid, "Project this value to RFC 9562 `UUIDv7` as a `uuid` `Scalar`."),
        (native.TxHash.into_sequenced_uuid, "Project this value to a sequence-ordered RFC 9562 `UUIDv7` scalar."),
    ],
)
def test_payload_and_projection_docstrings(member, doc):
    assert member.__doc__ == doc
