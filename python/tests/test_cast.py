"""Casts through compiled plans, checked against pyarrow.compute.cast where
both define the result, and the refusals with their messages."""
import datetime
import decimal
import re
import uuid

import pyarrow as pa
import pyarrow.compute as pc
import pytest

from kestrum._native import ArrowCastPlan, Field, Serie

# (source array, target type text, pyarrow target type): every value converts,
# so pyarrow's checked cast defines the result.
CONVERTING = [
    (pa.array([1, -2, None, 127], pa.int32()), "int8", pa.int8()),
    (pa.array([1, 2, None], pa.int8()), "int64", pa.int64()),
    (pa.array([0, 65535], pa.int32()), "uint16", pa.uint16()),
    (pa.array([1, None, 3], pa.int64()), "float64", pa.float64()),
    (pa.array([1.0, -4.0, None], pa.float64()), "int32", pa.int32()),
    (pa.array([1.5, None], pa.float32()), "float64", pa.float64()),
    (pa.array([True, False, None]), "int8", pa.int8()),
    (pa.array([0, 1, None], pa.int16()), "boolean", pa.bool_()),
    (pa.array([12, -3, None], pa.int32()), "utf8", pa.string()),
    (pa.array(["12", "-3", None]), "int64", pa.int64()),
    (pa.array(["1.25", "3", None]), "float64", pa.float64()),
    (pa.array(["a", None, "ccc"]), "large_utf8", pa.large_string()),
    (pa.array(["a", None, "ccc"], pa.large_string()), "utf8_view", pa.string_view()),
    (pa.array([b"a", None, b"xyz"]), "large_binary", pa.large_binary()),
    (pa.array(["a", "bc"]), "binary", pa.binary()),
    (pa.array(["1.25", "-0.5", None]), "decimal128(10, 2)", pa.decimal128(10, 2)),
    (pa.array([decimal.Decimal("1.5"), None], pa.decimal128(5, 1)), "decimal128(12, 3)", pa.decimal128(12, 3)),
    (pa.array([decimal.Decimal("1.5"), None], pa.decimal128(5, 1)), "float64", pa.float64()),
    (pa.array(["2024-03-01T12:30:00", None]), "datetime64(us)", pa.timestamp("us")),
    (pa.array([datetime.date(2024, 3, 1), None]), "date64", pa.date64()),
    (pa.array([datetime.datetime(2024, 3, 1, 5)], pa.timestamp("s")), "date32", pa.date32()),
    (pa.array([datetime.datetime(2024, 3, 1, 5)], pa.timestamp("s")), "datetime64(ms)", pa.timestamp("ms")),
    (pa.array([1_000, None], pa.duration("ms")), "duration64(us)", pa.duration("us")),
    (pa.array([[1, 2], None, []], pa.list_(pa.int32())), "serie<int64>", pa.list_(pa.int64())),
    (pa.array([[1, 2], [3]], pa.list_(pa.int32())), "large_serie<float64>", pa.large_list(pa.float64())),
    (pa.array([{"a": 1, "b": "x"}, None]), "struct<a: int32, b: large_utf8>",
     pa.struct([("a", pa.int32()), ("b", pa.large_string())])),
    (pa.array(["p", "q", None, "p"]).dictionary_encode(), "utf8", pa.string()),
    (pa.array(["p", "q", None, "p"]).dictionary_encode(), "dictionary<int32, large_utf8>",
     pa.dictionary(pa.int32(), pa.large_string())),
    (pa.array(["p", "q", None, "p"]), "dictionary<int16, utf8>", pa.dictionary(pa.int16(), pa.string())),
    (pa.array([[("k", 1)], None], pa.map_(pa.string(), pa.int32())), "map<utf8, int64>",
     pa.map_(pa.string(), pa.int64())),
]


@pytest.mark.parametrize("source, target, peer_type", CONVERTING, ids=lambda v: str(v)[:40] if isinstance(v, str) else None)
def test_casts_agree_with_pyarrow(t, source, target, peer_type):
    ours = t.cast_array(source, target)
    peer = pc.cast(source, peer_type, safe=True)
    assert ours.type == peer.type
    assert ours.to_pylist() == peer.to_pylist()
    # Unsafe and safe agree when every value converts.
    assert t.cast_array(source, target, safe=False).to_pylist() == peer.to_pylist()


# Values pyarrow's checked cast refuses: safe turns exactly those into nulls,
# safe=False fails as pyarrow fails.
NOT_CONVERTING = [
    (pa.array([1, 300, None, -129], pa.int32()), "int8", [1, None, None, None]),
    (pa.array([-1, 7], pa.int64()), "uint8", [None, 7]),
    (pa.array([1.5, 2.0], pa.float64()), "int64", [None, 2]),
    (pa.array([float("nan"), float("inf"), 2.0**63, -(2.0**63), 2.0**64], pa.float64()), "uint64",
     [None, None, 2**63, None, None]),
    (pa.array([2**63 - 1, -(2**63)], pa.int64()), "uint64", [2**63 - 1, None]),
    (pa.array(["12", "twelve", ""]), "int32", [12, None, None]),
    (pa.array(["x", "12", " 3", "1e3", "-0"] * 20, pa.large_string()), "float32", [None, 12.0, None, 1000.0, -0.0] * 20),
    # The library relabels integers as these types; counts that name no day
    # or no time of day are values the result cannot hold.
    (pa.array([86_400_000, 5, None, -86_400_000], pa.int64()), "date64",
     [datetime.date(1970, 1, 2), None, None, datetime.date(1969, 12, 31)]),
    (pa.array([-1, 5], pa.int64()), "time64(us)", [None, datetime.time(0, 0, 0, 5)]),
    (pa.array([86_400 * 10**9, 0], pa.int64()), "time64(ns)", [None, datetime.time(0)]),
    (pa.array([-1, 5, 86_400], pa.int32()), "time32(s)", [None, datetime.time(0, 0, 5), None]),
    (pa.array([86_399_999, 86_400_000], pa.int32()), "time32(ms)", [datetime.time(23, 59, 59, 999000), None]),
    # duration32 is laid out as 64-bit Arrow durations.
    (pa.array([1, 2**40, -(2**31)], pa.int64()), "duration32(s)",
     [datetime.timedelta(seconds=1), None, datetime.timedelta(seconds=-(2**31))]),
    (pa.array([1, 2**40], pa.duration("ms")), "duration32(ms)", [datetime.timedelta(milliseconds=1), None]),
    # The library refuses integers into a narrow decimal outright; the
    # values that fit are kept.
    (pa.array([1, 10**6, -999], pa.int64()), "decimal128(3, 0)", [decimal.Decimal(1), None, decimal.Decimal(-999)]),
    (pa.array([12, 100], pa.int16()), "decimal32(4, 2)", [decimal.Decimal("12.00"), None]),
    # A finite number past a narrower float's range is no value of it; the
    # library would round it to an infinity. An infinity stays one.
    (pa.array([1e300, -1e300, 1.5, float("inf"), None], pa.float64()), "float32",
     [None, None, 1.5, float("inf"), None]),
    (pa.array([70000.0, 1.0, float("-inf")], pa.float32()), "float16", [None, 1.0, float("-inf")]),
    (pa.array(["1e300", "inf", "-Infinity", "2"]), "float32", [None, float("inf"), float("-inf"), 2.0]),
]


