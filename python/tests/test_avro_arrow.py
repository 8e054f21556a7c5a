"""Avro containers and Arrow both ways, against fastavro: containers fastavro writes read into the Arrow table
built from fastavro's own rows, and containers we write from Arrow read back by fastavro with equal values."""
import datetime
import decimal
import io
import json
import uuid

import fastavro
import pyarrow as pa
import pytest

CODECS = ["null", "deflate", "snappy", "zstandard"]
UTC = datetime.timezone.utc

SCHEMA = {
    "type": "record",
    "name": "Everything",
    "namespace": "peer.test",
    "fields": [
        {"name": "b", "type": "boolean"},
        {"name": "i", "type": "int"},
        {"name": "l", "type": "long"},
        {"name": "f", "type": "float"},
        {"name": "d", "type": "double"},
        {"name": "by", "type": "bytes"},
        {"name": "s", "type": "string"},
        {"name": "dec_b", "type": {"type": "bytes", "logicalType": "decimal", "precision": 10, "scale": 2}},
        {"name": "dec_f", "type": {"type": "fixed", "name": "Dec8", "size": 8, "logicalType": "decimal",
                                   "precision": 18, "scale": 3}},
        {"name": "dec_w", "type": {"type": "bytes", "logicalType": "decimal", "precision": 30, "scale": 5}},
        {"name": "day", "type": {"type": "int", "logicalType": "date"}},
        {"name": "tmil", "type": {"type": "int", "logicalType": "time-millis"}},
        {"name": "tmic", "type": {"type": "long", "logicalType": "time-micros"}},
        {"name": "tsm", "type": {"type": "long", "logicalType": "timestamp-millis"}},
        {"name": "tsu", "type": {"type": "long", "logicalType": "timestamp-micros"}},
        {"name": "tsn", "type": {"type": "long", "logicalType": "timestamp-nanos"}},
        {"name": "ltm", "type": {"type": "long", "logicalType": "local-timestamp-millis"}},
        {"name": "ltu", "type": {"type": "long", "logicalType": "local-timestamp-micros"}},
        {"name": "id", "type": {"type": "string", "logicalType": "uuid"}},
        {"name": "fid", "type": {"type": "fixed", "name": "U16", "size": 16, "logicalType": "uuid"}},
        {"name": "span", "type": {"type": "fixed", "name": "Span", "size": 12, "logicalType": "duration"}},
        {"name": "note", "type": ["null", "string"], "default": None},
        {"name": "last", "type": ["long", "null"]},
        {"name": "leg", "type": ["null", {"type": "record", "name": "Leg", "fields": [
            {"name": "qty", "type": "int"},
            {"name": "venue", "type": {"type": "enum", "name": "Venue", "symbols": ["XLON", "XPAR", "XNYS"]}},
        ]}]},
        {"name": "tags", "type": {"type": "array", "items": ["null", "string"]}},
        {"name": "attrs", "type": {"type": "map", "values": "double"}},
        {"name": "side", "type": {"type": "enum", "name": "Side", "symbols": ["BUY", "SELL"]}},
        {"name": "key", "type": {"type": "fixed", "name": "Key", "size": 4}},
    ],
}
PARSED = fastavro.parse_schema(SCHEMA)

# The Arrow type each field reads as.
ARROW = pa.schema([
    pa.field("b", pa.bool_(), False),
    pa.field("i", pa.int32(), False),
    pa.field("l", pa.int64(), False),
    pa.field("f", pa.float32(), False),
    pa.field("d", pa.float64(), False),
    pa.field("by", pa.binary(), False),
    pa.field("s", pa.string(), False),
    pa.field("dec_b", pa.decimal64(10, 2), False),
    pa.field("dec_f", pa.decimal64(18, 3), False),
    pa.field("dec_w", pa.decimal128(30, 5), False),
    pa.field("day", pa.date32(), False),
    pa.field("tmil", pa.time32("ms"), False),
    pa.field("tmic", pa.time64("us"), False),
    pa.field("tsm", pa.timestamp("ms", "UTC"), False),
    pa.field("tsu", pa.timestamp("us", "UTC"), False),
    pa.field("tsn", pa.timestamp("ns", "UTC"), False),
    pa.field("ltm", pa.timestamp("ms"), False),
    pa.field("ltu", pa.timestamp("us"), False),
    pa.field("id", pa.uuid(), False),
    pa.field("fid", pa.uuid(), False),
    pa.field("span", pa.month_day_nano_interval(), False),
    pa.field("note", pa.string(), True),
    pa.field("last", pa.int64(), True),
    pa.field("leg", pa.struct([pa.field("qty", pa.int32(), False), pa.field("venue", pa.string(), False)]), True),
    pa.field("tags", pa.list_(pa.field("item", pa.string(), True)), False),
    pa.field("attrs", pa.map_(pa.field("key", pa.string(), False), pa.field("value", pa.float64(), False)), False),
    pa.field("side", pa.string(), False),
    pa.field("key", pa.binary(4), False),
])

