"""TxHash values and the txhash module functions."""
import copy
import datetime as dt
import pickle

import pytest
import xxhash

import kestrum._native as native

UNIT_ERROR = "invalid TxHash datatype: unix unit must be second, millisecond, microsecond, or nanosecond, got "


def test_text_bytes_and_parts_round_trip():
    v = native.TxHash(" 5@us:xxh32:0000abcd ")
    assert (v.unix, v.unit, v.algorithm, v.width, len(v)) == (5, "us", "xxh32", 12, 12)
    assert str(v) == "5@us:xxh32:0000abcd" and repr(v) == 'TxHash("5@us:xxh32:0000abcd")'
    assert v.digest == native.Digest("xxh32:0000abcd")
    assert bytes(v) == (5).to_bytes(8, "big") + bytes.fromhex("0000abcd")
    assert native.TxHash.from_bytes("micros", "xxh32", bytes(v)) == v
    assert native.TxHash.from_parts(5, native.Digest("xxh32:0000abcd")) == v
    assert native.TxHash.from_parts(5, native.Digest("xxh32:0000abcd"), "US") == v
    wide = native.TxHash("-1@ns:xxh128:" + "0" * 31 + "1")
    assert bytes(wide)[:8] == b"\xff" * 8 and wide.width == 24 and str(wide).startswith("-1@ns:xxh3-128:")
    assert wide.dtype == native.txhash_dtype("xxh128") == native.DataType("fixed_binary(24)")
    for value in [v, wide]:
        assert pickle.loads(pickle.dumps(value)) == value and copy.deepcopy(value) == value
    assert wide.with_unit("s").unix == -1 and native.TxHash("1@s:xxh64:" + "0" * 16).with_unit("ns").unix == 10**9


def test_order_and_hash():
    zero = "xxh64:" + "0" * 16
    one = "xxh64:" + "0" * 15 + "1"
    assert native.TxHash("1@s:" + zero) != native.TxHash("1000@ms:" + zero)
    assert native.TxHash("999999@s:" + one) < native.TxHash("0@ms:" + zero)
    assert native.TxHash("1@s:" + zero) < native.TxHash("1@s:" + one)
    assert native.TxHash("1@s:" + zero) != 1
    with pytest.raises(TypeError):
        native.TxHash("1@s:" + zero) < 1
    v = native.TxHash("7@ms:" + one)
    message = (2).to_bytes(8, "little") + (7).to_bytes(8, "little") + (1).to_bytes(8, "little") + (1).to_bytes(16, "little")
    assert v.stable_hash() == xxhash.xxh3_64_intdigest(message)
    signed = v.stable_hash() - 2**64 if v.stable_hash() >= 2**63 else v.stable_hash()
    assert hash(v) == (-2 if signed == -1 else signed)