def test_a_version_text_kernels_refuse_becomes_null_under_safe(t):
    source = pa.array(["1.2", "x", None])
    assert t.cast_array(source, "version").to_pylist() == ["1.2", None, None]
    with pytest.raises(ValueError, match='field "value" row 1: "x" does not read as version: '):
        t.cast_array(source, "version", safe=False)


@pytest.mark.parametrize("safe", [True, False])
def test_a_text_that_is_no_uuid_fails_the_cast_safe_or_not(t, safe):
    source = pa.array(["00000000-0000-0000-0000-000000000001", "x"])
    with pytest.raises(ValueError, match="column value row 1: expected a UUID"):
        t.cast_array(source, "uuid", safe=safe)
    assert t.cast_array(source, "uuid", safe=safe, mask=[True, False]).to_pylist() == [uuid.UUID(int=1).bytes, None]


@pytest.mark.parametrize("source, target, safe_rows", NOT_CONVERTING)
def test_unconvertible_values_become_null_or_fail(t, source, target, safe_rows):
    cast = t.cast_array(source, target)
    cast.validate(full=True)
    assert cast.to_pylist() == safe_rows
    with pytest.raises(ValueError, match=r"field value: "):
        t.cast_array(source, target, safe=False)


# Decimals and temporal values are read from text by the system's own readers.
TEXT_READINGS = [
    (pa.array(["2024-03-01", "yesterday", None]), "date32", [datetime.date(2024, 3, 1), None, None],
     "field value row 1: yesterday does not read as date32: "),
    (pa.array(["1.005", "2.5"], pa.large_string()), "decimal128(5, 2)", [None, decimal.Decimal("2.50")],
     "field value row 0: 1.005 does not read as decimal128\\(5,2\\): decimal has more fractional digits"),
    # A coefficient past the width is refused, never wrapped by the library's cast.
    (pa.array(["1" * 40, "-" + "1" * 40]), "decimal128(38, 0)", [None, None],
     "field value row 0: 1{40} does not read as decimal128\\(38,0\\): decimal coefficient exceeds 128 bits$"),
    (pa.array(["1" * 78]), "decimal256(76, 0)", [None],
     "field value row 0: 1{78} does not read as decimal256\\(76,0\\): decimal coefficient exceeds 256 bits$"),
    (pa.array(["2024-03-01T10:00:00", "20240301T100000"]), "datetime64(s)",
     [datetime.datetime(2024, 3, 1, 10), datetime.datetime(2024, 3, 1, 10)], None),
    (pa.array(["12:30:00.5"]), "time64(us)", [datetime.time(12, 30, 0, 500000)], None),
    # Padded texts are trimmed first; a zone is refused by a naive target.
    (pa.array([" 2024-03-01T10:00:00\t", "2024-03-01 10:00:00.25", None, "2024-03-01T10:00:00Z"]), "datetime64(ms)",
     [datetime.datetime(2024, 3, 1, 10), datetime.datetime(2024, 3, 1, 10, 0, 0, 250000), None, None],
     "field value row 3: 2024-03-01T10:00:00Z does not read as datetime64\\(ms\\): "),
]


@pytest.mark.parametrize("source, target, safe_rows, message", TEXT_READINGS)
def test_text_reads_as_decimals_and_temporals(t, source, target, safe_rows, message):
    assert t.cast_array(source, target).to_pylist() == safe_rows
    if message is None:
        assert t.cast_array(source, target, safe=False).to_pylist() == safe_rows
    else:
        with pytest.raises(ValueError, match=message):
            t.cast_array(source, target, safe=False)
        hidden = [row is None for row in safe_rows]
        assert t.cast_array(source, target, safe=False, mask=[not h for h in hidden]).to_pylist() == safe_rows


@pytest.mark.parametrize(
    "source, target, rows",
    [
        (pa.array([0, None], pa.date32()), "utf8", ["1970-01-01", None]),
        (pa.array([86_400_000 + 5, -1], pa.date64()), "large_utf8", ["1970-01-02", "1969-12-31"]),
        (pa.array([datetime.datetime(2024, 3, 1, 5, 6, 7)], pa.timestamp("s")), "utf8", ["2024-03-01T05:06:07"]),
        (pa.array([datetime.datetime(2024, 3, 1, 5, 6, 7, 250000)], pa.timestamp("ms", "UTC")), "utf8",
         ["2024-03-01T05:06:07.250Z"]),
        (pa.array([datetime.time(23, 59, 1)], pa.time32("s")), "utf8_view", ["23:59:01"]),
    ],
)
def test_temporal_values_write_their_classic_spelling(t, source, target, rows):
    assert t.cast_array(source, target).to_pylist() == rows
    assert t.cast_array(source, target, mask=[False] * len(source)).to_pylist() == [None] * len(source)


def test_texts_read_as_time_zones(t):
    zones = t.cast_array(pa.array(["utc", None, "", "Europe/Kiev", "Europe/Kyiv"]), "timezone")
    assert zones.to_pylist() == ["UTC", None, None, "Europe/Kyiv", "Europe/Kyiv"]
    with pytest.raises(ValueError, match=r'field "value" row 1: "\+25:00" does not read as time zone: invalid timezone'):
        t.cast_array(pa.array(["UTC", "+25:00"]), "timezone", safe=False)
    assert t.cast_array(pa.array(["UTC", "+25:00"]), "timezone").to_pylist() == ["UTC", None]
    assert t.cast_array(pa.array(["UTC", "+25:00"]), "timezone", safe=False, mask=[True, False]).to_pylist() == [
        "UTC", None]
    assert t.plan_facts(pa.field("v", pa.binary()), "timezone")[0] == "NullsOnly"


def test_texts_read_as_media_types(t):
    # Read as media types are spelled (any case, blanks between parameters)
    # and held in their canonical text.
    types = t.cast_array(pa.array(["TEXT/Plain; Charset=UTF-8", None, "text/csv"]), "mediatype")
    assert types.to_pylist() == ["text/plain; charset=utf-8", None, "text/csv"]
    with pytest.raises(ValueError, match=r'field "value" row 1: "a/b c" does not read as media type: invalid MIME '
                                         r'type expression at byte 3: invalid character in MIME restricted name'):
        t.cast_array(pa.array(["text/csv", "a/b c"]), "mediatype", safe=False)


# Kinds parsed from text read no other column: a number or a flag is not a
# zone, bytes need not be text, and text is not WKB. Any row that is not null
# refuses the cast, checked or not; a column of nulls still casts.
@pytest.mark.parametrize(
    "source, target, reason",
    [
        (pa.array([-1, None, 300], pa.int16()), "timezone", "casting int16 to timezone is not supported"),
        (pa.array([True, None]), "timezone", "casting bool to timezone is not supported"),
        (pa.array([b"http://a.b/"]), "url", "casting binary to url is not supported"),
        (pa.array([5]), "url", "casting int64 to url is not supported"),
        (pa.array([b"urn:isbn:1"], pa.large_binary()), "urn", "casting large_binary to urn is not supported"),
        (pa.array([b"text/csv"]), "mimetype", "casting binary to mimetype is not supported"),
        (pa.array([1], pa.int32()), "mediatype", "casting int32 to mediatype is not supported"),
        (pa.array(["POINT (1 2)"]), "geometry",
         "casting text to geometry would need the WKT parser this workspace deliberately does not have yet"),
        (pa.array(["POINT (1 2)"], pa.large_string()).dictionary_encode(), "geography",
         "casting text to geography would need the WKT parser this workspace deliberately does not have yet"),
    ],
)
def test_columns_no_parser_reads_are_refused(t, source, target, reason):
    assert t.plan_facts(pa.field("v", source.type), target)[0] == "NullsOnly"
    for safe in (True, False):
        with pytest.raises(ValueError, match=f"unsupported Arrow record datatype {target}: {re.escape(reason)}$"):
            t.cast_array(source, target, safe=safe)
    assert t.cast_array(pa.array([None, None], source.type), target).to_pylist() == [None, None]


