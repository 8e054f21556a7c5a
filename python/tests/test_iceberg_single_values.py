"""Iceberg single values: the bytes ours stores for a column value equal pyiceberg's `conversions.to_bytes`, and
ours decodes pyiceberg's bytes back to the value; the values and lengths the column types refuse give None."""
import datetime
import decimal
import math
import uuid

import pyarrow as pa
import pytest

pytest.importorskip("pyiceberg")

from pyiceberg.conversions import to_bytes  # noqa: E402
from pyiceberg.types import (  # noqa: E402
    BinaryType, BooleanType, DateType, DecimalType, DoubleType, FixedType, FloatType, IntegerType, LongType, StringType,
    TimestampNanoType, TimestampType, TimestamptzType, TimeType, UUIDType,
)

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1)

CASES = [
    (BooleanType(), pa.bool_(), [True, False]),
    (IntegerType(), pa.int32(), [-(2**31), -1, 0, 34, 2**31 - 1]),
    (LongType(), pa.int64(), [-(2**63), -1, 0, 2**63 - 1]),
    (FloatType(), pa.float32(), [-1.5, 0.0, 3.25, float("inf")]),
    (DoubleType(), pa.float64(), [-1e300, 0.1, 2.5]),
    (DateType(), pa.date32(), [datetime.date(1969, 12, 31), datetime.date(2000, 2, 29), datetime.date(2024, 2, 29)]),
    (TimeType(), pa.time64("us"), [datetime.time(0, 0), datetime.time(23, 59, 59, 999999)]),
    (TimestampType(), pa.timestamp("us"), [datetime.datetime(1969, 12, 31, 23, 59, 59, 999999),
                                           datetime.datetime(2000, 2, 29, 12, 0, 0, 1)]),
    (TimestamptzType(), pa.timestamp("us", tz="UTC"), [datetime.datetime(2024, 2, 29, 1, 2, 3, tzinfo=UTC)]),
    (StringType(), pa.utf8(), ["", "iceberg", "日本語", "😀"]),
    (UUIDType(), pa.uuid() if hasattr(pa, "uuid") else None, [uuid.UUID("f79c3e09-677c-4bbd-a479-3f349cb785e7")]),
    (BinaryType(), pa.binary(), [b"", b"\x00\xff\x10"]),
    (FixedType(3), pa.binary(3), [b"abc", b"\x00\x00\x01"]),
    # Decimals: the fewest big-endian two's-complement bytes of the unscaled value.
    (DecimalType(9, 2), pa.decimal128(9, 2), [decimal.Decimal(t) for t in
                                              ["-9999999.99", "-1.28", "-1.27", "0.00", "1.27", "1.28", "9999999.99"]]),
    (DecimalType(18, 4), pa.decimal128(18, 4), [decimal.Decimal(t) for t in ["-0.0001", "3.1416", "99999999999999.9999"]]),
    (DecimalType(38, 0), pa.decimal128(38, 0), [decimal.Decimal(t) for t in ["-" + "9" * 38, "0", "9" * 38]]),
]


def peer_input(peer_type, value):
    if isinstance(peer_type, DateType):
        return (value - datetime.date(1970, 1, 1)).days
    if isinstance(peer_type, TimeType):
        return ((value.hour * 60 + value.minute) * 60 + value.second) * 1_000_000 + value.microsecond
    if isinstance(peer_type, (TimestampType, TimestamptzType)):
        naive = value.replace(tzinfo=None)
        delta = naive - EPOCH
        return (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
    return value


@pytest.mark.parametrize("peer_type,dtype,values", [c for c in CASES if c[1] is not None],
                         ids=[str(c[0]) for c in CASES if c[1] is not None])
def test_single_values_equal_pyiceberg(t, peer_type, dtype, values):
    for value in values:
        want = to_bytes(peer_type, peer_input(peer_type, value))
        assert t.iceberg_encode_value(value, dtype) == want, value
        back = t.iceberg_decode_value(want, dtype)
        if isinstance(value, float) and math.isinf(value):
            assert back == value
        elif isinstance(peer_type, UUIDType):
            assert str(back) == str(value)
        else:
            assert back == value, (value, back)


def test_refused_values_and_lengths_give_none(t):
    assert t.iceberg_encode_value(float("nan"), pa.float64()) is None
    assert t.iceberg_decode_value(to_bytes(DoubleType(), float("nan")), pa.float64()) is None
    assert t.iceberg_encode_value(2**31, pa.int32()) is None
    assert t.iceberg_decode_value(b"\0" * 8, pa.int32()) is None
    assert t.iceberg_decode_value(to_bytes(IntegerType(), -5), pa.int64()) == -5  # a bound written as int
    assert t.iceberg_decode_value(to_bytes(FloatType(), 1.5), pa.float64()) == 1.5
    assert t.iceberg_encode_value(b"ab", pa.binary(3)) is None
    assert t.iceberg_decode_value(b"ab", pa.binary(3)) is None
    assert t.iceberg_encode_value(1, pa.int8()) is None  # no single-value form
    assert t.iceberg_decode_value(b"\xff", pa.utf8()) is None
    # A decimal at another scale, and stored decimals of no byte or of more than 16.
    assert t.iceberg_encode_value(decimal.Decimal("1.5"), pa.decimal128(9, 2)) is None
    assert t.iceberg_decode_value(b"", pa.decimal128(9, 2)) is None
    assert t.iceberg_decode_value(b"\x01" * 17, pa.decimal128(38, 2)) is None
    # Bytes wider than the fewest still read, sign-extended (a manifest's fixed width).
    assert t.iceberg_decode_value(b"\xff\xff\xff\x7f", pa.decimal128(9, 2)) == decimal.Decimal("-1.29")
