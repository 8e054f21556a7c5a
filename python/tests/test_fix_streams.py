"""Message streams of VovEzova: rows back to messages, lifecycles, capture rows parsed into FIX rows."""

import io
import json
from decimal import Decimal

import pyarrow as pa
import pytest
import simplefix

import kestrum._native as native
from kestrum._native import FixRegistry, VovEzova

T0 = 1706702400 * 10**9  # 2024-01-31 12:00:00 UTC
SECOND = 10**9


def fixed(name, tag, dtype="utf8"):
    f = native.Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


@pytest.fixture(scope="module")
def registry():
    text = [("BeginString", 8), ("MsgType", 35), ("SenderCompID", 49), ("TargetCompID", 56), ("ClOrdID", 11),
            ("OrigClOrdID", 41), ("OrderID", 37), ("Symbol", 55), ("Side", 54), ("OrdType", 40), ("OrdStatus", 39),
            ("ExecType", 150), ("TimeInForce", 59), ("ExecID", 17), ("Text", 58), ("CheckSum", 10)]
    fields = [fixed(n, t) for n, t in text]
    fields += [fixed("MsgSeqNum", 34, "uint64"), fixed("OrderQty", 38, "decimal(18,4)"),
               fixed("Price", 44, "decimal(18,4)"), fixed("BodyLength", 9, "uint32"),
               fixed("ExpireTime", 126, "timestamp(ns, UTC)")]
    return FixRegistry.from_fields(fields)


def clock(seconds):
    return f"20240131-12:{seconds // 60:02d}:{seconds % 60:02d}.000"


def report(at, seq, fields):
    """An execution report built with simplefix, sent at T0 + `at` seconds."""
    m = simplefix.FixMessage()
    m.append_pair(8, "FIX.4.4")
    m.append_pair(35, "8")
    m.append_pair(49, "SELLER")
    m.append_pair(56, "BUYER")
    m.append_pair(34, seq)
    m.append_pair(52, clock(at))
    m.append_pair(55, "IBM")
    m.append_pair(54, "1")
    for tag, value in fields:
        m.append_pair(tag, value)
    return m.encode()


def pairs(raw):
    parser = simplefix.FixParser()
    parser.append_buffer(raw)
    msg = parser.get_message()
    assert msg is not None
    return [(int(t), v.decode()) for t, v in msg.pairs if int(t) not in (9, 10)]


# ---- fix_schema_carrying and the fixed root through pyarrow ----------------------------------------

def test_fix_schema_carrying_places_the_capture_columns_first(registry):
    read = native.fix_schema(registry)
    carrier = native.Field.from_arrow(pa.field("capture", pa.struct([
        pa.field("host", pa.utf8(), nullable=False), pa.field("MsgCtxId", pa.utf8()),
        pa.field("line", pa.int64(), nullable=False)]), nullable=False))
    carried = native.fix_schema_carrying(carrier, read)
    arrow = carried.into_arrow()
    assert arrow.name == "fix"
    fix_names = [f.name for f in read.into_arrow().type]
    assert "msgctxid" in fix_names
    # MsgCtxId folds to the FIX column msgctxid: dropped, not renamed.
    assert [f.name for f in arrow.type][:2] == ["host", "line"]
    assert all(arrow.type.field(i).nullable for i in range(2))
    assert [f.name for f in arrow.type][2:] == fix_names
    with pytest.raises(TypeError):
        native.fix_schema_carrying(5, read)
    # A carrier that is not a struct brings no column.
    alone = native.fix_schema_carrying(native.Field("x", "int64"), read).into_arrow()
    assert [f.name for f in alone.type] == fix_names and not alone.nullable
    # Carried columns differing in case are distinct columns.
    cased = native.Field.from_arrow(pa.field("c", pa.struct([pa.field("Host", pa.utf8()),
                                                              pa.field("host", pa.utf8())])))
    assert [f.name for f in native.fix_schema_carrying(cased, read).into_arrow().type][:2] == ["Host", "host"]


def test_fix_schema_reads_in_pyarrow(registry):
    arrow = native.fix_schema(registry).into_arrow()
    schema = pa.schema(list(arrow.type))
    by_name = {f.name: f for f in schema}
    assert by_name["curruuid"].nullable is False and by_name["BeginString"].nullable is False
    assert by_name["ClOrdID"].type == pa.utf8() and by_name["ClOrdID"].nullable
    assert by_name["ClOrdID"].metadata[b"FIX:tag"] == b"11"
    assert schema.names[-1] == "fixentries"


# ---- messages and format_messages --------------------------------------------------------------------

def table_of(codec, registry, raws):
    return codec.arrow_reader(native.fix_schema(registry), [codec.parse_fix_line(r) for r in raws]).read_all()


