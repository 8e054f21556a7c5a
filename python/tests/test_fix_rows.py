"""FIX messages as fixed rows and back, and as Arrow batches through pyarrow."""

import io
import json
import re
import threading
import uuid

import pyarrow as pa
import pytest
import simplefix

import kestrum._native as native
from kestrum._native import FixMsg, FixRegistry, VovEzova


def fixed(name, tag, dtype="utf8"):
    f = native.Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


@pytest.fixture(scope="module")
def registry():
    text = [("BeginString", 8), ("MsgType", 35), ("SenderCompID", 49), ("TargetCompID", 56), ("ClOrdID", 11),
            ("Symbol", 55), ("Side", 54), ("OrdType", 40), ("Text", 58), ("CheckSum", 10)]
    fields = [fixed(n, t) for n, t in text]
    fields += [fixed("MsgSeqNum", 34, "uint64"), fixed("OrderQty", 38, "decimal(18,4)"),
               fixed("Price", 44, "decimal(18,4)"), fixed("BodyLength", 9, "uint32")]
    return FixRegistry.from_fields(fields)


def order(clordid, qty, extra=()):
    m = simplefix.FixMessage()
    m.append_pair(8, "FIX.4.4")
    m.append_pair(35, "D")
    m.append_pair(49, "BUYER")
    m.append_pair(56, "SELLER")
    m.append_pair(34, 3)
    m.append_pair(52, "20240131-12:00:00.000")
    m.append_pair(11, clordid)
    m.append_pair(55, "IBM")
    m.append_pair(54, "1")
    m.append_pair(38, qty)
    m.append_pair(44, "12.5")
    m.append_pair(40, "2")
    for tag, value in extra:
        m.append_pair(tag, value)
    return m.encode()


def pairs(raw):
    parser = simplefix.FixParser()
    parser.append_buffer(raw)
    msg = parser.get_message()
    assert msg is not None
    return [(int(t), v) for t, v in msg.pairs if int(t) not in (9, 10)]


def names(schema):
    return [f.name for f in schema.into_arrow().type]


def as_dict(schema, row):
    return dict(zip(names(schema), row.as_py()))


def messages(codec, n, extra=()):
    return [codec.parse_fix_line(order(f"ORD-{i}", 100 + i, extra)) for i in range(n)]


def test_row_round_trip_keeps_content_and_residual(registry):
    codec = VovEzova(registry, threads=1)
    schema = native.fix_schema(registry)
    msg = messages(codec, 1, extra=[(5001, "custom"), (58, "hello")])[0]
    cells = msg.into_row(schema)
    row = as_dict(schema, cells)
    assert row["ClOrdID"] == "ORD-0"
    assert row["Text"] == "hello"
    residual = [(e[0], e[2]) for e in row["fixentries"]]
    assert (5001, b"custom") in residual
    assert all(tag != 11 for tag, _ in residual)
    assert row["nofixentries"] == len(residual)
    back = FixMsg.from_row(schema, cells.as_py(), registry)
    assert sorted(pairs(back.into_bytes())) == sorted(pairs(msg.into_bytes()))
    assert back.into_row(schema).as_py() == cells.as_py()


@pytest.mark.parametrize("width", [4, 300])
def test_a_row_of_many_residual_entries_reads_back_as_stated(registry, width):
    # Unknown tags, one stated twice, well past the width the residual list
    # is walked pair by pair at.
    extra = [(5001 + i, f"v{i}") for i in range(width)] + [(5001, "again")]
    msg = messages(VovEzova(registry, threads=1), 1, extra=extra)[0]
    schema = native.fix_schema(registry)
    cells = msg.into_row(schema)
    back = FixMsg.from_row(schema, cells.as_py(), registry)
    assert sorted(pairs(back.into_bytes())) == sorted(pairs(msg.into_bytes()))
    assert back.into_row(schema).as_py() == cells.as_py()
    assert [v for t, v in pairs(back.into_bytes()) if t == 5001] == [b"v0", b"again"]