def test_texts_read_as_versions(t):
    versions = t.cast_array(pa.array(["01.2", "1.2", "4", None, "5.0SP2"], pa.large_string()), "version")
    assert versions.to_pylist() == ["1.2", "1.2", "4", None, "5.0.2"]
    with pytest.raises(ValueError, match=r'field "value" row 0: "300\.1" does not read as version: '):
        t.cast_array(pa.array(["300.1"]), "version", safe=False)
    assert t.plan_facts(pa.field("v", pa.binary()), "version")[0] == "NullsOnly"


def test_hidden_rows_are_never_converted(t):
    source = pa.array([1, 300, 3], pa.int32())
    cast = t.cast_array(source, "int8", safe=False, mask=[True, False, True])
    assert cast.to_pylist() == [1, None, 3]


def test_required_targets_fill_defaults_or_refuse(t):
    source = pa.array([1, None, 3], pa.int64())
    assert t.cast_array(source, "int32", nullable=False).to_pylist() == [1, 0, 3]
    assert t.cast_array(pa.array(["x", ""]), "utf8", nullable=False).to_pylist() == ["x", ""]
    with pytest.raises(ValueError, match=r"required Arrow field \$\.value holds 1 null values"):
        t.cast_array(source, "int32", nullable=False, nullability="strict")


def test_uuids_read_from_text_and_bytes(t):
    u = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    texts = pa.array([str(u), u.hex.upper(), None])
    assert t.cast_array(texts, "uuid").to_pylist() == [u.bytes, u.bytes, None]
    # A wider fixed binary pads its value with zero bytes, which are dropped.
    padded = pa.array([u.bytes + b"\0" * 24, str(u).encode() + b"\0" * 4], pa.binary(40))
    assert t.cast_array(padded, "uuid").to_pylist() == [u.bytes, u.bytes]
    z = uuid.UUID("00112233-4455-6677-8899-aabbccdd0000")
    # Sixteen-byte sources keep their buffers but honour the mask.
    raw = pa.array([u.bytes, z.bytes], pa.binary(16))
    assert t.cast_array(raw, "uuid", mask=[False, True]).to_pylist() == [None, z.bytes]
    # pyarrow's uuid extension is its raw bytes, which are seldom UTF-8.
    assert t.cast_array(pa.array([u.bytes, None], pa.uuid()), "uuid").to_pylist() == [u.bytes, None]
    with pytest.raises(ValueError, match="column value row 0: expected a UUID"):
        t.cast_array(pa.array(["0011"]), "uuid", safe=False)


# A fixed-width row is its bytes without their trailing zero bytes: only
# what is left is read, so a short text is never taken for raw bytes and no
# byte beyond the sixteenth is dropped unread.
UNREADABLE_FIXED_UUIDS = [
    (b"abc" + b"\0" * 17, 20, "got 3 digits in 3 bytes"),
    (b"0123456789abcde" + b"\0" * 5, 20, "got 15 digits in 15 bytes"),
    (uuid.UUID("00112233-4455-6677-8899-aabbccdd0000").bytes + b"\0" * 4, 20,
     "got a non-hexadecimal byte at 0 in 14 bytes"),
    (b"\0" * 40, 40, "got 0 digits in 0 bytes"),
    (uuid.UUID(int=1 << 127).bytes + b"\x01" * 24, 40, "got a non-hexadecimal byte at 0 in 40 bytes"),
]


@pytest.mark.parametrize("value, width, detail", UNREADABLE_FIXED_UUIDS,
                         ids=["short_text", "fifteen_digits", "raw_ending_in_zero", "all_zero", "wider_than_sixteen"])
def test_fixed_width_uuid_rows_read_only_their_unpadded_bytes(t, value, width, detail):
    source = pa.array([value], pa.binary(width))
    for safe in (False, True):
        with pytest.raises(ValueError, match=f"column value row 0: expected a UUID .*, {detail}$"):
            t.cast_array(source, "uuid", safe=safe)