def test_messages_read_rows_back_and_check_later_batches(registry):
    codec = VovEzova(registry, threads=1)
    raws = [report(i, i + 1, [(37, "O1"), (11, f"C{i}"), (39, "0")]) for i in range(4)]
    table = table_of(codec, registry, raws)
    back = list(codec.messages(table))
    assert [sorted(pairs(m.into_bytes())) for m in back] == \
        [sorted(pairs(codec.parse_fix_line(r).into_bytes())) for r in raws]
    # Decoded on workers, the answers keep row order.
    many = table_of(codec, registry, [report(i % 50, i + 1, [(37, f"O{i}"), (39, "0")]) for i in range(300)])
    ids = [m.by_tag(37).as_py() for m in VovEzova(registry, threads=4).messages(many)]
    assert ids == [f"O{i}" for i in range(300)]
    # Iterables of batches are read at the call; the first batch gives the schema.
    assert len(list(codec.messages(table.to_batches(max_chunksize=3)))) == 4
    with pytest.raises(ValueError, match="expected at least one batch to take a schema from"):
        codec.messages([])
    for member in (codec.messages, lambda source: codec.write_arrow_reader(source, io.BytesIO())):
        with pytest.raises(TypeError, match="^expected a pyarrow.RecordBatchReader, Table, RecordBatch, Arrow C "
                                            "stream exporter, or iterable of RecordBatch$"):
            member(5)
    # A later batch of another schema is refused where it is met.
    first = table.slice(0, 2).to_batches()[0]
    other = pa.RecordBatch.from_pydict({"x": [1]})
    reader = pa.RecordBatchReader.from_batches(first.schema, iter([first, other]))
    stream = codec.messages(reader)
    assert len([next(stream), next(stream)]) == 2
    with pytest.raises(Exception, match="declared Arrow schema|schema"):
        next(stream)


def test_messages_over_a_schema_no_root_holds_fails_at_the_first_pull(registry):
    codec = VovEzova(registry)
    stream = codec.messages(pa.table({"x": pa.array([1], pa.int64())}).rename_columns(["fixentries"]))
    with pytest.raises(ValueError):
        next(stream)


def test_format_messages_equals_into_row(registry):
    codec = VovEzova(registry)
    schema = native.fix_schema(registry)
    msgs = [codec.parse_fix_line(report(i, i, [(37, "O1"), (39, "0")])) for i in range(3)]
    rows = codec.format_messages(msgs, schema)
    assert [r.as_py() for r in rows] == [m.into_row(schema).as_py() for m in msgs]
    assert codec.format_messages([], schema) == []
    with pytest.raises(TypeError):
        codec.format_messages([msgs[0], "not a message"], schema)

    def failing():
        yield msgs[0]
        raise KeyError("gone")

    with pytest.raises(KeyError):
        codec.format_messages(failing(), schema)


# ---- lifecycles -----------------------------------------------------------------------------------

def chain_raws():
    """A new order, a partial fill, a cancel/replace, a full fill; a second order cancelled."""
    return [
        report(0, 1, [(37, "O1"), (11, "C1"), (39, "0"), (150, "0"), (17, "E1")]),
        report(10, 2, [(37, "O1"), (11, "C1"), (39, "1"), (150, "F"), (17, "E2")]),
        report(20, 3, [(37, "O2"), (11, "D1"), (39, "0"), (150, "0"), (17, "E3")]),
        report(30, 4, [(37, "O1"), (11, "C2"), (41, "C1"), (39, "5"), (150, "5"), (17, "E4")]),
        report(40, 5, [(37, "O1"), (11, "C2"), (39, "2"), (150, "F"), (17, "E5")]),
        report(50, 6, [(37, "O2"), (11, "D1"), (39, "4"), (150, "4"), (17, "E6")]),
    ]


def test_lifecycle_chains_fills_replaces_and_cancels(registry):
    codec = VovEzova(registry)
    msgs = [codec.parse_fix_line(r) for r in chain_raws()]
    walked = list(codec.lifecycle(reversed(msgs)))  # sorted by the sending clock
    assert [m.currunix - T0 for m in walked] == [0, 10 * SECOND, 20 * SECOND, 30 * SECOND, 40 * SECOND,
                                                  50 * SECOND]
    first, partial, other, replaced, filled, cancelled = walked
    assert [m.seqnum for m in walked] == [0, 1, 0, 2, 3, 1]
    assert partial.event().curruuid != first.event().curruuid
    for before, after in [(first, partial), (partial, replaced), (replaced, filled), (other, cancelled)]:
        assert after.get("prevuuid").as_py() == before.curruuid.as_py()
        assert after.crossuuid.as_py() == before.crossuuid.as_py()
        assert after.get("prevunix").as_py() is not None
    assert first.get("prevuuid") is None
    assert all(m.creaunix == T0 for m in (first, partial, replaced, filled))
    assert cancelled.creaunix == T0 + 20 * SECOND
    assert filled.event().state.as_py().startswith("80")
    assert cancelled.event().state.as_py()[:2] >= "80"
    assert first.event().state.as_py()[:2] < "80" and partial.event().state.as_py()[:2] < "80"


def test_lifecycle_carries_the_previous_price_and_quantity(registry):
    codec = VovEzova(registry)
    raws = [report(0, 1, [(37, "O1"), (11, "C1"), (39, "0"), (150, "0"), (17, "E1"), (44, "101.5"), (38, "100")]),
            report(10, 2, [(37, "O1"), (11, "C2"), (41, "C1"), (39, "5"), (150, "5"), (17, "E2"), (44, "102")]),
            report(20, 3, [(37, "O1"), (11, "C2"), (39, "4"), (150, "4"), (17, "E3")])]
    first, replaced, cancelled = codec.lifecycle([codec.parse_fix_line(r) for r in raws])
    assert first.event().prevpx is None and first.event().prevqty is None
    # Each event takes what the one it follows stated.
    assert replaced.event().prevpx.as_py() == Decimal("101.5")
    assert replaced.event().prevqty.as_py() == Decimal(100)
    assert cancelled.event().prevpx.as_py() == Decimal(102)
    assert cancelled.event().prevqty is None  # the replace stated no quantity