@pytest.mark.parametrize("held", [
    # A dictionary without the standard header and order fields: the row has
    # no column for them, so they stay among the residual entries.
    [],
    [("Symbol", 55), ("Side", 54)],
    [("BeginString", 8), ("MsgType", 35), ("Price", 44, "decimal(18,4)")],
])
def test_a_row_keeps_the_fields_it_has_no_column_for(held):
    import io

    registry = FixRegistry.from_fields([fixed(*f) for f in held])
    codec = VovEzova(registry, threads=1)
    schema = native.fix_schema(registry)
    raw = order("ORD-7", 107, extra=[(5001, "custom"), (58, "hello")])
    msg = codec.parse_fix_line(raw)
    cells = msg.into_row(schema)
    back = FixMsg.from_row(schema, cells.as_py(), registry)
    stated = sorted(pairs(msg.into_bytes()))
    assert {t for t, _ in stated} == {t for t, _ in pairs(raw)}
    assert sorted(pairs(back.into_bytes())) == stated
    assert back.into_row(schema).as_py() == cells.as_py()
    sink = io.BytesIO()
    assert codec.write_arrow_reader(table_of(codec, schema, [msg]), sink) == 1
    assert sorted(pairs(sink.getvalue().rstrip(b"\n"))) == stated


@pytest.mark.parametrize("held", [
    # The facts read from a column of their own tag, or from the residual
    # entries when the dictionary gives them none.
    [("Symbol", 55), ("Side", 54), ("Currency", 15), ("TimeInForce", 59), ("CFICode", 461)],
    [],
])
def test_a_row_rebuilds_the_facts_its_content_implies(held):
    registry = FixRegistry.from_fields([fixed(*f) for f in held])
    schema = native.fix_schema(registry)
    msg = VovEzova(registry, threads=1).parse_fix_line(order("ORD-7", 107, extra=[(15, "EUR"), (59, "1"),
                                                                                     (461, "ESVUFR")]))
    back = FixMsg.from_row(schema, msg.into_row(schema).as_py(), registry)
    facts = ("ticker", "side", "currency", "tif", "cficode")
    def stated(m):
        return [v if isinstance(v, (str, type(None))) else v.as_py() for v in (getattr(m, f) for f in facts)]
    assert stated(msg) == ["IBM", "BUY", "EUR", "1", "ESVUFR"]
    assert stated(back) == stated(msg)
    assert back.event() == msg.event()


def test_from_row_refuses_a_broken_residual(registry):
    schema = native.fix_schema(registry)
    codec = VovEzova(registry, threads=1)
    row = messages(codec, 1)[0].into_row(schema).as_py()
    row[names(schema).index("fixentries")] = None
    assert FixMsg.from_row(schema, row, registry).by_tag(11).as_py() == "ORD-0"


@pytest.mark.parametrize("schema, row", [(5, []), ("not a field", []), (None, [])])
def test_from_row_refuses_a_registry_of_another_type_first(schema, row):
    with pytest.raises(TypeError) as info:
        FixMsg.from_row(schema, row, 5)
    assert info.value.args == ("'int' object is not an instance of 'FixRegistry'",)
    assert info.value.__notes__ == ["while processing 'registry'"]


@pytest.mark.parametrize("column, tag, text", [("ClOrdID", 11, "ORD-0"), ("MsgType", 35, "D"), ("Symbol", 55, "IBM")])
def test_a_residual_entry_fills_its_column_left_null(registry, column, tag, text):
    # A row whose writer kept a field among the residual entries rather than
    # in its column: the statement is the message's all the same.
    schema = native.fix_schema(registry)
    msg = messages(VovEzova(registry, threads=1), 1)[0]
    row = msg.into_row(schema).as_py()
    at = names(schema)
    row[at.index(column)] = None
    row[at.index("fixentries")] = [[tag, column, text, []]] + list(row[at.index("fixentries")] or [])
    row[at.index("nofixentries")] = len(row[at.index("fixentries")])
    back = FixMsg.from_row(schema, row, registry)
    assert sorted(pairs(back.into_bytes())) == sorted(pairs(msg.into_bytes()))


STATED_ID = uuid.UUID("12345678-1234-7234-8234-123456789abc")


@pytest.mark.parametrize("left_out", [None, "crosshashcode", "creaunix"])
def test_a_settled_row_gives_its_identities_back_as_stated(registry, left_out):
    # A row stating all six settled clocks and identities gives them back as
    # they stand, even identities its other columns would not give again; a
    # row lacking one of them has its event derived afresh.
    full = native.fix_schema(registry)
    msg = messages(VovEzova(registry, threads=1), 1)[0]
    stated = as_dict(full, msg.into_row(full)) | {"curruuid": STATED_ID, "crossuuid": STATED_ID}
    document = json.loads(full.into_json())
    document["dtype"]["fields"] = [f for f in document["dtype"]["fields"] if f["name"] != left_out]
    schema = native.Field.from_json(json.dumps(document))
    back = FixMsg.from_row(schema, [stated[n] for n in names(schema)], registry)
    if left_out is None:
        assert back.curruuid.as_py() == back.crossuuid.as_py() == str(STATED_ID)
    else:
        assert back.curruuid == msg.curruuid and back.crossuuid == msg.crossuuid