@pytest.mark.parametrize(
    "source, target, message",
    [
        (pa.array([[1]], pa.list_(pa.int8())), "uuid",
         "unsupported Arrow record datatype uuid: casting list<item: int8> to uuid is not supported"),
        (pa.array([1], pa.int32()), "serie<struct<a: int8>>",
         "a wrapper/layout change around Struct values is not supported"),
        (pa.array([[1, 2, 3]], pa.list_(pa.int8(), 3)), "fixed_size_serie<int8, 2>",
         "a fixed-size list of 3 items holds a different row than one of 2 items"),
    ],
)
def test_refusals_carry_their_messages(t, source, target, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        t.cast_array(source, target)


def wkb_field(document):
    return pa.field("v", pa.binary(), metadata={"ARROW:extension:name": "geoarrow.wkb",
                                                "ARROW:extension:metadata": document})


URL_FIELD = pa.field("v", pa.string(), metadata={"ARROW:extension:name": "kestrum.url"})
VARIANT_FIELD = pa.field("v", pa.struct([pa.field("metadata", pa.binary(), False), pa.field("value", pa.binary())]),
                         metadata={"ARROW:extension:name": "arrow.parquet.variant"})
VARIANT_REASON = ": a variant column holds the variant encoding of each value, which `Variant::scalar` reads"


# Pairs that can never convert are refused when the plan is compiled, before
# any rows are seen.
@pytest.mark.parametrize(
    "source, target, message",
    [
        (URL_FIELD, "cp1252", "unsupported Arrow record datatype url: casting url to cp1252 is not supported"),
        (URL_FIELD, "int64", "unsupported Arrow record datatype url: casting url to int64 is not supported"),
        (wkb_field('{"crs":"OGC:CRS84","edges":"spherical"}'), 'geography("OGC:CRS84","vincenty")',
         "unsupported Arrow record datatype geography: expected geography vincenty edges, got spherical edges; "
         "the edge interpretation change is a value transformation, not a schema cast"),
        (wkb_field('{"crs":"OGC:CRS84","edges":"spherical"}'), "geometry",
         "unsupported Arrow record datatype geometry: expected planar geometry edges, got geography spherical "
         "edges; the edge interpretation change is a value transformation, not a schema cast"),
        (wkb_field('{"crs":"OGC:CRS84"}'), 'geography("OGC:CRS84","karney")',
         "unsupported Arrow record datatype geography: expected geography karney edges, got planar geometry "
         "edges; the edge interpretation change is a value transformation, not a schema cast"),
        (wkb_field('{"crs":"EPSG:4326"}'), "geometry",
         "unsupported Arrow record datatype geometry: expected CRS OGC:CRS84, got CRS EPSG:4326; "
         "a CRS change is a coordinate transformation, not a schema cast"),
        (pa.field("v", pa.int64()), "geometry",
         "unsupported Arrow record datatype geometry: expected a binary column of WKB payloads to cast into "
         "geometry, got int64"),
        (pa.field("v", pa.binary(8)), "fixed_binary(16)",
         "unsupported Arrow record datatype fixed_binary: a fixed binary of 8 bytes holds a different payload than "
         "fixed_binary(16), so it is a value change rather than a framing change"),
        (VARIANT_FIELD, "utf8", "unsupported Arrow record datatype variant: casting variant to utf8" + VARIANT_REASON),
        (VARIANT_FIELD, "struct<metadata: binary, value: binary>",
         "unsupported Arrow record datatype variant: casting variant to struct" + VARIANT_REASON),
        # The source's extension entries are read as a field import reads
        # them: a document that does not read, or a retired name, refuses.
        (pa.field("v", pa.binary(), metadata={"ARROW:extension:name": "kestrum.bytes",
                                              "ARROW:extension:metadata": "{bad"}), "binary",
         'invalid metadata value for "ARROW:extension:metadata": invalid bytes datatype: expected bytes parameters, '
         "got key must be a string at line 1 column 2"),
        (wkb_field("{bad"), "binary",
         'invalid metadata value for "ARROW:extension:metadata": invalid geospatial datatype: expected a GeoArrow '
         "JSON metadata object, got unparsable JSON: invalid json data at byte 1: JSON object key must be a string"),
        (pa.field("r", pa.struct([pa.field("price", pa.string(),
                                           metadata={"ARROW:extension:name": "kestrum.currency"})])),
         "struct<price: utf8>",
         'invalid metadata value for "ARROW:extension:name": Arrow field $.value.price uses retired extension '
         "kestrum.currency; expected kestrum.ccy"),
        # Checked kinds read text or bytes only; a list never holds either.
        (pa.field("v", pa.list_(pa.int8())), "ccy",
         "unsupported Arrow record datatype ccy: expected a fixed binary or a column Arrow renders as utf8 to cast "
         "into ccy, got list<item: int8>"),
        (pa.field("v", pa.list_(pa.int8())), "cp1252",
         "unsupported Arrow record datatype cp1252: expected a binary column or a column Arrow renders as utf8 to "
         "cast into cp1252, got list<item: int8>"),
        (pa.field("v", pa.list_(pa.int8())), "sized_binary(3)",
         "unsupported Arrow record datatype sized_binary: expected a column Arrow reads as binary to cast into "
         "sized_binary(3), got list<item: int8>"),
        (pa.field("v", pa.int64()), "variant",
         "unsupported Arrow record datatype variant: casting int64 to variant: a variant column is the struct of "
         "`metadata` and `value` binaries the variant encoding writes, which `Variant::encode` fills"),
        (pa.field("v", pa.dense_union([pa.field("a", pa.int8()), pa.field("b", pa.utf8())], [0, 1])),
         "union<dense, 0: a: int8, 2: b: utf8>",
         "incompatible Arrow record schema: source union is missing target type ID 2"),
        (pa.field("v", pa.dense_union([pa.field("a", pa.int8())], [0])), "union<dense, 0: a: int8, 1: b: utf8>",
         "incompatible Arrow record schema: source and target union type-ID sets must match exactly"),
    ],
)
def test_pairs_that_never_convert_are_refused_at_compile(t, source, target, message):
    with pytest.raises(ValueError) as refused:
        t.plan_facts(source, target)
    assert str(refused.value) == message


# Their neighbours still compile: a checked text kind into plain text, the
# same geography, bytes of the target's width.
@pytest.mark.parametrize(
    "source, target, kind",
    [
        (URL_FIELD, "utf8", "Pass"),
        (URL_FIELD, "fixed_ascii(8)", "StringValues"),
        (URL_FIELD, "url", "Pass"),
        (wkb_field('{"crs":"OGC:CRS84","edges":"spherical"}'), 'geography("OGC:CRS84","spherical")', "WkbGeometry"),
        (pa.field("v", pa.binary(16)), "fixed_binary(16)", "Pass"),
        (VARIANT_FIELD, "variant", "ArrowCast"),
        # Dictionary-encoded WKB (as Parquet readers hand it over) is decoded.
        (pa.field("v", pa.dictionary(pa.int32(), pa.binary())), "geometry", "ViaType"),
    ],
)
def test_neighbours_of_refused_pairs_compile(t, source, target, kind):
    assert t.plan_facts(source, target)[0] == kind


def test_null_only_pairs_accept_nulls(t):
    assert t.cast_array(pa.array([None, None], pa.list_(pa.int8())), "uuid").to_pylist() == [None, None]


@pytest.mark.parametrize(
    "source, target, kind, identity",
    [
        (pa.field("v", pa.int32()), "int32", "Pass", True),
        (pa.field("v", pa.int32()), "int64", "ArrowCast", False),
        (pa.field("v", pa.int32(), metadata={"note": "kept"}), "int32", "Pass", True),
        (pa.field("v", pa.string()), "uuid", "UuidValues", False),
        (pa.field("v", pa.list_(pa.int32())), "serie<int32>", "List", True),
    ],
)
def test_plan_kinds_and_identity(t, source, target, kind, identity):
    assert t.plan_facts(source, target) == (kind, identity, False)
    assert t.plan_facts(source, target, nullability="strict")[1] is False


def test_plan_facts_of_bits_and_tables(t):
    assert t.plan_facts(pa.field("v", pa.int32()), "float32", representation="bits")[0] == "Relabel"
    row = pa.field("row", pa.struct([("a", pa.int8())]), nullable=False)
    assert t.plan_facts(row, "struct<a: int8>", nullable=False) == ("Struct", True, True)
    with pytest.raises(ValueError, match="expected one of default, strict"):
        t.plan_facts(row, "int8", nullability="loose")


def batch(rows, schema):
    return pa.RecordBatch.from_pylist(rows, schema=schema)


def test_batches_cast_to_a_root(t):
    source = pa.schema([("a", pa.int32()), ("b", pa.string())])
    target = pa.schema([pa.field("a", pa.int64(), nullable=False), ("c", pa.float64()), ("B", pa.large_string())])
    rows, same, schema = t.cast_batch(batch([{"a": 1, "b": "x"}, {"a": None, "b": None}], source), source, target)
    assert not same
    assert schema == target
    assert rows.to_pylist() == [{"a": 1, "c": None, "B": "x"}, {"a": 0, "c": None, "B": None}]
    peer = batch([{"a": 1, "b": "x"}], source).cast(pa.schema([("a", pa.int64()), ("b", pa.large_string())]))
    assert peer.column(0).to_pylist() == [1]


def test_identity_batches_come_back_themselves(t):
    schema = pa.schema([("a", pa.int32())])
    _, same, _ = t.cast_batch(batch([{"a": 1}], schema), schema, schema)
    assert same
    # Under "strict" the plan is no identity, yet nothing changes: still the same batch.
    _, same, _ = t.cast_batch(batch([{"a": 1}], schema), schema, schema, nullability="strict")
    assert same
    required = pa.schema([pa.field("a", pa.int32(), nullable=False)])
    holed = pa.RecordBatch.from_arrays([pa.array([1, None], pa.int32())], schema=required)
    with pytest.raises(ValueError, match=r"required Arrow field \$\.a holds 1 null values"):
        t.cast_batch(holed, required, required, nullability="strict")
    rows, same, _ = t.cast_batch(holed, required, required)
    assert not same and rows.to_pylist() == [{"a": 1}, {"a": 0}]


def test_batch_refusals(t):
    schema = pa.schema([("a", pa.int32())])
    other = pa.schema([("A", pa.int32())])
    with pytest.raises(ValueError, match=r"batch schema \[A: int32\] differs from the schema this cast plan was "
                                         r"compiled for, \[a: int32\]"):
        t.cast_batch(batch([{"A": 1}], other), schema, schema)
    strict_target = pa.schema([pa.field("z", pa.int8(), nullable=False)])
    with pytest.raises(ValueError, match=r"required Arrow field \$\.z is missing from the source"):
        t.cast_batch(batch([{"a": 1}], schema), schema, strict_target, nullability="strict")


def test_one_plan_serves_many_batches(t):
    source = pa.schema([("a", pa.int32()), ("s", pa.string())])
    target = pa.schema([("a", pa.int64()), ("s", pa.large_string())])
    batches = [batch([{"a": i, "s": str(i)}, {"a": None, "s": None}], source) for i in range(5)]
    results = t.cast_batches(batches, source, target)
    assert [r.to_pylist() for r in results] == [b.cast(target).to_struct_array().to_pylist() for b in batches]


def test_union_members_cast_only_the_rows_they_hold(t):
    types = pa.array([0, 1, 0, 1], pa.int8())
    ints = pa.array([1, 300, 3, 400], pa.int32())
    texts = pa.array(["x", "y", "z", "w"])
    sparse = pa.UnionArray.from_sparse(types, [ints, texts], ["a", "b"])
    cast = t.cast_array(sparse, "sparse_union<a: int8, b: large_utf8>", safe=False)
    assert cast.type == pa.sparse_union([pa.field("a", pa.int8()), pa.field("b", pa.large_string())])
    assert cast.to_pylist() == [1, "y", 3, "w"]

    offsets = pa.array([0, 0, 1], pa.int32())
    dense = pa.UnionArray.from_dense(pa.array([0, 1, 0], pa.int8()), offsets,
                                     [pa.array([5, 6], pa.int64()), pa.array(["q"])], ["a", "b"])
    assert t.cast_array(dense, "dense_union<a: float64, b: utf8>").to_pylist() == [5.0, "q", 6.0]
    assert t.plan_facts(pa.field("v", sparse.type), "sparse_union<a: int32, b: utf8>") == ("Union", True, False)


@pytest.mark.parametrize(
    "target, message",
    [
        ("sparse_union<a: int32>", "source and target union type-ID sets must match exactly"),
        ("dense_union<a: int32, b: utf8>", "casting sparse_union"),
    ],
)
def test_union_refusals(t, target, message):
    sparse = pa.UnionArray.from_sparse(pa.array([0], pa.int8()), [pa.array([1], pa.int32()), pa.array(["x"])],
                                       ["a", "b"])
    with pytest.raises(ValueError, match=message):
        t.cast_array(sparse, target)


@pytest.mark.parametrize(
    "source, target, rows",
    [
        (pa.array(["a", None]), "dictionary<int16, utf8>", ["a", ""]),
        (pa.array(["a", None]).dictionary_encode(), "dictionary<int8, utf8>", ["a", ""]),
        (pa.array([1, None, None], pa.int32()), "run_end_encoded<int16, int64>", [1, 0, 0]),
        (pa.array([[1, None]], pa.list_(pa.int32())), "serie<int32 not null>", [[1, 0]]),
        (pa.array([{"x": None}, None], pa.struct([("x", pa.int32())])), "struct<x: int32 not null>",
         [{"x": 0}, {"x": 0}]),
        (pa.StructArray.from_arrays([pa.array(["x", "y"]).dictionary_encode(), pa.array([1, 2])], names=["d", "n"],
                                    mask=pa.array([False, True])),
         "struct<d: dictionary<int32, utf8> not null, n: int64>", [{"d": "x", "n": 1}, {"d": "", "n": None}]),
        # A struct of no child keeps its rows by its length alone.
        (pa.array([{"x": 1}, None], pa.struct([("x", pa.int32())])), "struct<>", [{}, {}]),
        (pa.array([{"x": 1}, None], pa.struct([("x", pa.int32())])), "struct<s: struct<> not null>",
         [{"s": {}}, {"s": {}}]),
    ],
)
def test_required_encoded_and_nested_targets_fill_defaults(t, source, target, rows):
    cast = t.cast_array(source, target, nullable=False)
    assert cast.to_pylist() == rows
    cast.validate(full=True)


ROWS = [[1, 2], None, [3], []]
# Views whose rows lie out of order over shared items: row 0 reads item 3,
# row 1 items 0 to 1, row 2 nothing.
SCATTERED = pa.ListViewArray.from_arrays(pa.array([3, 0, 1], pa.int32()), pa.array([1, 2, 0], pa.int32()),
                                         pa.array([1, 2, 3, 4], pa.int16()))


@pytest.mark.parametrize(
    "source, target, peer_type",
    [
        (pa.array(ROWS, pa.list_view(pa.int16())), "serie_view<int16>", None),
        (pa.array(ROWS, pa.large_list_view(pa.int16())), "large_serie_view<int16>", None),
        (pa.array(ROWS, pa.list_view(pa.int16())), "serie_view<int32>", pa.list_view(pa.int32())),
        (pa.array(ROWS, pa.list_view(pa.int16())), "serie<int16>", pa.list_(pa.int16())),
        (pa.array(ROWS, pa.large_list_view(pa.int16())), "large_serie<int64>", pa.large_list(pa.int64())),
        (pa.array(ROWS, pa.list_view(pa.int16())), "large_serie_view<int16>", pa.large_list_view(pa.int16())),
        (pa.array(ROWS, pa.list_(pa.int16())), "serie_view<int16>", pa.list_view(pa.int16())),
        (pa.array(ROWS, pa.large_list(pa.int16())), "serie_view<int64>", pa.list_view(pa.int64())),
        (pa.array([[1, 2], None], pa.list_(pa.int16(), 2)), "large_serie_view<int16>", pa.large_list_view(pa.int16())),
        (pa.array([[1, 2], None, [3, 4]], pa.list_view(pa.int16())), "fixed_size_serie<int16, 2>",
         pa.list_(pa.int16(), 2)),
        (SCATTERED, "serie<int16>", pa.list_(pa.int16())),
        (SCATTERED.slice(1), "large_serie<int16>", pa.large_list(pa.int16())),
        (SCATTERED, "large_serie_view<int32>", pa.large_list_view(pa.int32())),
    ],
)
def test_list_views_keep_their_rows_across_layouts(native, source, target, peer_type):
    plan = native.ArrowCastPlan(pa.field("v", source.type), native.Field("v", target))
    assert plan.is_identity is (peer_type is None)
    cast = plan.apply(source).into_arrow_array()
    cast.validate(full=True)
    assert cast.type == (peer_type or source.type)
    assert cast.to_pylist() == source.to_pylist()


def test_list_view_columns_digest_as_their_rows(native):
    """Digests read a column through its identity cast; a list-view column
    digests as the same rows laid out as a list."""
    lists = native.xxhash_column_digests(pa.array(ROWS, pa.list_(pa.int16())), native.Field("v", "serie<int16>"))
    for layout, text in [(pa.list_view(pa.int16()), "serie_view<int16>"),
                         (pa.large_list_view(pa.int16()), "large_serie_view<int16>")]:
        views = native.xxhash_column_digests(pa.array(ROWS, layout), native.Field("v", text))
        assert views.to_pylist() == lists.to_pylist()


def test_uuids_from_large_and_view_binary(t):
    u = uuid.UUID("00112233-4455-6677-8899-aabbccdd0000")
    for source_type in (pa.large_binary(), pa.binary_view()):
        raw = pa.array([u.bytes, None], source_type)
        assert t.cast_array(raw, "uuid").to_pylist() == [u.bytes, None]


@pytest.mark.parametrize(
    "entries, target, message",
    [
        ([[(1.25, "a"), (1.5, "b")]], "map<int32, utf8>", None),
        ([[(1.0, "a"), (1.0, "b")]], "map<int32, utf8>", "map row 0 has a duplicate key at entry 1"),
        ([[(2.0, "a"), (1.0, "b")]], "map<int32, utf8, keys_sorted: true>",
         "map row 0 declares sorted keys but values are not ordered"),
        ([[(float(k), "v") for k in range(20)] + [(3.0, "again")]], "map<int32, utf8>", "map row 0 has duplicate keys"),
    ],
)
def test_map_keys_stay_distinct_after_the_cast(t, entries, target, message):
    source = pa.array(entries, pa.map_(pa.float64(), pa.string()))
    if message is None:
        # 1.25 and 1.5 do not convert: null keys are refused, never kept.
        with pytest.raises(ValueError, match=r"field \$\.value\.entries\.key contains 2 logical null values"):
            t.cast_array(source, target)
    else:
        with pytest.raises(ValueError, match=message):
            t.cast_array(source, target)


@pytest.mark.parametrize("target", ["map<utf8, int64>", "map<dictionary<int8, utf8>, int64>"])
def test_null_map_keys_of_the_source_are_refused_not_filled(t, target):
    # The second key points at a null value: the source holds a null key,
    # which no cast may turn into the key type's default.
    keys = pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int8()), pa.array(["x", None]))
    source = pa.MapArray.from_arrays(pa.array([0, 2], pa.int32()), keys, pa.array([1, 2], pa.int32()))
    with pytest.raises(ValueError, match="map row 0 has a null key at entry 1"):
        t.cast_array(source, target)