# An account taken over from the order is written into the follower's own
# Account field, so its content and its identifier maps say the same; an
# account the follower states itself stays.
@pytest.mark.parametrize("stated, account", [([], "ACC-1"), ([(1, "ACC-2")], "ACC-2")])
def test_lifecycle_writes_a_carried_account_into_the_follower(stated, account):
    account_field = fixed("Account", 1)
    account_field.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT"}]'
    reg = FixRegistry.from_fields([fixed(n, t) for n, t in [("MsgType", 35), ("SenderCompID", 49),
                                                            ("TargetCompID", 56), ("ClOrdID", 11), ("OrderID", 37),
                                                            ("Symbol", 55), ("Side", 54), ("OrdStatus", 39),
                                                            ("ExecType", 150), ("ExecID", 17)]]
                                  + [fixed("MsgSeqNum", 34, "uint64"), account_field])
    codec = VovEzova(reg)
    raws = [report(0, 1, [(37, "O1"), (11, "C1"), (39, "0"), (150, "0"), (17, "E1"), (1, "ACC-1")]),
            report(10, 2, [(37, "O1"), (11, "C1"), (39, "1"), (150, "F"), (17, "E2")] + stated)]
    _, fill = codec.lifecycle([codec.parse_fix_line(r) for r in raws])
    assert fill.accountids == {"ACCOUNT": account}
    assert fill.get_by_tag(1).as_py() == account


def test_lifecycle_keeps_the_previous_close_a_message_states(registry):
    codec = VovEzova(registry)
    raws = [report(0, 1, [(37, "O1"), (11, "C1"), (39, "0"), (150, "0"), (17, "E1"), (44, "101.5")]),
            report(10, 2, [(37, "O1"), (11, "C2"), (41, "C1"), (39, "5"), (150, "5"), (17, "E2"), (44, "102"),
                           (140, "99.75")])]
    first, replaced = codec.lifecycle([codec.parse_fix_line(r) for r in raws])
    assert replaced.event().prevpx.as_py() == Decimal("99.75")


def test_lifecycle_expires_good_till_date_orders_and_snapshots_on_the_grid(registry):
    codec = VovEzova(registry, snapshot_ns=20 * SECOND)
    raws = [
        report(5, 1, [(37, "G1"), (11, "C1"), (39, "0"), (59, "6"), (126, clock(45))]),
        report(30, 2, [(37, "G1"), (39, "1"), (150, "F")]),
        report(70, 3, [(37, "H1"), (11, "C2"), (39, "0")]),
    ]
    walked = list(codec.lifecycle([codec.parse_fix_line(r) for r in raws]))
    shape = []
    for m in walked:
        snap = m.get("snapunix")
        snap = snap.as_py() if snap is not None else None
        kind = "snap" if snap is not None else ("expired" if m.event().state.as_py() == "95EXPIRED" else "msg")
        at = m.currunix - T0 if kind != "snap" else None
        shape.append((kind, at // SECOND if at is not None else None))
    # Grid instants at 20 and 40 (epoch aligned), the expiry at 45 chained after the fill, then the new order
    # (no grid instant after it falls within the walk).
    assert shape == [("msg", 5), ("snap", None), ("msg", 30), ("snap", None), ("expired", 45), ("msg", 70)]
    expired = [m for m in walked if m.event().state.as_py() == "95EXPIRED"][0]
    assert expired.currunix == T0 + 45 * SECOND
    assert expired.seqnum == 2
    snaps = [m.get("snapunix").as_py() for m in walked if m.get("snapunix") is not None]
    assert snaps
    for s in snaps:
        assert s.timestamp() % 20 == 0


def test_lifecycle_stream_edges(registry):
    codec = VovEzova(registry)
    assert list(codec.lifecycle([])) == []
    one, two = (codec.parse_fix_line(r) for r in chain_raws()[:2])
    stream = codec.lifecycle([one, 7, two])
    assert next(stream).currunix == one.currunix
    with pytest.raises(TypeError):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)

    def failing():
        yield from (codec.parse_fix_line(r) for r in chain_raws()[:3])
        raise KeyError("source gone")

    stream = codec.lifecycle(failing())
    assert len([next(stream) for _ in range(3)]) == 3
    with pytest.raises(KeyError):
        next(stream)
    dropping = VovEzova(registry, exclude_msgtypes=["8"])
    assert list(dropping.lifecycle([one, two])) == []
    assert len(list(VovEzova(registry, include_msgtypes=[]).lifecycle([one, two]))) == 2


def undated(fields):
    """An order whose line states no SendingTime(52): its clock is the reading instant."""
    m = simplefix.FixMessage()
    for tag, value in [(8, "FIX.4.4"), (35, "D"), (34, 3), (11, "A"), *fields]:
        m.append_pair(tag, value)
    return m.encode()


# A message whose sending clock was supplied takes a TransactTime(60) that has
# a time of day as its clock, creation included (OrigSendingTime(122) when
# earlier); a stated SendingTime or a bare midnight leaves it alone.
@pytest.mark.parametrize("fields, sent, created", [
    ([(60, "20240131-12:00:05.000")], T0 + 5 * SECOND, T0 + 5 * SECOND),
    ([(60, "20240131-12:00:05.000"), (122, "20240131-11:00:00.000")], T0 + 5 * SECOND, T0 - 3600 * SECOND),
    ([(60, "20240131-00:00:00.000")], None, None),
    ([(52, "20240131-12:00:09.000"), (60, "20240131-12:00:05.000")], T0 + 9 * SECOND, T0 + 9 * SECOND),
])
def test_lifecycle_dates_a_message_by_its_transact_time(fields, sent, created):
    codec = VovEzova(FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11), fixed("MsgSeqNum", 34, "uint64"),
                                              fixed("OrigSendingTime", 122, "timestamp(ns, UTC)")]))
    parsed = codec.parse_fix_line(undated(fields))
    [walked] = codec.lifecycle([parsed])
    assert walked.header().stated_sendingtime == parsed.header().stated_sendingtime
    assert (walked.sendingtime, walked.creaunix) == (sent or parsed.sendingtime, created or parsed.creaunix)
    assert walked.currunix == (sent or parsed.currunix)