def clock_root(name, tag, dtype, **meta):
    column = native.Field(name, dtype)
    column.metadata["FIX:tag"] = str(tag)
    for key, value in meta.items():
        column.metadata["FIX:" + key] = value
    return native.Field.from_json(
        '{"name": "r", "nullable": false, "dtype": {"type": "struct", "fields": [' + column.into_json() + "]}}")


@pytest.mark.parametrize("name,tag,dtype,meta,got", [
    # A clock column of another unit would drop digits (or the whole value) on the way in.
    ("SendingTime", 52, "timestamp(3, timezone = UTC)", {}, 'datetime64(ms,"UTC")'),
    ("TransactTime", 60, "timestamp(9)", {}, "datetime64(ns)"),
    ("SendingTime", 52, "utf8", {}, "utf8"),
    # A clock counts no group.
    ("SendingTime", 52, "timestamp(9, timezone = UTC)", {"counter": "52"}, 'datetime64(ns,"UTC")'),
])
def test_clock_columns_hold_nanoseconds_in_utc(registry, name, tag, dtype, meta, got):
    root = clock_root(name, tag, dtype, **meta)
    msg = messages(VovEzova(registry, threads=1), 1)[0]
    reason = f'at $.{name}: expected datetime64(ns,"UTC"), got {got}'
    with pytest.raises(ValueError, match=re.escape(reason)):
        msg.into_row(root)
    with pytest.raises(ValueError, match=re.escape(reason)):
        FixMsg.from_row(root, [None], registry)
    # The same column in nanoseconds, UTC, takes the message's clock.
    fine = clock_root(name, tag, "timestamp(9, timezone = UTC)")
    assert (msg.into_row(fine).as_py()[0] is not None) == (tag == 52)


def untagged_root(*columns):
    return native.Field.from_json('{"name": "r", "nullable": false, "dtype": {"type": "struct", "fields": ['
                                  + ", ".join(c.into_json() for c in columns) + "]}}")


@pytest.mark.parametrize("column, tag, stated", [
    (native.Field("ClOrdID", "utf8"), 11, "ORD-0"),
    (native.Field("symbol", "utf8"), 55, "IBM"),
    (native.Field("55", "utf8"), 55, "IBM"),
    (native.Field("+0054", "utf8"), 54, "1"),
    (native.Field("OrderQty", "decimal(18,4)"), 38, 100),
], ids=["a registry name", "a name in another case", "a tag number", "a signed tag number", "a typed definition"])
def test_a_column_without_a_tag_is_filled_by_the_tag_its_name_stands_for(registry, column, tag, stated):
    msg = messages(VovEzova(registry, threads=1), 1)[0]
    root = untagged_root(column)
    [cell] = msg.into_row(root).as_py()
    assert cell == stated
    assert FixMsg.from_row(root, [cell], registry).by_tag(tag).as_py() == stated


@pytest.mark.parametrize("tag, stated", [(11, "ORD-0"), (5001, "custom")], ids=["a held fact", "content"])
def test_two_columns_of_one_tag_are_both_filled_and_neither_stands_for_the_entry(registry, tag, stated):
    msg = messages(VovEzova(registry, threads=1), 1, extra=[(5001, "custom")])[0]
    residual = [f for f in json.loads(native.fix_schema(registry).into_json())["dtype"]["fields"]
                if f["name"] in ("fixentries", "nofixentries")]
    twins = [json.loads(fixed(name, tag).into_json()) for name in ("first", "second")]
    root = native.Field.from_json(json.dumps({"name": "r", "nullable": False,
                                              "dtype": {"type": "struct", "fields": twins + residual}}))
    row = dict(zip(names(root), msg.into_row(root).as_py()))
    assert (row["first"], row["second"]) == (stated, stated)
    assert [e[2] for e in row["fixentries"] if e[0] == tag] == [stated.encode()]
    back = FixMsg.from_row(root, list(row.values()), registry)
    assert sorted(pairs(back.into_bytes())) == sorted(pairs(msg.into_bytes()))