EPOCH = datetime.datetime(1970, 1, 1)


def rows(n):
    out = []
    for i in range(n):
        out.append({
            "b": i % 3 == 0,
            "i": (i * 7919) % 100_000 - 50_000,
            "l": i * 1_000_000_007 - 2**40,
            "f": i / 4,
            "d": i / 3,
            "by": bytes([i % 256]) * (i % 5),
            "s": f"row {i} ✓",
            "dec_b": decimal.Decimal(i * 31 - 9_000).scaleb(-2),
            "dec_f": decimal.Decimal(-(i * 123_457) + 7).scaleb(-3),
            "dec_w": decimal.Decimal(10**24 + i).scaleb(-5),
            "day": datetime.date(2020, 1, 1) + datetime.timedelta(days=i),
            "tmil": datetime.time(i % 24, i % 60, 7, (i % 1000) * 1000),
            "tmic": datetime.time(i % 24, 13, i % 60, i % 1_000_000),
            "tsm": datetime.datetime(2024, 5, 1, tzinfo=UTC) + datetime.timedelta(milliseconds=i * 1001),
            "tsu": datetime.datetime(2024, 5, 1, tzinfo=UTC) + datetime.timedelta(microseconds=i * 999_983),
            "tsn": 1_700_000_000_000_000_000 + i * 17,
            "ltm": EPOCH + datetime.timedelta(milliseconds=i * 86_400_017),
            "ltu": EPOCH + datetime.timedelta(microseconds=i * 3_600_000_001),
            "id": uuid.UUID(int=(i * 0x9E3779B97F4A7C15) % 2**128),
            "fid": uuid.UUID(int=i * 7 + 1).bytes,
            "span": (i % 5).to_bytes(4, "little") + (i % 31).to_bytes(4, "little") + (i * 1000).to_bytes(4, "little"),
            "note": None if i % 3 else f"note {i}",
            "last": None if i % 4 == 1 else i,
            "leg": None if i % 2 else {"qty": i, "venue": ["XLON", "XPAR", "XNYS"][i % 3]},
            "tags": [None if j == 1 else f"t{j}" for j in range(i % 4)],
            "attrs": {f"a{j}": j * i / 2 for j in range(i % 3)},
            "side": "BUY" if i % 2 else "SELL",
            "key": (i * 2654435761 % 2**32).to_bytes(4, "big"),
        })
    return out


def fastavro_container(records, codec, *, schema=PARSED, sync_interval=4000, metadata=None):
    out = io.BytesIO()
    fastavro.writer(out, schema, records, codec=codec, sync_interval=sync_interval, metadata=metadata)
    return out.getvalue()


def expected_table(peer_rows):
    """The Arrow table of fastavro's rows, as pyarrow builds it from them."""
    columns = {name: [row[name] for row in peer_rows] for name in ARROW.names}
    columns["id"] = [u.bytes for u in columns["id"]]
    columns["fid"] = [bytes(b) if isinstance(b, (bytes, bytearray)) else b.bytes for b in columns["fid"]]
    # fastavro reads a duration as one timedelta; the stored parts come from the bytes written.
    columns["span"] = [pa.MonthDayNano([row_span[0], row_span[1], row_span[2] * 1_000_000]) for row_span in
                       SPANS[: len(peer_rows)]]
    columns["attrs"] = [list(m.items()) for m in columns["attrs"]]
    return pa.table([pa.array(columns[f.name], f.type) for f in ARROW], schema=ARROW)


SPANS = [(i % 5, i % 31, i * 1000) for i in range(12_000)]


def plain(table):
    """Extension columns (uuid) as their storage, so they compare with plain arrays; nullability kept."""
    fields, columns = [], []
    for field, column in zip(table.schema, table.columns):
        if isinstance(field.type, pa.BaseExtensionType):
            column = column.cast(field.type.storage_type)
            field = pa.field(field.name, field.type.storage_type, field.nullable)
        fields.append(field.remove_metadata())
        columns.append(column)
    return pa.table(columns, schema=pa.schema(fields))


def read_ours(t, data, **kw):
    capsule = t.avro_read_arrow(data, **kw)
    return pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()


