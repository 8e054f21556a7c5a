"""Partition transforms over Iceberg single values: every transform and source type over a table of values (negatives,
epoch and leap-day edges, decimals of several scales, multi-byte strings, UUIDs, binary) against pyiceberg's
transforms and single-value bytes, bucket hashes against mmh3, and folder paths that keep every value one segment."""
import datetime
import json
import uuid
from decimal import Decimal

import pytest

pytest.importorskip("pyiceberg")
mmh3 = pytest.importorskip("mmh3")

from pyiceberg.conversions import from_bytes, to_bytes  # noqa: E402
from pyiceberg.transforms import (  # noqa: E402
    BucketTransform,
    DayTransform,
    HourTransform,
    IdentityTransform,
    MonthTransform,
    TruncateTransform,
    VoidTransform,
    YearTransform,
)
from pyiceberg.types import (  # noqa: E402
    BinaryType,
    BooleanType,
    DateType,
    DecimalType,
    DoubleType,
    FixedType,
    IntegerType,
    LongType,
    StringType,
    TimestampNanoType,
    TimestampType,
    TimestamptzType,
    TimeType,
    UUIDType,
)

LEAP_2000 = (datetime.date(2000, 2, 29) - datetime.date(1970, 1, 1)).days
LEAP_2024 = (datetime.date(2024, 2, 29) - datetime.date(1970, 1, 1)).days
DAY_US = 86_400_000_000

VALUES = [
    (IntegerType(), "int", [-(2**31) + 10, -7, -1, 1, 34, 2**31 - 1]),
    (LongType(), "long", [-(2**62), -5, -1, 7, 2**40 + 3, 2**62]),
    (DateType(), "date", [-366, -1, 1, 59, LEAP_2000, LEAP_2000 + 1, LEAP_2024]),
    (TimeType(), "time", [1, 3_600_000_000, 86_399_999_999]),
    (TimestampType(), "timestamp", [-1, 1, DAY_US - 1, LEAP_2000 * DAY_US, LEAP_2024 * DAY_US + 3_599_999_999, -DAY_US - 1]),
    (TimestamptzType(), "timestamptz", [-1, 1, LEAP_2000 * DAY_US + 1]),
    (TimestampNanoType(), "timestamp_ns", [-1, 1, LEAP_2000 * DAY_US * 1000 + 1, -DAY_US * 1000 - 1]),
    (DecimalType(9, 2), "decimal(9, 2)", [Decimal("-1.05"), Decimal("12.34"), Decimal("-0.01"), Decimal("9999999.99")]),
    (DecimalType(38, 10), "decimal(38, 10)", [Decimal("-12345678901234567890.0123456789"), Decimal("1.0000000001")]),
    (DecimalType(4, 0), "decimal(4, 0)", [Decimal("-999"), Decimal("7")]),
    (StringType(), "string", ["a", "iceberg", "ßtraße", "日本語テキスト", "😀x😀", "abc"]),
    (UUIDType(), "uuid", [uuid.UUID("f79c3e09-677c-4bbd-a479-3f349cb785e7"), uuid.UUID(int=1)]),
    (BinaryType(), "binary", [b"\x00\xff", b"abcdefghijkl", b"\x01"]),
    (FixedType(4), "fixed[4]", [b"\x00\x01\x02\x03", b"\xff\xff\xff\xff"]),
    (BooleanType(), "boolean", [True, False]),
    (DoubleType(), "double", [-1.5, 2.25]),
]

TRANSFORMS = [
    (IdentityTransform(), "identity"),
    (BucketTransform(16), "bucket[16]"),
    (BucketTransform(1000), "bucket[1000]"),
    (TruncateTransform(3), "truncate[3]"),
    (TruncateTransform(10), "truncate[10]"),
    (YearTransform(), "year"),
    (MonthTransform(), "month"),
    (DayTransform(), "day"),
    (HourTransform(), "hour"),
    (VoidTransform(), "void"),
]


def cells():
    for peer_type, type_text, values in VALUES:
        for transform, transform_text in TRANSFORMS:
            if transform.can_transform(peer_type):
                yield pytest.param(peer_type, type_text, values, transform, transform_text,
                                   id=f"{transform_text}-{type_text}")


@pytest.mark.parametrize("peer_type,type_text,values,transform,transform_text", list(cells()))
def test_transform_values_equal_pyiceberg(t, peer_type, type_text, values, transform, transform_text):
    stored = [to_bytes(peer_type, v).hex() for v in values]
    answer = json.loads(t.iceberg_transform(json.dumps(
        {"transform": transform_text, "type": type_text, "values": stored + [None]}).encode()))
    result_type = transform.result_type(peer_type)
    apply = transform.transform(peer_type)
    for value, got in zip(values, answer["values"]):
        want = apply(value)
        if want is None:
            assert got is None
            continue
        assert got is not None, (value, want)
        assert from_bytes(result_type, bytes.fromhex(got)) == from_bytes(result_type, to_bytes(result_type, want)), value
        assert got == to_bytes(result_type, want).hex(), value
    assert answer["values"][-1] is None  # null stays null


@pytest.mark.parametrize("peer_type,type_text,values", [(p, t_, v) for p, t_, v in VALUES
                                                        if BucketTransform(2).can_transform(p)])