def test_a_name_the_registry_does_not_define_stands_for_no_tag(registry):
    msg = messages(VovEzova(registry, threads=1), 1)[0]
    assert msg.into_row(untagged_root(native.Field("NotAField", "utf8"))).as_py() == [None]


def test_arrow_reader_matches_simplefix_and_threads_agree(registry):
    schema = native.fix_schema(registry)
    raws = [order(f"ORD-{i}", 100 + i) for i in range(50)]
    tables = []
    for threads in (1, 8):
        codec = VovEzova(registry, threads=threads, batch_row_size=7)
        msgs = [codec.parse_fix_line(r) for r in raws]
        reader = codec.arrow_reader(schema, msgs)
        assert isinstance(reader, pa.RecordBatchReader)
        batches = list(reader)
        assert [b.num_rows for b in batches] == [7] * 7 + [1]
        tables.append(pa.Table.from_batches(batches))
    assert tables[0].equals(tables[1])
    table = tables[0]
    assert table.schema.names == names(schema)
    for i, raw in enumerate(raws):
        stated = dict(pairs(raw))
        assert table.column("ClOrdID")[i].as_py() == stated[11].decode()
        assert table.column("Symbol")[i].as_py() == stated[55].decode()
        assert table.column("MsgSeqNum")[i].as_py() == int(stated[34])


def test_arrow_reader_pulled_on_another_thread_and_bad_items(registry):
    codec = VovEzova(registry, threads=4)
    schema = native.fix_schema(registry)

    def gen():
        yield from messages(codec, 10)

    out = {}

    def pull():
        out["rows"] = codec.arrow_reader(schema, gen()).read_all().num_rows

    t = threading.Thread(target=pull)
    t.start()
    t.join(timeout=30)
    assert not t.is_alive()
    assert out["rows"] == 10
    reader = codec.arrow_reader(schema, [*messages(codec, 2), "not a message"])
    with pytest.raises(Exception, match="FixMsg"):
        reader.read_all()
    with pytest.raises(ValueError):
        codec.arrow_reader(native.Field("x", "int32"), [])


# The schema of the rows is refused at the call with the tabular check's own
# words, before the source is looked at.
@pytest.mark.parametrize("schema, text", [
    (native.Field("x", "int32", False), 'tabular field "x" must have a Struct datatype'),
    (native.Field("x", "struct<a: int8>"), "tabular root Struct Field must be non-nullable"),
])
def test_an_arrow_reader_schema_is_refused_by_the_tabular_check(registry, schema, text):
    with pytest.raises(ValueError, match=f"^incompatible Arrow record schema: {re.escape(text)}$"):
        VovEzova(registry).arrow_reader(schema, iter(()))


def failing_source(failure):
    if isinstance(failure, BaseException):
        raise failure
    yield failure


@pytest.mark.parametrize("failure, text", [
    (RuntimeError("boom from source"), "boom from source"),
    (42, "'int' object is not an instance of 'FixMsg'"),
])
@pytest.mark.parametrize("read", [
    lambda codec, source: codec.arrow_reader(native.fix_schema(codec.registry), source),
    lambda codec, source: codec.book_arrow_reader(source),
], ids=["arrow_reader", "book_arrow_reader"])
def test_a_failing_source_reaches_pyarrow_with_the_exception_s_own_text(registry, failure, text, read):
    codec = VovEzova(registry)
    with pytest.raises(pa.ArrowInvalid) as raised:
        read(codec, failing_source(failure)).read_all()
    assert str(raised.value) == text


def table_of(codec, schema, msgs):
    return codec.arrow_reader(schema, msgs).read_all()


def test_write_arrow_reader_lines_parse_in_simplefix(registry):
    import io

    codec = VovEzova(registry, threads=2)
    schema = native.fix_schema(registry)
    raws = [order(f"ORD-{i}", 10 + i, extra=[(5001, f"x{i}")]) for i in range(5)]
    table = table_of(codec, schema, [codec.parse_fix_line(r) for r in raws])
    sink = io.BytesIO()
    assert codec.write_arrow_reader(table, sink) == 5
    lines = sink.getvalue().split(b"\n")
    assert lines[-1] == b""
    for raw, line in zip(raws, lines[:-1]):
        # Each line is a frame: simplefix framing the same pairs writes the same bytes.
        again = simplefix.FixMessage()
        for tag, value in pairs(line):
            again.append_pair(tag, value, header=tag == 8)
        assert line == again.encode()
        assert sorted(pairs(line)) == sorted(pairs(codec.parse_fix_line(raw).into_bytes()))
        assert dict(pairs(line))[5001] == dict(pairs(raw))[5001]
    with pytest.raises(ValueError, match="residual entries"):
        codec.write_arrow_reader(table.drop_columns(["fixentries"]), io.BytesIO())