def test_dictionary_casts_read_only_the_values_their_keys_reach(t):
    values = pa.array(["0", "1", "2", "3", "x"])
    used = pa.DictionaryArray.from_arrays(pa.array([2, 2, None], pa.int8()), values)
    assert t.cast_array(used, "dictionary<int8, int32>", safe=False).to_pylist() == [2, 2, None]
    # A key at the values' length reaches nothing the dictionary holds.
    past = pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int8()), values, safe=False)
    with pytest.raises(ValueError, match="nested Arrow selection points outside its child array"):
        t.cast_array(past, "dictionary<int8, large_utf8>")


@pytest.mark.parametrize("view_type, offset_type", [(pa.string_view(), pa.string()), (pa.binary_view(), pa.binary())])
@pytest.mark.parametrize("target, peer_type", [
    ("utf8", pa.string()), ("utf8_view", pa.string_view()), ("large_binary", pa.large_binary()),
    ("binary_view", pa.binary_view()), ("int64", pa.int64()), ("dictionary<int8, utf8>", pa.string()),
])
def test_dictionaries_of_view_values_cast_as_their_values_do(view_type, offset_type, target, peer_type):
    """The Arrow library unpacks no dictionary of view values (and takes no
    rows of a view layout), so the casts are checked against pyarrow's cast of
    the same rows laid out with offsets; a struct's null row hides the rows of
    its view child."""
    keys = pa.array([1, 0, None, 1], pa.int8())
    values = pa.array(["7", "12"])
    source = pa.DictionaryArray.from_arrays(keys, values.cast(view_type))
    peer = pc.cast(values.take(keys).cast(offset_type), peer_type)
    plan = ArrowCastPlan(pa.field("d", source.type), Field("d", target, True))
    assert plan.apply(source).into_arrow_array().to_pylist() == peer.to_pylist()
    rows = pa.StructArray.from_arrays([source.slice(0, 3)], names=["d"], mask=pa.array([False, True, False]))
    plan = ArrowCastPlan(pa.field("s", rows.type), Field("s", f"struct<d: {target}>", True))
    expected = [{"d": peer[0].as_py()}, None, {"d": None}]
    assert plan.apply(rows).into_arrow_array().to_pylist() == expected
    plain = values.take(keys.slice(0, 3)).cast(view_type)
    rows = pa.StructArray.from_arrays([plain], names=["d"], mask=pa.array([False, True, False]))
    plan = ArrowCastPlan(pa.field("s", rows.type), Field("s", f"struct<d: {target}>", True))
    assert plan.apply(rows).into_arrow_array().to_pylist() == expected