@pytest.mark.parametrize("codec", CODECS)
def test_containers_fastavro_writes_read_as_arrow(t, codec):
    records = rows(1500)
    data = fastavro_container(records, codec)
    peer = list(fastavro.reader(io.BytesIO(data)))
    assert len(list(fastavro.block_reader(io.BytesIO(data)))) > 3
    ours = read_ours(t, data, batch_rows=400)
    expected = expected_table(peer)
    for name in ARROW.names:
        assert ours.schema.field(name).type == ARROW.field(name).type, name
        assert ours.schema.field(name).nullable == ARROW.field(name).nullable, name
        assert ours.column(name).combine_chunks().equals(expected.column(name).combine_chunks()), name
    # The decimals hold exactly the digits the bytes carry, at the declared scale.
    assert ours.column("dec_w").to_pylist()[:3] == [r["dec_w"] for r in peer[:3]]


def test_workers_and_projection(t):
    records = rows(12_000)
    data = fastavro_container(records, "null", sync_interval=50_000)
    assert len(data) > 2 << 20
    whole = read_ours(t, data)
    assert whole.equals(read_ours(t, data, workers=4))
    picked = read_ours(t, data, columns=["S", "leg", "nothing"])
    assert picked.column_names == ["s", "leg"]
    assert picked.column("s").to_pylist() == [r["s"] for r in records]


@pytest.mark.parametrize("codec", ["bzip2", "xz"])
def test_other_codecs_are_refused(t, codec):
    data = fastavro_container(rows(3), codec)
    with pytest.raises(Exception, match="codec"):
        read_ours(t, data)