def test_lifecycle_arrow_reader_writes_back_under_the_source_schema(registry):
    codec = VovEzova(registry, batch_row_size=4)
    table = table_of(codec, registry, chain_raws())
    reader = codec.lifecycle_arrow_reader(table)
    assert reader.schema == table.schema
    out = reader.read_all()
    assert out.num_rows == 6
    assert out.column("seqnum").to_pylist() == [0, 1, 0, 2, 3, 1]
    walked = list(codec.lifecycle(codec.messages(table)))
    assert [str(u) for u in out.column("curruuid").to_pylist()] == [str(m.curruuid.as_py()) for m in walked]


@pytest.mark.parametrize("options,sizes", [
    ({"batch_row_size": 4}, [4, 4, 4]),
    ({"batch_row_size": 5, "batch_byte_size": 1}, [1] * 12),
    ({"batch_byte_size": 0}, [1] * 12),
    ({"batch_row_size": 0}, [12]),
    ({"batch_row_size": 0, "batch_byte_size": 0}, [1] * 12),
])
def test_lifecycle_arrow_reader_cuts_on_the_row_and_byte_targets(registry, options, sizes):
    """A row size of 0 sets no row target: the byte target alone closes batches."""
    tables = []
    for threads in (1, 4):
        codec = VovEzova(registry, threads=threads, **options)
        table = table_of(codec, registry, chain_raws() + [report(60 + i, 7 + i, [(37, f"O{i + 3}"), (11, f"E{i}"),
                                                                                  (39, "0"), (150, "0")])
                                                          for i in range(6)])
        batches = list(codec.lifecycle_arrow_reader(table))
        assert [b.num_rows for b in batches] == sizes
        tables.append(pa.Table.from_batches(batches, schema=table.schema))
    assert tables[0].equals(tables[1])


# ---- capture rows parsed into FIX rows ---------------------------------------------------------------

def capture_table(n):
    lines = [report(i % 50, i + 1, [(37, f"O{i}"), (11, f"C{i}"), (39, "0"), (5001, f"x{i}")]) for i in range(n)]
    return pa.table({"host": [f"h{i % 3}" for i in range(n)], "line": list(range(n)),
                     "body": [line.decode() for line in lines]}), lines


def test_parse_text_arrow_reader_matches_simplefix_tag_by_tag(registry):
    table, lines = capture_table(40)
    tables = []
    for threads in (1, 8):
        codec = VovEzova(registry, threads=threads, batch_row_size=6)
        reader = codec.parse_text_arrow_reader(table)
        batches = list(reader)
        assert [b.num_rows for b in batches] == [6] * 6 + [4]
        tables.append(pa.Table.from_batches(batches, schema=reader.schema))
    assert tables[0].equals(tables[1])
    out = tables[0]
    expected = native.fix_schema_carrying(
        native.Field.from_arrow(pa.field("capture", pa.struct([table.schema.field("host"),
                                                               table.schema.field("line")]), False)),
        native.fix_schema(registry, "fix")).into_arrow()
    assert out.schema.names == [f.name for f in expected.type]
    assert out.column("host").to_pylist() == table.column("host").to_pylist()
    assert out.column("line").to_pylist() == table.column("line").to_pylist()
    columns = {f.metadata[b"FIX:tag"].decode(): f.name for f in out.schema
               if f.metadata and b"FIX:tag" in f.metadata}
    for i, raw in enumerate(lines):
        for tag, value in pairs(raw):
            if tag == 52 or str(tag) not in columns:
                continue
            cell = out.column(columns[str(tag)])[i].as_py()
            if tag == 34:
                assert cell == int(value)
            else:
                assert str(cell) == value, (tag, cell, value)
        residual = {e["tag"]: e["value"] for e in out.column("fixentries")[i].as_py()}
        assert residual[5001] == f"x{i}".encode()


@pytest.mark.parametrize("data", [b"\xff\x01\xfe", b"a=1|b", b"caf\xc3\xa9"], ids=repr)
@pytest.mark.parametrize("dictionary", ["binary", "none"])
def test_data_fields_keep_their_bytes_through_arrow_rows(data, dictionary):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("Text", 58),
                                   fixed("RawDataLength", 95, "int32"), fixed("RawData", 96, "binary")])
    codec = VovEzova(reg, threads=1) if dictionary == "binary" else VovEzova(threads=1)
    line = b"8=FIX.4.4\x0135=B\x0195=%d\x0196=%s\x0158=x\x01" % (len(data), data)
    rows = codec.parse_text_arrow_reader(pa.table({"body": pa.array([line], pa.binary())})).read_all()
    [back] = list(codec.messages(rows))
    assert back.get(96).as_py() == data
    sink = io.BytesIO()
    assert codec.write_arrow_reader(rows, sink) == 1
    assert sink.getvalue() == back.into_bytes() + b"\n"
    assert b"95=%d\x0196=%s\x01" % (len(data), data) in sink.getvalue()