NO_INSTANT = "invalid record value at $: expected an instant - an integer unix count, a datetime, a date, or timestamp text - got "


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: native.TxHash("5@d:xxh64:00000000000000ff"), "invalid txhash expression at byte 2: " + UNIT_ERROR + "d"),
        (lambda: native.TxHash("x@us:xxh32:0000abcd"),
         "invalid txhash expression at byte 0: expected a signed 64-bit unix count, got invalid digit found in string"),
        (lambda: native.TxHash("5@us:xxh32:000abcd"),
         "invalid txhash expression at byte 11: expected 8 xxh32 hex digits, got 7"),
        (lambda: native.TxHash.from_bytes("us", "xxh3", bytes(15)),
         "invalid txhash expression at byte 0: expected 16 bytes for xxh3-64 after an instant, got 15"),
        (lambda: native.TxHash.from_bytes("d", "xxh3", bytes(16)), UNIT_ERROR + "d"),
        (lambda: native.txhash_restate_unix(2**62, "s", "ns"), "unix restatement overflows int64"),
        (lambda: native.txhash_restate_unix(1, "s", "d"), UNIT_ERROR + "d"),
        (lambda: native.txhash_restate_unix(1, "year_month", "s"),
         "invalid TxHash datatype: an interval layout year_month is not a unix count"),
        (lambda: native.txhash_unix_of(5, "d"), UNIT_ERROR + "d"),
        (lambda: native.txhash_unix_of(1.5),
         "invalid record value at $: expected an instant - an integer unix count, a datetime, a date, or timestamp "
         "text - got f64"),
        (lambda: native.txhash_unix_of(2**63), "unix count overflows int64"),
        (lambda: native.txhash_unix_of(None), NO_INSTANT + "null"),
        (lambda: native.txhash_unix_of({"a": 1}), NO_INSTANT + "map"),
        (lambda: native.txhash_unix_of(dt.time(1)), NO_INSTANT + "time"),
        (lambda: native.txhash_unix_of(native.Scalar.from_(dt.time(1))), NO_INSTANT + "time"),
        (lambda: native.txhash_unix_of(native.Scalar.from_(dt.timedelta(1))), NO_INSTANT + "duration"),
        (lambda: native.txhash_unix_now("fortnight"),
         "invalid time unit expression at byte 0: unknown temporal resolution or interval layout"),
        (lambda: native.txhash_unix_now("m/s"),
         "invalid time unit expression at byte 1: unknown temporal resolution or interval layout"),
    ],
)
def test_refusals(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert caught.value.args == (message,)


def test_instants_read_from_python_values():
    epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    before = epoch - dt.timedelta(microseconds=1)
    assert [native.txhash_unix_of(before, u) for u in ["us", "ms", "s", "ns"]] == [-1, -1, -1, -1000]
    assert native.txhash_unix_of(before.replace(tzinfo=None)) == -1
    assert native.txhash_unix_of(dt.datetime(1970, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))) == 0
    assert native.txhash_unix_of(dt.date(1970, 1, 2), "s") == 86400
    assert native.txhash_unix_of(dt.date(1970, 1, 2)) == 86_400_000_000
    assert native.txhash_unix_of(42, "s") == native.txhash_unix_of(42, "ms") == 42
    assert native.txhash_unix_of("1970-01-01T00:00:01Z", "ms") == 1000
    assert native.txhash_unix_of("1970-01-01 00:00:02", "s") == 2
    with pytest.raises(TypeError, match="^a bool names no instant$"):
        native.txhash_unix_of(True, "d")
    # What the value conversion refuses is raised as it raises it.
    with pytest.raises(OverflowError):
        native.txhash_unix_of(2**200)
    assert [native.txhash_restate_unix(*a) for a in [(1, "d", "s"), (-1, "us", "ms"), (-1500, "us", "ms")]] == [86400, -1, -2]
    for unit in ["MS", "milli_seconds", "Micro-Seconds", "µs"]:
        assert native.txhash_unix_of(7, unit) == 7
    now_s, now_ns = native.txhash_unix_now("s"), native.txhash_unix_now("ns")
    assert abs(now_ns / 10**9 - now_s) < 5


def test_one_shot_couplings():
    v = native.txh32(b"", 1)
    assert bytes(v) == (1).to_bytes(8, "big") + xxhash.xxh32_intdigest(b"").to_bytes(4, "big") and v.unit == "us"
    assert int(native.txh64("abc", 2, 9).digest) == xxhash.xxh64_intdigest(b"abc", seed=9)
    assert int(native.txh3(b"abc", 2).digest) == xxhash.xxh3_64_intdigest(b"abc")
    assert int(native.txh128(b"abc", 2, 5).digest) == xxhash.xxh3_128_intdigest(b"abc", seed=5)
    d = native.txhash_digest(b"abc", dt.datetime(1970, 1, 1, 0, 0, 3), "XXH3")
    assert (d.unix, d.algorithm) == (3_000_000, "xxh3-64")
    assert [native.txhash_width(a) for a in ["xxh32", " XXH128 ", "xxh64"]] == [12, 24, 16]
    assert native.txhash_dtype("xxh3") == native.DataType("fixed_binary(16)")
    with pytest.raises(TypeError, match="digest content"):
        native.txh32(5, True)  # the content is refused before the instant
    with pytest.raises(ValueError, match="secret of at least 136 bytes"):
        native.txh3(b"", 1, 0, bytes(10))


