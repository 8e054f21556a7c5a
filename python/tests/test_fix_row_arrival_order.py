"""A message read from a row states what its frame stated: fields repeated
outside any group the dictionary knows keep the order they arrived in, a
residual group keeps its counter, a null spelling stays null and the clocks
a mapping leaves out are derived, never zero."""
from datetime import datetime, timezone

import pyarrow as pa
import pytest
import simplefix

import kestrum._native as native
from kestrum._native import FixMsg, FixRegistry, VovEzova
from test_fix_row_entries import fixed


@pytest.fixture(scope="module")
def field_lists():
    """A dictionary of field lists only: the group counters are NumInGroup
    fields, no group document says what they count."""
    fields = [fixed("BeginString", 8), fixed("BodyLength", 9, "uint32"), fixed("CheckSum", 10),
              fixed("MsgType", 35), fixed("ClOrdID", 11), fixed("Symbol", 55), fixed("Side", 54),
              fixed("NoMDEntries", 268, "NumInGroup"), fixed("MDEntryType", 269, "char"),
              fixed("MDEntryPx", 270, "Price"), fixed("MDEntrySize", 271, "Qty"),
              fixed("NoPartyIDs", 453, "NumInGroup"), fixed("PartyID", 448), fixed("PartyIDSource", 447, "char"),
              fixed("PartyRole", 452, "int"), fixed("NoSecurityAltID", 454, "NumInGroup"),
              fixed("SecurityAltID", 455), fixed("SecurityAltIDSource", 456)]
    return FixRegistry.from_fields(fields)


def frame(*pairs):
    return b"".join(b"%d=%s\x01" % (t, v.encode()) for t, v in [(8, "FIX.4.4"), *pairs, (10, "000")])


def stated_pairs(raw):
    return [(int(t), v.decode()) for t, v in (p.split(b"=", 1) for p in raw.split(b"\x01")[:-1]) if t != b"10"]


def wire(raw):
    parser = simplefix.FixParser()
    parser.append_buffer(raw)
    msg = parser.get_message()
    assert msg is not None
    return [(int(t), v.decode()) for t, v in msg.pairs if int(t) not in (9, 10)]


MARKET_DATA = frame((35, "W"), (55, "EURUSD"), (268, "2"), (269, "2"), (270, "1.2"), (271, "200"),
                    (269, "0"), (270, "1.3"), (271, "100"))
PARTIES = frame((35, "D"), (11, "C1"), (55, "IBM"), (54, "1"), (453, "2"), (448, "P1"), (447, "D"), (452, "1"),
                (448, "P2"), (447, "D"), (452, "3"), (9001, "x"))
ONE_ALT_ID = frame((35, "D"), (11, "C1"), (55, "IBM"), (454, "1"), (455, "US0378331005"), (456, "4"), (9001, "x"))
BARE = frame((35, "D"), (11, "C1"), (9001, "a"), (9002, "b"), (9001, "c"), (9002, "d"), (55, "IBM"))


@pytest.mark.parametrize("raw, run", [
    (MARKET_DATA, (3, 10)),
    (PARTIES, (5, 12)),
    (ONE_ALT_ID, (4, 7)),
    (BARE, (3, 7)),
], ids=["market data", "parties", "group of one occurrence", "no counter"])
@pytest.mark.parametrize("road", ["rows reader", "from_row"])
def test_repeated_fields_come_back_from_a_row_in_arrival_order(field_lists, raw, run, road):
    codec = VovEzova(field_lists, threads=1)
    stated = wire(codec.parse_fix_line(raw).into_bytes())
    assert stated == stated_pairs(raw)
    if road == "rows reader":
        rows = codec.parse_text_arrow_reader(pa.table({"body": [raw.decode()]})).read_all()
        [back] = list(codec.messages(rows))
    else:
        schema = native.fix_schema(field_lists)
        back = FixMsg.from_row(schema, codec.parse_fix_line(raw).into_row(schema), field_lists)
    written = wire(back.into_bytes())
    assert sorted(written) == sorted(stated)
    # Each value stays with those it was stated with, a group behind its
    # counter and the fields ahead of them ahead of them.
    first, end = run
    at = written.index(stated[first])
    assert written[at:at + end - first] == stated[first:end]
    if raw is MARKET_DATA:
        assert written == stated


@pytest.mark.parametrize("road", ["rows reader", "from_row"])
def test_a_message_from_a_row_states_its_columns_in_schema_order_ahead_of_the_residual(field_lists, road):
    # Side arrives ahead of Symbol and among fields no column holds; back
    # from the row, the columns come in the schema's order (Symbol, then
    # Side), then the residual entries in the order they arrived.
    raw = frame((35, "D"), (11, "C1"), (54, "1"), (9001, "x"), (55, "IBM"), (9002, "y"))
    codec = VovEzova(field_lists, threads=1)
    schema = native.fix_schema(field_lists)
    if road == "rows reader":
        rows = codec.parse_text_arrow_reader(pa.table({"body": [raw.decode()]})).read_all()
        [back] = list(codec.messages(rows))
    else:
        back = FixMsg.from_row(schema, codec.parse_fix_line(raw).into_row(schema), field_lists)
    assert wire(back.into_bytes()) == [(8, "FIX.4.4"), (35, "D"), (11, "C1"), (55, "IBM"), (54, "1"),
                                       (9001, "x"), (9002, "y")]
    assert [e[0] for e in back.entries()] == [55, 54, 9001, 9002]