def nested_data_codec(depth):
    """A dictionary of `depth` groups nested one in the other, the innermost
    holding RawDataLength and RawData, and a line stating them once."""
    def member(name, tag, dtype="string"):
        return {"name": name, "dtype": {"type": dtype}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}

    inner = [member("RawDataLength", 95, "int32"), member("RawData", 96, "binary")]
    groups = []
    for k in range(depth, 0, -1):
        item = {"name": "item", "nullable": False,
                "dtype": {"type": "struct", "fields": [member(f"Level{k}ID", 5110 + k)] + inner}}
        inner = [{"name": f"Level{k}s", "nullable": True, "metadata": {"FIX:counter": str(5100 + k)},
                  "dtype": {"type": "serie", "field": item}}]
        groups.append(inner[0])
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("Text", 58),
                                   fixed("RawDataLength", 95, "int32"), fixed("RawData", 96, "binary")]
                                  + [fixed(f"Level{k}ID", 5110 + k) for k in range(1, depth + 1)]
                                  + [fixed(f"NoLevel{k}s", 5100 + k, "int32") for k in range(1, depth + 1)])
    for g in groups:
        reg.insert(native.Field.from_json(json.dumps(g)))
    line = b"8=FIX.4.4\x0135=B\x0158=x\x01"
    for k in range(1, depth + 1):
        line += b"%d=1\x01%d=L%d\x01" % (5100 + k, 5110 + k, k)
    return reg, line


def entry_of(entries, tag):
    for e in entries:
        if e[0] == tag:
            return e
        if found := entry_of(e[3] or [], tag):
            return found
    return None


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5])
def test_data_fields_keep_their_bytes_in_nested_groups_on_every_road(depth):
    # Below the row's struct levels the residual entries travel as JSON text:
    # the bytes of a data field must come back from it unaltered.
    data = b"\xff\x01\xfe"
    reg, line = nested_data_codec(depth)
    codec = VovEzova(reg, threads=1)
    line += b"95=3\x0196=" + data + b"\x01"
    path = ".".join(f"Level{k}s[0]" for k in range(1, depth + 1)) + ".RawData"
    [parsed] = list(codec.parse_line(line))
    rows = codec.parse_text_arrow_reader(pa.table({"body": pa.array([line], pa.binary())})).read_all()
    [back] = list(codec.messages(rows))
    sink = io.BytesIO()
    assert codec.write_arrow_reader(rows, sink) == 1
    for m in (parsed, back):
        assert m.get(path).as_py() == data
        assert entry_of(m.entries(), 96)[2] == data
        assert b"\x0195=3\x0196=" + data + b"\x01" in m.into_bytes()
    assert sink.getvalue() == back.into_bytes() + b"\n"
    schema = native.fix_schema(reg)
    again = native.FixMsg.from_row(schema, back.into_row(schema), reg)
    assert again.get(path).as_py() == data


def test_parse_text_arrow_reader_cuts_on_bytes_and_refuses_a_missing_payload(registry):
    table, _ = capture_table(12)
    codec = VovEzova(registry, batch_byte_size=1, batch_row_size=100)
    assert [b.num_rows for b in codec.parse_text_arrow_reader(table)] == [1] * 12
    with pytest.raises(ValueError, match="expected a text or binary column named body, got a source carrying only"):
        codec.parse_text_arrow_reader(table.drop_columns(["body"]))
    with pytest.raises(ValueError, match="got a column of"):
        codec.parse_text_arrow_reader(table.set_column(2, "body", pa.array(list(range(12)))))
    binary = table.set_column(2, "body", table.column("body").cast(pa.binary()))
    assert codec.parse_text_arrow_reader(binary).read_all().num_rows == 12