# ---- Columns -----------------------------------------------------------------

import pyarrow as pa  # noqa: E402


def test_compose_and_decompose_round_trip():
    coupled = native.txhash_compose(pa.array([1, None, 3]), pa.array([7, 8, None], pa.uint32()), "us", "xxh32")
    assert coupled.type == pa.binary(12)
    assert coupled.to_pylist() == [bytes.fromhex("0000000000000001" + "00000007"), None, None]
    signed = native.txhash_compose(pa.array([0]), pa.array([-1], pa.int32()), algorithm="xxh32")
    assert signed[0].as_py()[8:] == b"\xff" * 4
    times, digests = native.txhash_decompose(coupled, "us", "xxh32")
    assert times.type == pa.timestamp("us", "UTC") and digests.type == pa.uint32()
    assert times.cast(pa.int64()).to_pylist() == [1, None, None] and digests.to_pylist() == [7, None, None]
    wide = native.txhash_compose(pa.array([5]), pa.array([bytes(range(16))], pa.binary(16)), "ns", "xxh128")
    assert wide.type == pa.binary(24)
    assert native.txhash_decompose(wide, "ns", "xxh128")[1].to_pylist() == [bytes(range(16))]


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: native.txhash_compose(pa.array([1, 2, 3]), pa.array([1, 2], pa.uint32()), algorithm="xxh32"),
         "incompatible Arrow record schema: instant column has 3 rows, the values 2"),
        (lambda: native.txhash_compose(pa.array([1]), pa.array([1], pa.uint64()), algorithm="xxh32"),
         "incompatible Arrow record schema: expected a uint32 or int32 column of xxh32 digests, got uint64"),
        (lambda: native.txhash_decompose(pa.array([bytes(16)], pa.binary(16)), algorithm="xxh32"),
         "incompatible Arrow record schema: expected a fixed_binary(12) column of us instants with xxh32 digests, "
         "got fixed_size_binary[16]"),
        (lambda: native.txhash_unix_array(pa.array([2**63], pa.uint64()), "s"),
         "incompatible Arrow record schema: instant 9223372036854775808 does not fit a signed 64-bit unix count"),
        (lambda: native.txhash_unix_array(pa.array([1.5]), "s"),
         "incompatible Arrow record schema: expected a timestamp, date, or integer instant column, got double"),
        # The column is refused before the unit is looked at.
        (lambda: native.txhash_unix_array(pa.array([1.5]), "d"),
         "incompatible Arrow record schema: expected a timestamp, date, or integer instant column, got double"),
        (lambda: native.txhash_row_txhashes(pa.record_batch({"a": [1, 2, 3]}), pa.array([1, 2])),
         "incompatible Arrow record schema: instant column has 2 rows, the values 3"),
    ],
)
def test_column_refusals(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert caught.value.args == (message,)


def test_instant_columns_restate_into_the_unit():
    assert native.txhash_unix_array(pa.array([0, 1], pa.date32()), "s").to_pylist() == [0, 86400]
    stamped = pa.array([1500], pa.timestamp("ms", "+05:00"))
    assert native.txhash_unix_array(stamped, "s").to_pylist() == [1]
    assert native.txhash_unix_array(pa.array([-1, None], pa.timestamp("ns")), "us").to_pylist() == [-1, None]
    assert native.txhash_unix_array(pa.array([42], pa.int16()), "ms").to_pylist() == [42]


def test_row_and_column_txhashes_couple_the_digests_of_their_functions():
    batch = pa.record_batch({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    times = pa.array([10, None, 30])
    coupled = native.txhash_row_txhashes(batch, times, "us", "xxh64")
    rows = native.xxhash_row_digests(batch, "xxh64").to_pylist()
    assert coupled.to_pylist() == [
        (10).to_bytes(8, "big") + rows[0].to_bytes(8, "big"),
        None,
        (30).to_bytes(8, "big") + rows[2].to_bytes(8, "big"),
    ]
    cells = native.xxhash_column_digests(batch.column(1), "b: utf8").to_pylist()
    by_cell = native.txhash_column_txhashes(times, batch.column(1), "b: utf8")
    assert by_cell[2].as_py() == (30).to_bytes(8, "big") + cells[2].to_bytes(8, "big")


# ---- TxHasher ------------------------------------------------------------------


def test_txhasher_configuration_and_digests():
    default = native.TxHasher()
    assert repr(default) == "TxHasher(xxh3-64, unit=us)"
    assert (default.algorithm, default.unit, default.width) == ("xxh3-64", "us", 16)
    assert default.dtype == native.txhash_dtype("xxh3")
    assert default.digest(b"abc", 5) == native.txh3(b"abc", 5)
    seeded = native.TxHasher("xxh32", unit="ms", seed=2**32 + 5)
    v = seeded.digest("abc", dt.datetime(1970, 1, 1, 0, 0, 2))
    assert (v.unix, v.unit, int(v.digest)) == (2000, "ms", xxhash.xxh32_intdigest(b"abc", seed=5))
    assert seeded.unix_of(dt.date(1970, 1, 2)) == 86_400_000
    assert copy.copy(seeded).digest(b"x", 1) == seeded.digest(b"x", 1)
    with pytest.raises(TypeError):
        hash(seeded)
    with pytest.raises(ValueError, match="got d$"):
        native.TxHasher(unit="d")
    with pytest.raises(ValueError, match="time unit"):
        native.TxHasher("md5", unit="fortnight")  # the unit is read before the algorithm


def test_txhasher_from_state_keeps_seed_and_secret_but_not_what_was_fed():
    secret = bytes(range(200))
    data = bytes(300)
    state = native.Xxh3(7, secret)
    state.write_bytes(b"already fed")
    hasher = native.TxHasher.from_state(state, unit="ns")
    assert int(hasher.digest(data, 1).digest) == native.xxh3(data, 7, secret)
    assert state.as_int() != native.Xxh3(7, secret).as_int()  # the source keeps its bytes
    fed64 = native.Xxh64(9)
    fed64.write_bytes(b"zzz")
    assert int(native.TxHasher.from_state(fed64).digest(b"a", 0).digest) == xxhash.xxh64_intdigest(b"a", seed=9)
    assert native.TxHasher.from_state(native.Digester("xxh128")).algorithm == "xxh3-128"
    with pytest.raises(TypeError, match="^expected an Xxh32, Xxh64, Xxh3, Xxh128, or Digester state$"):
        native.TxHasher.from_state(b"state")


def test_txhasher_columns_use_the_seeded_state():
    batch = pa.record_batch({"a": [1, 2]})
    times = pa.array([1, 2])
    seeded = native.TxHasher("xxh64", seed=7).row_txhashes(batch, times)
    plain = native.txhash_row_txhashes(batch, times, "us", "xxh64")
    assert seeded.type == plain.type == pa.binary(16)
    assert seeded.to_pylist() != plain.to_pylist()
    assert native.TxHasher("xxh64").row_txhashes(batch, times).equals(plain)
    cells = native.TxHasher("xxh64", seed=7).column_txhashes(times, batch.column(0), "a: int64")
    assert cells[0].as_py()[8:] == xxhash.xxh64_intdigest(b"\x1d" + (1).to_bytes(16, "little"), seed=7).to_bytes(8, "big")