def test_the_residual_column_holds_repeated_fields_as_they_arrived(field_lists):
    codec = VovEzova(field_lists, threads=1)
    rows = codec.parse_text_arrow_reader(pa.table({"body": [MARKET_DATA.decode()]})).read_all()
    [entries] = rows.column("fixentries").to_pylist()
    assert [(e["tag"], e["value"]) for e in entries][-7:] == [
        (268, b"2"), (269, b"2"), (270, b"1.2"), (271, b"200"), (269, b"0"), (270, b"1.3"), (271, b"100")]
    assert all(e["fixentries"] == [] for e in entries)
    # Read back, the repeated fields are the lists the line gave.
    [back] = list(codec.messages(rows))
    direct = codec.parse_fix_line(MARKET_DATA)
    assert back.get("MDEntryType") == direct.get("MDEntryType")
    assert back.get(270) == direct.get(270)


def occurrence(*members):
    return {"tag": 0, "name": "item", "value": None,
            "fixentries": [{"tag": t, "name": n, "value": v, "fixentries": None} for t, n, v in members]}


@pytest.mark.parametrize("counter_known", [False, True], ids=["counter unknown", "counter a plain field"])
@pytest.mark.parametrize("occurrences", [
    [((9201, "A", b"a"), (9202, "B", b"b"))],
    [((9201, "A", b"a"),)],
    [((9201, "A", b"a"), (9202, "B", b"b")), ((9202, "B", b"b"), (9203, "C", b"c"))],
], ids=["one", "one of one member", "two"])
def test_a_residual_group_goes_back_on_the_wire_behind_its_counter(field_lists, counter_known, occurrences):
    reg = FixRegistry.from_json(field_lists.into_json())
    if counter_known:
        reg.insert(fixed("NoThings", 9200, "int32"))
    codec = VovEzova(reg, threads=1)
    rows = codec.parse_text_arrow_reader(pa.table({"body": [frame((35, "D"), (11, "C1")).decode()]})).read_all()
    i = rows.schema.get_field_index("fixentries")
    cell = [[{"tag": 9200, "name": "NoThings", "value": str(len(occurrences)).encode(),
              "fixentries": [occurrence(*o) for o in occurrences]}]]
    rows = rows.set_column(i, rows.schema.field(i), pa.array(cell, rows.schema.field(i).type))
    [back] = list(codec.messages(rows))
    stated = [(t, v.decode()) for o in occurrences for t, _, v in o]
    assert wire(back.into_bytes()) == [(8, "FIX.4.4"), (35, "D"), (11, "C1"), (9200, str(len(occurrences))), *stated]


def test_a_capture_cell_spelling_null_writes_no_field(field_lists):
    reg = FixRegistry.from_json(field_lists.into_json())
    reg.insert(fixed("Cond", 9600, nulls="N/A,NA"))
    codec = VovEzova(reg, threads=1)
    body = frame((35, "D"), (11, "C1")).decode()
    rows = codec.parse_text_arrow_reader(pa.table({"body": [body, body], "Cond": ["n/a", "open"]})).read_all()
    spelled, stated = list(codec.messages(rows))
    assert spelled.get(9600) is None
    assert wire(spelled.into_bytes()) == wire(codec.parse_fix_line(frame((35, "D"), (11, "C1"), (9600, "n/a"))).into_bytes())
    assert (9600, "open") in wire(stated.into_bytes())


@pytest.mark.parametrize("clock", ["sendingtime", "transacttime", None])
def test_a_message_from_a_mapping_derives_the_clocks_it_leaves_out(field_lists, clock):
    instant = 1706702400000000000
    given = {"MsgType": "D", "ClOrdID": "C1"}
    if clock:
        given[clock] = instant
    msg = FixMsg(native.fix_schema(field_lists), given, field_lists)
    # The message's clock is its sending time (given, else the wall clock),
    # and it was created then: no 1970 the mapping never stated.
    currunix = msg.get("currunix").as_py()
    assert currunix == msg.get("sendingtime").as_py()
    assert msg.get("creaunix").as_py() == currunix
    if clock == "sendingtime":
        assert currunix == datetime(2024, 1, 31, 12, tzinfo=timezone.utc)
    else:
        assert currunix.year > 2024
    assert not str(msg.get("curruuid").as_py()).startswith("00000000-")