# Kinds whose values the system checks: (source, target, safe rows, the refusal under safe=False or None).
CHECKED = [
    # A string leaf's refusal names the row and gives the value check's reason.
    (pa.array(["abc", "é", None]), "ascii", ["abc", None, None],
     r'^incompatible Arrow record schema: field value row 1: expected US-ASCII text, got a non-ASCII byte 0xC3 at 0$'),
    (pa.array(["abc", "é"]), "cp1252", [b"abc", b"\xe9"], None),
    (pa.array(["é", "→"]), "cp1252", [b"\xe9", None],
     r'^incompatible Arrow record schema: field value row 1: invalid windows-1252 data at byte 0: expected a scalar '
     r'this charset holds, got U\+2192$'),
    (pa.array(["ab", "abcd"]), "fixed_utf8(3)", [b"ab\0", None],
     r'^incompatible Arrow record schema: field value row 1: expected at most 3 bytes of utf-8, got 4$'),
    (pa.array(["ab", "abcd"]), "sized_ascii(3)", ["ab", None], r"expected at most 3 bytes of us-ascii, got 4"),
    (pa.array([b"ab\0\0\0"], pa.binary(5)), "ascii", ["ab"], None),
    *[(pa.array([b"ab\0\0", None, b"abcd", b"a\0b\0", b"\xff\0\0\0"], pa.binary(4)), text,
       ["ab", None, "abcd", "a\0b", None], r'field value row 4: invalid utf-8 data at byte 0: ')
      for text in ("utf8", "large_utf8", "utf8_view")],
    (pa.array(["US", "usa"]), "country", ["US", None],
     r"^incompatible Arrow record schema: row 1 of column value: invalid record value at \$: expected ASCII text of "
     r"at most 2 bytes"),
    (pa.array(["US0378331005"]), "isin", ["US0378331005"], None),
    (pa.array([b"US", b"F\0", b"\xff\xfe"], pa.binary(2)), "country", ["US", "F", None],
     r"row 2 of column value: .*non-ASCII"),
    # A code held only to its width takes the empty text, and bytes of
    # padding alone read as it; a securities identifier refuses both.
    (pa.array(["", "US"]), "country", ["", "US"], None),
    (pa.array(["", "XNYS"], pa.large_string()), "mic", ["", "XNYS"], None),
    (pa.array([b"\0\0\0", b"EUR"], pa.binary(3)), "ccy", ["", "EUR"], None),
    (pa.array([b"\0" * 4, b"AAPL"], pa.binary(4)), "bloomberg", [None, "AAPL"],
     r'^incompatible Arrow record schema: row 0 of column value: expected a securities identifier in its canonical '
     r'spelling, got ""$'),
    (pa.array(["urn:isbn:123"]), "urn", ["urn:isbn:123"], None),
    (pa.array([" text/csv\t", "json", ".CSV"]), "mimetype", ["text/csv", "application/json", "text/csv"], None),
    (pa.array([b"ab", b"abcdef"]), "sized_binary(4)", [b"ab", None], r"expected at most 4 bytes, got 6 bytes"),
    # A byte value past its bound is refused in the bound's words, as a text is.
    (pa.array([b"a" * 16, b"b" * 17, None]), "sized_binary(16)", [b"a" * 16, None, None],
     r'^incompatible Arrow record schema: field value row 1: expected at most 16 bytes, got 17 bytes$'),
    (pa.array([b"ab", None]), "large_binary_view", [b"ab", None], None),
    (pa.array([12, None]), "ascii", ["12", None], None),
]