class _ShortSink:
    """Takes at most `step` bytes a call (none with step 0); text only when `text`."""

    def __init__(self, step, text=False):
        self.step, self.text, self.parts = step, text, []

    def write(self, data):
        if self.text and not isinstance(data, str):
            raise TypeError("a text sink")
        self.parts.append(data[: self.step])
        return len(self.parts[-1])


def test_write_arrow_reader_writes_each_line_whole(registry):
    codec = VovEzova(registry, threads=1)
    schema = native.fix_schema(registry)
    raws = [order(f"ORD-{i}", 10 + i) for i in range(3)]
    table = table_of(codec, schema, [codec.parse_fix_line(r) for r in raws])
    whole = io.BytesIO()
    assert codec.write_arrow_reader(table, whole) == 3
    short = _ShortSink(7)
    assert codec.write_arrow_reader(table, short) == 3
    assert b"".join(short.parts) == whole.getvalue()
    text = _ShortSink(5, text=True)
    assert codec.write_arrow_reader(table, text) == 3
    assert "".join(text.parts).encode() == whole.getvalue()
    # A sink taking nothing ends the writing: its lines cannot be written whole.
    with pytest.raises(ValueError) as refused:
        codec.write_arrow_reader(table, _ShortSink(0))
    assert str(refused.value) == "codec I/O error: failed to write whole buffer"


@pytest.mark.parametrize("options,sizes", [
    ({"batch_row_size": 4}, [4, 4, 1]),
    ({"batch_row_size": 0}, [9]),
    ({"batch_row_size": 0, "batch_byte_size": 0}, [1] * 9),
    ({"batch_row_size": 5, "batch_byte_size": 1}, [1] * 9),
])
def test_format_arrow_reader_cuts_on_the_row_and_byte_targets(registry, options, sizes):
    """A row size of 0 sets no row target, as for the lifecycle reader."""
    schema = native.fix_schema(registry)
    table = table_of(VovEzova(registry), schema, messages(VovEzova(registry), 9))
    narrow = native.Field.from_arrow(pa.field("fix", pa.struct([table.schema.field(n) for n in ["ClOrdID", "Side"]]),
                                              False))
    for threads in (1, 3):
        batches = list(VovEzova(registry, threads=threads, **options).format_arrow_reader(table, narrow))
        assert [b.num_rows for b in batches] == sizes


def test_format_arrow_reader_to_a_narrower_field_equals_projection(registry):
    codec = VovEzova(registry, threads=3, batch_row_size=4)
    schema = native.fix_schema(registry)
    table = table_of(codec, schema, messages(codec, 9))
    names = ["ClOrdID", "Symbol", "Side", "MsgSeqNum"]
    narrow = native.Field.from_arrow(pa.field("fix", pa.struct([table.schema.field(n) for n in names]), False))
    out = codec.format_arrow_reader(table, narrow).read_all()
    assert out.equals(table.select(names))


def _through_polars(table):
    import polars as pl

    return pl.from_arrow(table).to_arrow()


def _through_duckdb(table):
    import duckdb

    return duckdb.from_arrow(table).to_arrow_table()