def test_bucket_hashes_equal_mmh3(t, peer_type, type_text, values):
    stored = [to_bytes(peer_type, v).hex() for v in values]
    answer = json.loads(t.iceberg_transform(json.dumps(
        {"transform": "bucket[7]", "type": type_text, "values": stored}).encode()))
    hasher = BucketTransform(7).transform(peer_type, bucket=False)
    for value, got in zip(values, answer["hashes"]):
        assert got == hasher(value)
    # The format's reference hashes: 34 as an int or long, and "iceberg".
    if type_text in ("int", "long"):
        assert mmh3.hash((34).to_bytes(8, "little", signed=True)) == 2017239379
    if type_text == "string":
        assert answer["hashes"][1] == mmh3.hash(b"iceberg") == 1210000089


def test_refusals(t):
    with pytest.raises(Exception, match="expected a positive bucket count, got bucket\\[0\\]"):
        t.iceberg_transform(json.dumps({"transform": "bucket[0]", "type": "int", "values": []}).encode())
    with pytest.raises(Exception, match="Invalid source type boolean for transform: bucket\\[4\\]"):
        t.iceberg_transform(json.dumps({"transform": "bucket[4]", "type": "boolean", "values": []}).encode())
    with pytest.raises(Exception, match="expected a single value of long, got 3 bytes"):
        t.iceberg_transform(json.dumps({"transform": "identity", "type": "long", "values": ["010203"]}).encode())


@pytest.mark.parametrize("transform, source, result", [
    ("day", "timestamp", "date"),
    ("month", "date", "int"),
    ("bucket[16]", "string", "int"),
    ("identity", "string", "string"),
    ("truncate[4294967295]", "long", "long"),
    # void keeps any source type without asking whether it applies; unknown
    # answers the unknown type whatever the source.
    ("void", "boolean", "boolean"),
    ("unknown", "boolean", "unknown"),
    ("unknown", "decimal(9, 2)", "unknown"),
])
def test_transform_result_types(t, transform, source, result):
    answer = json.loads(t.iceberg_transform(json.dumps(
        {"transform": transform, "type": source, "values": []}).encode()))
    assert answer["result_type"] == result


SPEC = {"spec-id": 3, "fields": [{"name": "p", "transform": "identity", "source-id": 1, "field-id": 1000}]}


def path_of(t, type_text, value):
    request = {"spec": SPEC, "types": [type_text], "values": [value]}
    return t.iceberg_partition_path(json.dumps(request).encode()).decode()


def test_partition_paths_keep_one_segment_per_value(t):
    texts = ["/", "..", "%", "", "a/b", "../x", "%2F", "plain"]
    paths = [path_of(t, "string", s.encode().hex()) for s in texts]
    paths.append(path_of(t, "binary", b"\xff\xfe/".hex()))
    null = path_of(t, "string", None)
    assert null == "p=null"
    assert len(set(paths + [null])) == len(paths) + 1
    for p in paths:
        assert p.count("/") == 0 and p.startswith("p=")
    assert path_of(t, "string", "plain".encode().hex()) == "p=plain"
    assert path_of(t, "string", "/".encode().hex()) == "p=%2F"
    assert path_of(t, "binary", b"\xff\xfe/".hex()) == "p=%FF%FE%2F"
    assert path_of(t, "date", to_bytes(DateType(), LEAP_2000).hex()) == "p=2000-02-29"
    assert path_of(t, "decimal(9, 2)", to_bytes(DecimalType(9, 2), Decimal("-0.05")).hex()) == "p=-0.05"
    two = {"spec-id": 1, "fields": [
        {"name": "a", "transform": "identity", "source-id": 1, "field-id": 1000},
        {"name": "b=c", "transform": "identity", "source-id": 2, "field-id": 1001}]}
    request = {"spec": two, "types": ["int", "string"], "values": [to_bytes(IntegerType(), 1).hex(), b"x".hex()]}
    assert t.iceberg_partition_path(json.dumps(request).encode()) == b"a=1/b%3Dc=x"
    request["values"] = request["values"][:1]
    request["types"] = request["types"][:1]
    with pytest.raises(Exception, match="expected 2 partition values for spec 1, got 1"):
        t.iceberg_partition_path(json.dumps(request).encode())


def test_spec_stable_hash_is_xxh3_of_its_fields(t):
    import struct

    xxhash = pytest.importorskip("xxhash")
    kinds = {"identity": 0, "bucket": 1, "truncate": 2, "year": 3, "month": 4, "day": 5, "hour": 6, "void": 7}
    fields = [{"name": "id_b", "transform": "bucket[16]", "source-id": 1, "field-id": 1000},
              {"name": "día", "transform": "day", "source-id": 3, "field-id": 1001}]
    feed = struct.pack("<iQ", 7, len(fields))
    for f in fields:
        feed += struct.pack("<ii", f["source-id"], f["field-id"]) + f["name"].encode() + b"\xff"
        name = f["transform"].split("[")[0]
        feed += struct.pack("<Q", kinds[name])
        if "[" in f["transform"]:
            feed += struct.pack("<I", int(f["transform"].split("[")[1].rstrip("]")))
    spec = {"spec-id": 7, "fields": fields}
    assert t.iceberg_spec_hash(json.dumps(spec).encode()) == xxhash.xxh3_64_intdigest(feed)
    swapped = {"spec-id": 7, "fields": fields[::-1]}
    assert t.iceberg_spec_hash(json.dumps(swapped).encode()) != t.iceberg_spec_hash(json.dumps(spec).encode())