@pytest.mark.parametrize("source, target, rows, refusal", CHECKED)
def test_checked_kinds_read_each_value(t, source, target, rows, refusal):
    assert t.cast_array(source, target).to_pylist() == rows
    if refusal is None:
        assert t.cast_array(source, target, safe=False).to_pylist() == rows
    else:
        with pytest.raises(ValueError, match=refusal):
            t.cast_array(source, target, safe=False)
        shown = [row is not None or value is None for row, value in zip(rows, source.to_pylist())]
        assert t.cast_array(source, target, safe=False, mask=shown).to_pylist() == rows


# A URL, URN or MIME type that does not read refuses the cast, checked or
# not; a hidden row is not read.
@pytest.mark.parametrize(
    "source, target, refusal",
    [
        (pa.array(["https://example.com/a", "not a url"]), "url",
         r'row 1: "not a url" does not read as url: invalid record value at \$: expected a URI with a scheme'),
        (pa.array(["https://example.com/a", "urn:isbn:1"]), "url",
         r'row 1: "urn:isbn:1" does not read as url: invalid url expression at byte 0: URN values are not URLs$'),
        (pa.array(["urn:isbn:1", "urn:urn:x"]), "urn", r'row 1: "urn:urn:x" does not read as urn: invalid urn expression '
         r'at byte 4: the `urn` namespace identifier is reserved$'),
        (pa.array(["urn:isbn:1", "https://example.com/a"]), "urn",
         r'row 1: "https://example.com/a" does not read as urn: invalid urn expression at byte 0: URN scheme must be `urn`$'),
        (pa.array(["text/plain", "??"]), "mimetype", r'row 1: "\?\?" does not read as MIME type: .*unknown filename extension'),
    ],
)
def test_urls_urns_and_mime_types_that_do_not_read_refuse_the_cast(t, source, target, refusal):
    for safe in (True, False):
        with pytest.raises(ValueError, match=refusal):
            t.cast_array(source, target, safe=safe)
    assert t.cast_array(source, target, mask=[True, False]).to_pylist()[1] is None


def test_kinds_no_kernel_reads_accept_only_nulls(t):
    # A variant reads its own storage only: bytes are refused before any row,
    # a column of nulls too.
    for rows in ([None, None], [b"\x01"]):
        with pytest.raises(ValueError, match="casting binary to variant: a variant column is the struct of"):
            t.cast_array(pa.array(rows, pa.binary()), "variant")
    # Geometry reads its bytes as WKB: one byte is none.
    assert t.cast_array(pa.array([b"\x01"]), "geometry").to_pylist() == [None]
    with pytest.raises(ValueError, match="row 0: expected WKB bytes for a geometry value, got "):
        t.cast_array(pa.array([b"\x01"]), "geometry", safe=False)


# Sliced inputs: every kernel reads its rows through the array's offset.
SLICED = [
    (pa.array([1, 2, None, 4, 5], pa.int32()).slice(1, 3), "int64", pa.int64()),
    (pa.array([[1], [2, 3], None, [4]], pa.list_(pa.int32())).slice(1, 3), "serie<int64>", pa.list_(pa.int64())),
    (pa.array([{"a": 1, "b": "x"}, None, {"a": 3, "b": "z"}]).slice(1, 2), "struct<a: int64, b: large_utf8>",
     pa.struct([("a", pa.int64()), ("b", pa.large_string())])),
    (pa.array(["p", "q", None, "p"]).dictionary_encode().slice(1, 3), "dictionary<int32, large_utf8>",
     pa.dictionary(pa.int32(), pa.large_string())),
    (pa.array([[("k", 1)], [("j", 2)], None], pa.map_(pa.string(), pa.int32())).slice(1, 2), "map<utf8, int64>",
     pa.map_(pa.string(), pa.int64())),
    (pa.array([[{"x": 1}], [{"x": 2}, {"x": 3}]], pa.list_(pa.struct([("x", pa.int32())]))).slice(1),
     "serie<struct<x: int64>>", pa.list_(pa.struct([("x", pa.int64())]))),
    (pa.array(["2024-01-01", "2024-01-02", None]).slice(1), "date32", pa.date32()),
]


@pytest.mark.parametrize("source, target, peer_type", SLICED)
def test_sliced_inputs_agree_with_pyarrow(t, source, target, peer_type):
    ours = t.cast_array(source, target)
    ours.validate(full=True)
    assert ours.to_pylist() == pc.cast(source, peer_type).to_pylist()


# A window of a long list casts the items its rows reach, not the whole child
# of the list it was cut from: one row of a list over 1,500,000 items is no
# more than one row's work, and no safety limit refuses it.
LONG_ITEMS = pa.array(range(1_500_000), pa.int64())
LONG_LISTS = [
    (pa.ListArray.from_arrays(pa.array([0, 1_499_999, 1_500_000], pa.int32()), LONG_ITEMS).slice(1, 1),
     "serie<int32>", pa.list_(pa.int32())),
    (pa.LargeListArray.from_arrays(pa.array([0, 1_499_999, 1_500_000], pa.int64()), LONG_ITEMS).slice(1, 1),
     "large_serie<int32>", pa.large_list(pa.int32())),
    (pa.FixedSizeListArray.from_arrays(LONG_ITEMS, 3).slice(7, 2), "fixed_size_serie<int32, 3>",
     pa.list_(pa.int32(), 3)),
    (pa.ListArray.from_arrays(pa.array([0, 1_499_999, 1_500_000], pa.int32()), LONG_ITEMS).slice(2, 0),
     "serie<int32>", pa.list_(pa.int32())),
]


@pytest.mark.parametrize("source, target, peer_type", LONG_LISTS, ids=["list", "large list", "fixed size", "no rows"])
def test_a_window_of_a_long_list_casts_only_its_own_items(t, source, target, peer_type):
    ours = t.cast_array(source, target)
    ours.validate(full=True)
    assert ours.to_pylist() == pc.cast(source, peer_type).to_pylist()
    nested = pa.StructArray.from_arrays([source], names=["l"])
    assert t.cast_array(nested, f"struct<l: {target}>").to_pylist() == [{"l": v} for v in ours.to_pylist()]