# A capture row states what it knows of its line beside the payload: the
# direction (else the prose, else the codec's pin), the clock and the version.
@pytest.mark.parametrize("pin, directions", [(None, ["R", "S", "R", "S"]), ("", ["R", None, "R", None])])
def test_parse_text_arrow_reader_reads_what_a_row_states_of_its_line(pin, directions):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("MsgDirection", 385),
                                   fixed("ClOrdID", 11)])
    bare = "35=D\x0111=A\x0110=000\x01"  # no BeginString of its own
    table = pa.table({
        "Body": [bare, bare, "in: " + bare, bare],
        "msg_direction": ["receive", "sideways", None, None],
        "CurrUnix": pa.array([T0, None, 0, T0 // SECOND], pa.timestamp("ns", "UTC")),
        "begin_string": ["FIX.4.2", None, "4.1", "no version"],
    })
    codec = VovEzova(reg, threads=1) if pin is None else VovEzova(reg, threads=1, direction=pin)
    out = codec.parse_text_arrow_reader(table).read_all()
    assert out.column("MsgDirection").to_pylist() == directions
    clocks = out.column("currunix").cast(pa.int64()).to_pylist()
    assert clocks[0] == T0 and clocks[3] == T0 // SECOND
    assert T0 < clocks[1] and T0 < clocks[2]  # no clock stated (a zero instant states none): the read time
    assert out.column("BeginString").to_pylist() == ["FIX.4.2", "FIX.4.4", "FIX.4.1", "FIX.4.4"]
    with pytest.raises(ValueError) as raised:
        codec.parse_text_arrow_reader(table.rename_columns(["text", "a", "b", "c"]))
    assert str(raised.value) == ("invalid record value at body: expected a text or binary column named body, "
                                 "got a source carrying only [text, a, b, c]")


DAY = 86_400 * SECOND


# The row's clock is any temporal value counted in its unit, a date's days
# included; a bare number states none and the line is dated when read.
@pytest.mark.parametrize("cell, clock", [
    (pa.array([T0 // DAY], pa.date32()), T0 // DAY * DAY),
    (pa.array([T0 // DAY * DAY // 10**6], pa.date64()), T0 // DAY * DAY),
    (pa.array([T0 // SECOND], pa.timestamp("s")), T0),
    (pa.array([T0 // 1000], pa.timestamp("us", "UTC")), T0),
    (pa.array([T0], pa.int64()), None),
])
def test_parse_text_arrow_reader_takes_a_row_clock_of_any_temporal_unit(cell, clock):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("ClOrdID", 11)])
    table = pa.table({"body": ["35=D\x0111=A\x0110=000\x01"], "currunix": cell})
    [read] = VovEzova(reg, threads=1).parse_text_arrow_reader(table).read_all().column("currunix").cast(pa.int64())
    if clock is None:
        assert read.as_py() > T0
    else:
        assert read.as_py() == clock


def test_parse_text_arrow_reader_capture_columns_state_fields_the_line_leaves_out(registry):
    line = b"8=FIX.4.4\x0135=8\x0134=1\x0152=20240131-12:00:00.000\x0137=O1\x0139=0\x0110=000\x01"
    table = pa.table({"SenderCompID": [" GW1 "], "body": [line]})
    out = VovEzova(registry).parse_text_arrow_reader(table).read_all()
    assert out.schema.names.count("SenderCompID") == 1
    assert out.column("SenderCompID").to_pylist() == ["GW1"]
    assert out.column("OrderID").to_pylist() == ["O1"]


def test_parse_text_arrow_reader_capture_cells_spelling_a_null_of_the_field_state_null():
    # The field's own null spellings, trimmed and in any letter case, type as
    # null as they do on the line: the message states no text for them, so
    # nothing is left over for the residual entries. Other text is stated.
    cond = fixed("Cond", 9600)
    cond.metadata["FIX:nulls"] = "N/A,NA"
    reg = FixRegistry.from_fields([fixed("MsgType", 35), cond])
    cells = ["n/a", " na ", "NAB", "ok"]
    table = pa.table({"body": ["8=FIX.4.4\x0135=D\x01"] * 4, "Cond": cells})
    out = VovEzova(reg, threads=1).parse_text_arrow_reader(table).read_all()
    assert out.column("Cond").to_pylist() == cells  # the capture's own column as it came
    stated = [[e["value"] for e in row if e["tag"] == 9600] for row in out.column("fixentries").to_pylist()]
    assert stated == [[], [], [b"NAB"], [b"ok"]]


def test_parse_text_arrow_reader_rows_per_message_of_a_line(registry):
    one = b"8=FIX.4.4\x0135=8\x0134=1\x0152=20240131-12:00:00.000\x0137=O1\x0139=0\x0110=000\x01"
    two = one + b"8=FIX.4.4\x0135=8\x0134=2\x0152=20240131-12:00:01.000\x0137=O2\x0139=0\x0110=000\x01"
    table = pa.table({"line": [1, 2, 3], "body": [two, None, one]})
    for threads in (1, 4):
        out = VovEzova(registry, threads=threads, batch_row_size=2).parse_text_arrow_reader(table).read_all()
        assert out.column("line").to_pylist() == [1, 1, 3]
        assert out.column("OrderID").to_pylist() == ["O1", "O2", "O1"]


@pytest.mark.parametrize("layout", [pa.large_binary(), pa.binary_view(), pa.large_string(),
                                    pa.dictionary(pa.int32(), pa.binary())])
def test_parse_text_arrow_reader_reads_every_line_layout_alike(registry, layout):
    # The lines of a sliced capture (rows seen through an offset, a null
    # line among them) read the same under every byte and text layout.
    table, _ = capture_table(40)
    body = table.column("body").cast(pa.binary()).to_pylist()
    body[7] = None
    table = table.set_column(2, "body", pa.array(body, pa.binary())).slice(3, 30)
    for threads in (1, 4):
        codec = VovEzova(registry, threads=threads, batch_row_size=8)
        want = codec.parse_text_arrow_reader(table).read_all()
        other = table.set_column(2, "body", table.column("body").cast(layout))
        assert want.num_rows == 29
        assert codec.parse_text_arrow_reader(other).read_all().equals(want)


def test_parse_text_arrow_reader_long_streams_equal_across_threads(registry):
    # Many chunks per worker, each a run of rows: the rows stay the same, in
    # the same order, as on one thread.
    table, _ = capture_table(24000)
    one = VovEzova(registry, threads=1).parse_text_arrow_reader(table).read_all()
    four = VovEzova(registry, threads=4).parse_text_arrow_reader(table).read_all()
    assert one.num_rows == 24000
    assert one.equals(four)


def test_format_arrow_reader_keeps_the_capture_columns_in_front(registry):
    table, _ = capture_table(5)
    parsed = VovEzova(registry).parse_text_arrow_reader(table).read_all()
    narrow = native.Field.from_arrow(pa.field("fix", pa.struct([parsed.schema.field(n) for n in
                                                                ("OrderID", "ClOrdID")]), False))
    reader = VovEzova(registry, threads=2).format_arrow_reader(parsed, narrow)
    expected = native.fix_schema_carrying(
        native.Field.from_arrow(pa.field("c", pa.struct([parsed.schema.field("host"), parsed.schema.field("line")]),
                                         False)), narrow).into_arrow()
    assert reader.schema.names == [f.name for f in expected.type] == ["host", "line", "OrderID", "ClOrdID"]
    assert reader.read_all().equals(parsed.select(["host", "line", "OrderID", "ClOrdID"]))


def test_format_arrow_reader_casts_a_source_without_an_arrival_record(registry):
    table, _ = capture_table(4)
    parsed = VovEzova(registry).parse_text_arrow_reader(table).read_all()
    lifted = parsed.drop_columns(["fixentries"])
    narrow = native.Field.from_arrow(pa.field("fix", pa.struct([parsed.schema.field(n) for n in
                                                                ("OrderID", "ClOrdID")]), False))
    out = VovEzova(registry).format_arrow_reader(lifted, narrow).read_all()
    assert out.schema.names == ["host", "line", "OrderID", "ClOrdID"]
    assert out.column("OrderID").to_pylist() == parsed.column("OrderID").to_pylist()


# ---- groups read back from arrival entries ------------------------------------------------------------

@pytest.fixture(scope="module")
def items_registry():
    import json

    fields = [fixed("MsgType", 35), fixed("BeginString", 8), fixed("A", 5101), fixed("B", 5102), fixed("C", 5103),
              fixed("NoItems", 5100, "int32")]
    reg = FixRegistry.from_fields(fields)
    member = lambda n, t: {"name": n, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(t)}}
    item = {"name": "item", "nullable": False,
            "dtype": {"type": "struct", "fields": [member("A", 5101), member("B", 5102), member("C", 5103)]}}
    reg.insert(native.Field.from_json(json.dumps({"name": "Items", "nullable": True, "metadata": {"FIX:counter": "5100"},
                                                  "dtype": {"type": "serie", "field": item}})))
    return reg


@pytest.mark.parametrize("instances, order, records", [
    ([[("A", "a"), ("B", "b")], [("B", "b"), ("C", "c")]], ["A", "B", "C"], [["a", "b", None], [None, "b", "c"]]),
    ([[("B", "b"), ("A", "a")]], ["B", "A"], [["b", "a"]]),
    ([[("A", "a"), ("B", "b")], [("B", "b"), ("A", "a")]], None, None),
])
def test_group_member_order_follows_the_instances(items_registry, instances, order, records):
    schema = native.fix_schema(items_registry)
    names = [f.name for f in schema.into_arrow().type]
    line = b"8=FIX.4.4\x0135=8\x015100=1\x015101=x\x0110=000\x01"
    row = VovEzova(items_registry).parse_fix_line(line).into_row(schema).as_py()
    tags = {"A": 5101, "B": 5102, "C": 5103}
    row[names.index("fixentries")] = [[5100, "Items", str(len(instances)), [
        [0, "item", None, [[tags[n], n, v, None] for n, v in inst]] for inst in instances]]]
    if order is None:
        with pytest.raises(ValueError, match="contradictory member order among A, B"):
            native.FixMsg.from_row(schema, row, items_registry)
        return
    back = native.FixMsg.from_row(schema, row, items_registry)
    group = back.field.into_arrow().type.field("Items").type
    assert [f.name for f in group.value_type] == order
    assert back.by_name("Items").as_py() == records


def rebuilt_group(registry, group_tag, group_name, instances):
    schema = native.fix_schema(registry)
    names = [f.name for f in schema.into_arrow().type]
    row = VovEzova(registry).parse_fix_line(b"8=FIX.4.4\x0135=8\x0110=000\x01").into_row(schema).as_py()
    row[names.index("fixentries")] = [[group_tag, group_name, str(len(instances)), [
        [0, "item", None, [[t, n, v, None] for t, n, v in inst]] for inst in instances]]]
    return native.FixMsg.from_row(schema, row, registry)


def test_entries_sharing_a_tag_in_an_instance_keep_their_names(items_registry):
    back = rebuilt_group(items_registry, 5100, "Items", [[(5101, "A", "a"), (5101, "Alt", "b")]])
    group = back.field.into_arrow().type.field("Items").type
    assert [f.name for f in group.value_type] == ["A", "Alt"]
    assert back.by_name("Items").as_py() == [["a", "b"]]


@pytest.fixture(scope="module")
def legs_registry():
    import json

    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("BeginString", 8), fixed("LegKey", 5201),
                                   fixed("LegValue", 5202), fixed("NoLegPairs", 5200, "int32")])
    member = lambda n, t, nullable: {"name": n, "dtype": {"type": "string"}, "nullable": nullable,
                                     "metadata": {"FIX:tag": str(t)}}
    entries = {"name": "entries", "nullable": False, "dtype": {"type": "struct", "fields": [
        member("LegKey", 5201, False), member("LegValue", 5202, True)]}}
    reg.insert(native.Field.from_json(json.dumps({"name": "LegPairs", "nullable": True,
                                                  "metadata": {"FIX:counter": "65098", "FIX:tag": "65098"},
                                                  "dtype": {"type": "map", "entries": entries, "keys_sorted": False}})))
    return reg


def test_a_group_defined_as_a_map_is_rebuilt_as_a_map(legs_registry):
    # Map groups are the system's own definitions, which the holders keep: the rebuilt map
    # must take the map's shape (key first, stated by every instance) for the row to read.
    rebuilt_group(legs_registry, 65098, "LegPairs",
                  [[(5202, "LegValue", "v1"), (5201, "LegKey", "k1")], [(5201, "LegKey", "k2")]])
    with pytest.raises(ValueError, match="instance 0 states no LegKey key"):
        rebuilt_group(legs_registry, 65098, "LegPairs", [[(5202, "LegValue", "v1")], [(5201, "LegKey", "k2")]])


def test_lifecycle_dates_a_message_without_a_sending_time_by_its_transact_time(registry):
    codec = VovEzova(registry)
    unsent = codec.parse_fix_line(b"8=FIX.4.4\x0135=8\x0134=1\x0160=20240131-12:00:30.000\x0137=O1\x0139=1\x0110=000\x01")
    sent = codec.parse_fix_line(report(10, 2, [(37, "O1"), (39, "0")]))
    walked = list(codec.lifecycle([unsent, sent]))
    assert [m.by_tag(34).as_py() for m in walked] == [2, 1]
    assert walked[1].sendingtime == T0 + 30 * SECOND
    assert walked[1].seqnum == 1


@pytest.mark.parametrize("kind", ["utf8", "timestamp(ms)", "timestamp(9, timezone = UTC)"])
def test_clocks_a_dictionary_types_otherwise_land_as_utc_nanoseconds(kind):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("ClOrdID", 11),
                                   fixed("SendingTime", 52, kind), fixed("TransactTime", 60, kind)])
    codec = VovEzova(reg, threads=1)
    transact = "20240131-12:00:06.250"
    raw = report(5, 1, [(60, transact), (11, "C1")])
    rows = codec.parse_text_arrow_reader(pa.table({"body": [raw.decode()]})).read_all()
    utc = pa.timestamp("ns", "UTC")
    assert rows.schema.field("sendingtime").type == utc and rows.schema.field("transacttime").type == utc
    [row] = rows.to_pylist()
    assert row["sendingtime"].isoformat() == "2024-01-31T12:00:05+00:00"
    assert row["transacttime"].isoformat() == "2024-01-31T12:00:06.250000+00:00"
    # The rows read back as the frame they came from.
    [back] = list(codec.messages(rows))
    read = dict(pairs(back.into_bytes()))
    assert read[52] == clock(5) and read[60] == transact and read[11] == "C1"


# A clock finer than the unit a dictionary types it with is read whole: the
# clocks are held as UTC nanoseconds, where such a clock once failed the
# message, and in a stream every line after it.
@pytest.mark.parametrize("kind", ["timestamp(ms)", "timestamp(ms, UTC)", "timestamp(us, UTC)"])
@pytest.mark.parametrize("sent, transact", [
    ("20240131-12:00:05.123456", "20240131-12:00:06.250"),
    ("20240131-12:00:05.000", "20240131-12:00:06.123456789"),
], ids=["sent_in_us", "transact_in_ns"])
def test_clocks_finer_than_a_dictionary_s_unit_read_whole(kind, sent, transact):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("ClOrdID", 11),
                                   fixed("SendingTime", 52, kind), fixed("TransactTime", 60, kind)])
    codec = VovEzova(reg, threads=1)
    raw = simplefix.FixMessage()
    for tag, value in [(8, "FIX.4.4"), (35, "D"), (52, sent), (11, "C1"), (60, transact)]:
        raw.append_pair(tag, value)
    raw = raw.encode()

    def nanos(text):
        whole, fraction = text.split(".")
        return T0 + (int(whole[-2:]) + int(whole[-5:-3]) * 60) * SECOND + int(fraction.ljust(9, "0"))
    [msg] = list(codec.parse_line(raw))
    assert msg.sendingtime == nanos(sent) and msg.anomalies == []
    rows = codec.parse_text_arrow_reader(pa.table({"body": [raw.decode()]})).read_all()
    assert rows.column("sendingtime").cast(pa.int64()).to_pylist() == [nanos(sent)]
    assert rows.column("transacttime").cast(pa.int64()).to_pylist() == [nanos(transact)]
    [back] = list(codec.messages(rows))
    read = dict(pairs(back.into_bytes()))
    assert read[52] == sent and read[60] == transact


# A line whose clock does not read is the unknown message the row's facts
# make; what the line stated is lost, so the failure is said where the row
# is laid (a row holds no anomalies).
@pytest.mark.parametrize("sent", ["20240101-25:00:00.000", "20240101-23:59:60.000"])
def test_a_line_read_as_an_unknown_message_says_why(caplog, sent):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("ClOrdID", 11),
                                   fixed("Symbol", 55), fixed("OrderQty", 38),
                                   fixed("SendingTime", 52, "timestamp(ns, UTC)")])
    codec = VovEzova(reg, threads=1)
    line = report(0, 1, [(11, "C1"), (38, "100")]).replace(clock(0).encode(), sent.encode())
    with pytest.raises(ValueError) as refused:
        list(codec.parse_line(line))
    with caplog.at_level("WARNING", logger="kestrum.fix.schema"):
        rows = codec.parse_text_arrow_reader(pa.table({"body": [line.decode()]})).read_all()
    assert rows.column("MsgType").to_pylist() == [None] and rows.column("state").to_pylist() == ["00UNKNOWN"]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("kestrum.fix.schema", "WARNING", "FIX line read as an unknown message: " + str(refused.value))]


# A line whose clock is no clock fails that message (its first clock error),
# but in a stream of lines it is answered as an unknown message and the lines
# after it are read: one such line once ended the whole stream.
@pytest.mark.parametrize("kind", ["timestamp(ms)", "timestamp(ns, UTC)"])
@pytest.mark.parametrize("tag", [52, 60])
def test_a_line_whose_clock_is_no_clock_leaves_the_stream_going(kind, tag):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("ClOrdID", 11),
                                   fixed("SendingTime", 52, kind), fixed("TransactTime", 60, kind)])
    codec = VovEzova(reg, threads=1)
    bad = report(1, 2, [(11, "C2")]).replace(b"\x0152=", b"\x01%d=garbage\x01599=" % tag) if tag == 52 else \
        report(1, 2, [(11, "C2"), (60, "garbage")])
    with pytest.raises(ValueError, match="expected an ISO date"):
        list(codec.parse_line(bad))
    lines = [report(0, 1, [(11, "C1")]), bad, report(2, 3, [(11, "C3")])]
    rows = codec.parse_text_arrow_reader(pa.table({"body": [line.decode() for line in lines]})).read_all()
    assert rows.column("ClOrdID").to_pylist() == ["C1", None, "C3"]
    assert rows.column("MsgType").to_pylist() == ["8", None, "8"]