def test_decimal_digits_past_the_declared_precision_are_refused(t):
    # Datums written under precision 10, framed under a schema that declares 4.
    wide = fastavro.parse_schema({"type": "bytes", "logicalType": "decimal", "precision": 10, "scale": 0})
    out = io.BytesIO()
    fastavro.schemaless_writer(out, wide, decimal.Decimal(123_456))
    narrow = json.dumps({"type": "record", "name": "r", "fields": [
        {"name": "v", "type": {"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 0}}]})
    data = t.avro_container_dumps(narrow, out.getvalue(), 1)
    with pytest.raises(Exception, match="expected an Avro decimal of at most 4 digits, got 123456"):
        read_ours(t, data)


# ---- Arrow to Avro -----------------------------------------------------------------------------

def arrow_input(n):
    return pa.table({
        "flag": pa.array([i % 2 == 0 for i in range(n)]),
        "small": pa.array([i % 100 - 50 for i in range(n)], pa.int8()),
        "count": pa.array([i * 3 for i in range(n)], pa.uint32()),
        "big": pa.array([i * 2**33 - 7 for i in range(n)], pa.int64()),
        "ratio": pa.array([i / 8 for i in range(n)], pa.float32()),
        "price": pa.array([None if i % 7 == 0 else i / 3 for i in range(n)], pa.float64()),
        "name": pa.array([None if i % 5 == 0 else f"n{i} ✓" for i in range(n)]),
        "blob": pa.array([bytes([i % 256]) * (i % 3) for i in range(n)], pa.binary()),
        "day": pa.array([datetime.date(2021, 1, 1) + datetime.timedelta(days=i) for i in range(n)]),
        "tm": pa.array([(i * 1001) % 86_400_000 for i in range(n)], pa.time32("ms")),
        "tu": pa.array([(i * 1_000_003) % 86_400_000_000 for i in range(n)], pa.time64("us")),
        "at": pa.array([1_600_000_000_000 + i for i in range(n)], pa.timestamp("ms", "UTC")),
        "local": pa.array([1_600_000_000_000_000 + i for i in range(n)], pa.timestamp("us")),
        "amount": pa.array([decimal.Decimal(i * 101 - 5000).scaleb(-2) for i in range(n)], pa.decimal128(10, 2)),
        "key": pa.array([i.to_bytes(4, "big") for i in range(n)], pa.binary(4)),
        "ident": pa.array([uuid.UUID(int=i * 977).bytes for i in range(n)], pa.uuid()),
        "span": pa.array([pa.MonthDayNano([i % 3, i % 9, (i % 50) * 1_000_000]) for i in range(n)],
                         pa.month_day_nano_interval()),
        "tags": pa.array([[f"t{j}" for j in range(i % 3)] for i in range(n)], pa.list_(pa.string())),
        "attrs": pa.array([[(f"k{j}", float(j)) for j in range(i % 2)] for i in range(n)],
                          pa.map_(pa.string(), pa.float64())),
        "leg": pa.array([None if i % 4 == 3 else {"qty": i, "venue": "XLON"} for i in range(n)],
                        pa.struct([pa.field("qty", pa.int32(), False), pa.field("venue", pa.string())])),
    })


def python_of(table):
    """What fastavro should read for each row of the table."""
    out = []
    for row in table.to_pylist():
        row["ident"] = uuid.UUID(bytes=row["ident"]) if isinstance(row["ident"], bytes) else row["ident"]
        row["attrs"] = dict(row["attrs"])
        row["span"] = datetime.timedelta(days=row["span"].months * 30 + row["span"].days,
                                         microseconds=row["span"].nanoseconds // 1000)
        row["tm"] = row["tm"]
        out.append(row)
    return out


@pytest.mark.parametrize("codec", CODECS)
def test_containers_we_write_from_arrow_read_in_fastavro(t, codec):
    table = arrow_input(3000)
    data = t.avro_write_arrow(table, codec, "trade", 4)
    reader = fastavro.reader(io.BytesIO(data))
    assert reader.codec == codec
    assert reader.writer_schema["name"] == "trade"
    got = list(reader)
    want = python_of(table)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == w
    # And back into Arrow through our reader, equal to what went in after the written types.
    back = plain(read_ours(t, data))
    assert back.column("name").equals(table.column("name"))
    assert back.column("small").to_pylist() == table.column("small").to_pylist()


@pytest.mark.parametrize("table, message", [
    (pa.table({"u": pa.array([1], pa.uint64())}), "expected a datatype Avro can spell, got uint64"),
    (pa.table({"t": pa.array([1], pa.time32("s"))}), "expected a datatype Avro can spell"),
])
def test_unspellable_columns_are_refused(t, table, message):
    with pytest.raises(Exception, match=message):
        t.avro_write_arrow(table)


# ---- Decimals past 38 digits -------------------------------------------------------------------

WIDE_SCHEMA = {"type": "record", "name": "Wide", "fields": [
    {"name": "b50", "type": {"type": "bytes", "logicalType": "decimal", "precision": 50, "scale": 10}},
    {"name": "f76", "type": {"type": "fixed", "name": "F32", "size": 32, "logicalType": "decimal",
                             "precision": 76, "scale": 0}},
    {"name": "f39", "type": {"type": "fixed", "name": "F17", "size": 17, "logicalType": "decimal",
                             "precision": 39, "scale": 2}},
]}
def exact(unscaled, scale):
    """The decimal unscaled * 10^-scale, without the context's rounding."""
    return decimal.Decimal(f"{unscaled}E-{scale}")


WIDE_ROWS = [
    {"b50": exact(10**50 - 1, 10), "f76": exact(10**76 - 1, 0), "f39": exact(-(10**39 - 1), 2)},
    {"b50": exact(-(10**40) - 7, 10), "f76": exact(-(10**76 - 1), 0), "f39": exact(0, 2)},
]


def test_decimals_past_38_digits_are_decimal256_both_ways(t, tmp_path):
    out = io.BytesIO()
    fastavro.writer(out, fastavro.parse_schema(WIDE_SCHEMA), WIDE_ROWS)
    ours = read_ours(t, out.getvalue())
    assert [f.type for f in ours.schema] == [pa.decimal256(50, 10), pa.decimal256(76, 0), pa.decimal256(39, 2)]
    assert ours.to_pylist() == WIDE_ROWS
    # The handle road reads the same.
    (tmp_path / "wide.avro").write_bytes(out.getvalue())
    from kestrum._native import IOBase

    assert IOBase(str(tmp_path / "wide.avro")).read_arrow_reader().read_all().to_pylist() == WIDE_ROWS
    # What we write from decimal256 columns fastavro reads back equal.
    back = list(fastavro.reader(io.BytesIO(t.avro_write_arrow(ours, "null", "wide", 1))))
    assert back == WIDE_ROWS


def fixed_decimal(size, precision):
    return {"type": "fixed", "name": f"F{size}", "size": size, "logicalType": "decimal", "precision": precision}


@pytest.mark.parametrize("schema, expected", [
    (fixed_decimal(16, 39), pa.binary(16)),
    (fixed_decimal(17, 40), pa.decimal256(40, 0)),
    (fixed_decimal(17, 41), pa.binary(17)),
    ({"type": "bytes", "logicalType": "decimal", "precision": 39}, pa.decimal256(39, 0)),
    ({"type": "bytes", "logicalType": "decimal", "precision": 77}, pa.binary()),
    # As fastavro: four bytes hold 2147483647, so nine digits but not ten.
    (fixed_decimal(4, 9), pa.decimal32(9, 0)),
    (fixed_decimal(4, 10), pa.binary(4)),
], ids=["16 bytes hold 38 digits", "17 bytes hold 40", "nor 41", "bytes of 39 digits", "past 76 digits",
        "4 bytes hold 9 digits", "nor 10"])
def test_decimal_attributes_map_to_the_narrowest_decimal_that_holds_them(t, schema, expected):
    record = {"type": "record", "name": "r", "fields": [{"name": "v", "type": schema}]}
    data = t.avro_container_dumps(json.dumps(record), b"", 0)
    assert read_ours(t, data).schema.field("v").type == expected