@pytest.mark.parametrize("members_defined", [True, False], ids=["members defined", "members only in the group"])
@pytest.mark.parametrize("through", [_through_polars, _through_duckdb], ids=["polars", "duckdb"])
def test_rows_that_lost_their_field_metadata_are_matched_by_name(through, members_defined):
    import json

    from fix_groups import group, member

    alt = group("SecAltIDGrp", 454, [member("SecurityAltID", 455), member("SecurityAltIDSource", 456)])
    fields = [fixed("BeginString", 8), fixed("MsgType", 35), fixed("Symbol", 55), fixed("NoSecurityAltID", 454, "int32")]
    if members_defined:
        fields += [fixed("SecurityAltID", 455), fixed("SecurityAltIDSource", 456)]
    reg = FixRegistry.from_fields(fields)
    reg.insert(native.Field.from_json(json.dumps(alt)))
    codec = VovEzova(reg, threads=1)
    raw = b"8=FIX.4.4\x0135=d\x0155=IBM\x01454=2\x01455=US4592001014\x01456=4\x01455=IBM.N\x01456=5\x01"
    msg = codec.parse_fix_line(raw)
    rows = codec.arrow_reader(native.fix_schema(reg), [msg]).read_all()
    bare = through(rows)
    assert not any(b"FIX:tag" in (f.metadata or {}) or b"FIX:counter" in (f.metadata or {}) for f in bare.schema)
    [back] = list(codec.messages(bare))
    assert back.anomalies == []
    # The group comes back under its counter, never under the tag the
    # dictionary files the group's definition by.
    assert pairs(back.into_bytes()) == pairs(msg.into_bytes()) == [
        (8, b"FIX.4.4"), (35, b"d"), (55, b"IBM"), (454, b"2"), (455, b"US4592001014"), (456, b"4"),
        (455, b"IBM.N"), (456, b"5")]


def _through_into_row(codec, schema, msgs):
    return [FixMsg.from_row(schema, m.into_row(schema), codec.registry) for m in msgs]


def _through_table(through):
    return lambda codec, schema, msgs: list(codec.messages(through(table_of(codec, schema, msgs))))


@pytest.mark.parametrize("road", [
    _through_into_row,
    _through_table(lambda table: table),
    _through_table(_through_polars),
    _through_table(_through_duckdb),
], ids=["into_row and from_row", "arrow table", "polars", "duckdb"])
def test_the_bridge_metadata_travels_the_rows_road(registry, road):
    # A bridge's keys (folded as the parse reads them) fill the row's metadata
    # column and come back as the message's metadata, also from a table a
    # peer handed back without its field metadata.
    codec = VovEzova(registry, threads=1)
    schema = native.fix_schema(registry)
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|49=BUYER|56=SELLER|34=3|52=20240131-12:00:00.000|11=ORD-0|"
                               b"TECH.ClientId=c1|bridge.note=hi|")
    assert msg.metadata == {"bridge.note": "hi", "tech.clientid": "c1"}
    assert as_dict(schema, msg.into_row(schema))["metadata"] == {"bridge.note": "hi", "tech.clientid": "c1"}
    [back] = road(codec, schema, [msg])
    assert back.metadata == msg.metadata
    assert back.anomalies == []
    assert back.event().currhashcode == msg.event().currhashcode


def test_a_stream_writes_every_row_a_stray_key_among_them(registry):
    codec = VovEzova(registry, threads=1)
    stray = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|foo=bar|55=IBM|")
    good = messages(codec, 2)
    table = table_of(codec, native.fix_schema(registry), [good[0], stray, good[1]])
    sink = io.BytesIO()
    assert codec.write_arrow_reader(table, sink) == 3
    lines = sink.getvalue().split(b"\n")[:-1]
    assert [dict(pairs(line))[11] for line in lines] == [b"ORD-0", b"A", b"ORD-1"]
    # The stray row's line is its frame without the stray key.
    assert pairs(lines[1]) == [(8, b"FIX.4.4"), (35, b"D"), (11, b"A"), (55, b"IBM")]


# A value the registry's definition of its column does not read as given is
# kept as stated, never nulled in silence: an ISIN padded with blanks reads
# as the ISIN its holder trims it to, one that is no ISIN is named.
@pytest.mark.parametrize("stated, securityids, anomalies", [
    (" US0378331005 ", {"ISIN": "US0378331005"}, []),
    ("US0378331005", {"ISIN": "US0378331005"}, []),
    ("US037833100X", {}, [("65055", "expected an ISIN, got US037833100X")]),
])
@pytest.mark.parametrize("road", ["constructor", "rows reader"])
def test_a_value_its_definition_does_not_read_is_kept_as_stated(registry, road, stated, securityids, anomalies):
    if road == "constructor":
        root = native.Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
            {"name": "MsgType", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "35"}},
            {"name": "isincode", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "65055"}}]}}))
        msg = FixMsg(root, {"MsgType": "D", "isincode": stated}, registry)
    else:
        [msg] = list(VovEzova(registry, threads=1).messages(pa.table({"MsgType": ["D"], "isincode": [stated]})))
    assert (msg.securityids, msg.anomalies) == (securityids, anomalies)