# The last run end is the row count: an int16 run end holds 32,767 rows.
@pytest.mark.parametrize("rows", [32_767, 32_768, 40_000])
def test_run_end_targets_hold_only_the_rows_their_run_ends_reach(t, rows):
    source = pa.array([1] * rows, pa.int32())
    target = "run_end_encoded<int16, int64>"
    if rows <= 32_767:
        peer = pc.run_end_encode(pc.cast(source, pa.int64()), run_end_type=pa.int16())
        assert t.cast_array(source, target).equals(peer)
        return
    for safe in (True, False):
        with pytest.raises(ValueError, match=rf"^invalid Arrow record value at \$: expected a run end within the "
                                             rf"run-end type, got {rows}$"):
            t.cast_array(source, target, safe=safe)


# A required child the source lacks is filled with its default where the row
# is there, and with its type's empty value under a null row: Arrow's Parquet
# writer refuses a null in a required column even where the parent hides it.
@pytest.mark.parametrize(
    "target, hidden",
    [
        ("struct<a: int64, b: int32 not null>", 0),
        ("struct<a: int64, b: utf8 not null>", ""),
        ("struct<a: int64, b: struct<c: int16 not null, d: utf8> not null>", {"c": 0, "d": None}),
    ],
)
def test_absent_required_children_write_to_parquet(t, target, hidden):
    import io

    import pyarrow.parquet as pq

    source = pa.array([{"a": 1}, None, {"a": 3}], pa.struct([("a", pa.int64())]))
    cast = t.cast_array(source, target)
    assert cast.is_null().to_pylist() == [False, True, False]
    assert cast.field("b").to_pylist()[1] == hidden
    assert cast.field("b").null_count == 0
    sink = io.BytesIO()
    pq.write_table(pa.table({"s": cast}), sink)
    assert pq.read_table(io.BytesIO(sink.getvalue())).column("s").to_pylist() == cast.to_pylist()


# A present child hidden by a null parent row is not converted; when the
# child is required, the hidden slot holds its type's empty value, so the
# column is written as it would be by pyarrow.
@pytest.mark.parametrize(
    "child, target, hidden",
    [
        (pa.array(["1", "2", "3"]), "struct<a: int32 not null>", 0),
        (pa.array([1, 2, 3]), "struct<a: utf8 not null>", ""),
        (pa.array(["1", "x", "3"]), "struct<a: float64 not null>", 0.0),
        (pa.array([{"c": "1"}, {"c": "x"}, {"c": "3"}]), "struct<a: struct<c: int16 not null, d: utf8> not null>",
         {"c": 0, "d": None}),
    ],
)
def test_hidden_rows_of_required_children_write(tmp_path, child, target, hidden):
    import pyarrow.parquet as pq

    from kestrum._native import IOBase

    source = pa.table({"s": pa.StructArray.from_arrays([child], names=["a"], mask=pa.array([False, True, False]))})
    path = tmp_path / "rows.parquet"
    IOBase(str(path)).overwrite_arrow_table(source, field=f"row: struct<s: {target}>")
    written = pq.read_table(path).column("s").combine_chunks()
    assert written.is_null().to_pylist() == [False, True, False]
    assert written.field("a").null_count == 0
    assert written.field("a").to_pylist()[1] == hidden


def test_sliced_run_end_columns(t):
    runs = pc.run_end_encode(pa.array([1, 1, 2, None, None], pa.int32())).slice(1, 3)
    for target in ("run_end_encoded<int32, int64>", "int64"):
        cast = t.cast_array(runs, target)
        cast.validate(full=True)
        assert cast.to_pylist() == [1, 2, None]


# ---- Geometry and geography ------------------------------------------------------------

POINT = bytes.fromhex("0101000000000000000000f03f0000000000000040")  # POINT (1 2), little-endian WKB


class _WithField:
    """An array exported under a field of our choosing (name and metadata)."""

    def __init__(self, array, field):
        self.array, self.field = array, field

    def __arrow_c_array__(self, requested_schema=None):
        _, array = self.array.__arrow_c_array__()
        return self.field.__arrow_c_schema__(), array


@pytest.mark.parametrize("target", ["geometry", "geography"])
def test_bytes_read_as_wkb(t, target):
    source = pa.array([POINT, None, POINT[:9]], pa.binary())
    assert t.plan_facts(pa.field("v", pa.binary()), target)[0] == "WkbGeometry"
    assert t.cast_array(source, target).to_pylist() == [POINT, None, None]
    with pytest.raises(ValueError, match=f"row 2: expected WKB bytes for a {target} value, got "):
        t.cast_array(source, target, safe=False)
    assert t.cast_array(source, target, safe=False, mask=[True, True, False]).to_pylist() == [POINT, None, None]


@pytest.mark.parametrize("text, peer", [("utf8", pa.string()), ("large_utf8", pa.large_string())])
def test_geometries_write_wkt(t, text, peer):
    field = pa.field("v", pa.binary(), metadata={"ARROW:extension:name": "geoarrow.wkb",
                                                 "ARROW:extension:metadata": "{}"})
    assert t.plan_facts(field, text)[0] == "WktText"
    source = _WithField(pa.array([POINT, None, b"\x01"], pa.binary()), field)
    cast = t.cast_array(source, text)
    assert cast.type == peer
    assert cast.to_pylist() == ["POINT (1 2)", None, None]
    with pytest.raises(ValueError, match='field "value" row 2: expected WKB bytes to render as WKT, got invalid wkb data'):
        t.cast_array(source, text, safe=False)
    # Bytes that declare no geometry are text to pyarrow and to us alike.
    plain = pa.array([b"POINT"], pa.binary())
    assert t.cast_array(plain, text).equals(pc.cast(plain, peer))


# ---- Columns built from cast results ----------------------------------------------------

@pytest.mark.parametrize("proven", [True, False])
def test_columns_from_casts_hold_the_kernels_values(t, proven):
    codes = pa.array(["eur", None, "USD", "not a code"])
    got = t.cast_column(codes, "utf8", "ccy", proven)
    assert got.cast(pa.string()).to_pylist() == ["eur", None, "USD", None]
    ints = pa.array([1, None, 3], pa.int32())
    assert t.cast_column(ints, "int32", "int64", proven).equals(pc.cast(ints, pa.int64()))


# A null key of a dictionary of uuids stays null in every byte and text
# target, whether the values arrive as pyarrow's uuid extension or as their
# 16-byte storage, through the kernel and through a column's cast.
@pytest.mark.parametrize("target", ["binary", "large_binary", "binary_view", "utf8", "fixed_binary(16)", "uuid"])
@pytest.mark.parametrize("extension", [True, False], ids=["extension", "storage"])
def test_null_keys_of_a_dictionary_of_uuids_stay_null(t, target, extension):
    values = pa.array([uuid.UUID(int=7).bytes, uuid.UUID(int=9).bytes], pa.uuid())
    source = pa.DictionaryArray.from_arrays(pa.array([1, None, 0, None], pa.int8()),
                                            values if extension else values.storage)
    for window in (source, source.slice(1)):
        rows = t.cast_array(window, target).to_pylist()
        assert [r is None for r in rows] == [k is None for k in window.indices.to_pylist()]
        column = Serie.from_(window, Field("x", target)).as_py()
        assert [r is None for r in column] == [k is None for k in window.indices.to_pylist()]
