"""The typed facts of a FixMsg and the holder snapshots FixHeader, FixCapture
and OperationEventData: values read off frames simplefix writes, the value
kinds they come back as, and the copy, hash, equality and pickling protocols."""
import copy
import json
import pickle
import re
import struct
from decimal import Decimal

import pytest
import simplefix

from kestrum._native import Field, FixCapture, FixHeader, FixMsg, FixRegistry, OperationEventData, VovEzova


def fixed(name, tag, dtype="utf8"):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


TAGS = [("BeginString", 8), ("MsgType", 35), ("SenderCompID", 49), ("TargetCompID", 56), ("MsgSeqNum", 34, "uint64"),
        ("PossDupFlag", 43, "boolean"), ("SendingTime", 52), ("CheckSum", 10), ("ClOrdID", 11), ("OrderID", 37),
        ("Price", 44), ("OrderQty", 38), ("Currency", 15), ("Side", 54), ("Symbol", 55), ("TimeInForce", 59),
        ("OrdStatus", 39), ("LastPx", 31), ("LastQty", 32), ("AvgPx", 6), ("CumQty", 14), ("LeavesQty", 151),
        ("BidSpotRate", 188), ("BidForwardPoints", 189), ("OfferSpotRate", 190), ("OfferForwardPoints", 191),
        ("LastSpotRate", 194), ("LastForwardPoints", 195), ("BidPx", 132), ("OfferPx", 133), ("BidSize", 134),
        ("OfferSize", 135), ("QuoteID", 117), ("SecurityExchange", 207), ("CFICode", 461), ("Text", 58),
        ("NoPartyIDs", 453, "int32"), ("PartyID", 448), ("PartyRole", 452), ("PrevClosePx", 140)]
# The prices, sizes and rates a FIX 4.4 dictionary types as float64 (Price,
# Qty, PriceOffset).
AMOUNT_TAGS = {44, 38, 31, 32, 6, 14, 151, 188, 189, 190, 191, 194, 195, 132, 133, 134, 135, 140}


def dictionary(amounts="utf8"):
    reg = FixRegistry.from_fields([fixed(t[0], t[1], amounts) if t[1] in AMOUNT_TAGS else fixed(*t) for t in TAGS])
    members = [{"name": name, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}
               for name, tag in (("PartyID", 448), ("PartyRole", 452))]
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
    parties = Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                          "dtype": {"type": "serie", "field": item}}))
    reg.insert(parties)
    return VovEzova(reg, exclude_msgtypes=[])


@pytest.fixture(scope="module")
def codec():
    return dictionary()


# The amounts read alike whether the dictionary types them as text or as
# floats: a float is the decimal its value spells.
@pytest.fixture(scope="module", params=["utf8", "float64"])
def amounts_codec(request):
    return dictionary(request.param)


def sf_frame(msgtype, pairs):
    m = simplefix.FixMessage()
    m.append_pair(8, "FIX.4.4")
    m.append_pair(35, msgtype)
    for tag, value in pairs:
        m.append_pair(tag, value)
    return m


def parse(codec, m):
    return codec.parse_fix_line(m.encode())


# ---- FixMsg typed facts against what simplefix wrote ------------------------------------------

DECIMAL_FACTS = [("price", 44, "101.25"), ("quantity", 38, "100"), ("lastpx", 31, "99.5"), ("lastqty", 32, "7"),
                 ("avgpx", 6, "100.125"), ("cumqty", 14, "40"), ("leavesqty", 151, "60"),
                 ("lastspotrate", 194, "1.0825"), ("lastforwardpoints", 195, "-0.0012"),
                 ("bidspotrate", 188, "1.08"), ("bidforwardpoints", 189, "0.0001"),
                 ("offerspotrate", 190, "1.09"), ("offerforwardpoints", 191, "0.0002"), ("prevpx", 140, "99.75")]


@pytest.mark.parametrize("name, tag, text", DECIMAL_FACTS)
def test_decimal_facts_are_d128_at_scale_18(amounts_codec, name, tag, text):
    codec = amounts_codec
    m = sf_frame("8", [(37, "O-1"), (tag, text)])
    msg = parse(codec, m)
    value = getattr(msg, name)
    assert value.kind == "d128" and value.scale == 18
    assert value.as_py() == Decimal(m.get(tag).decode())
    assert value.unscaled == int(Decimal(text) * 10**18)
    assert getattr(parse(codec, sf_frame("8", [(37, "O-1")])), name) is None


CODE_FACTS = [
    ("currency", [(15, "EUR")], "ccy", "EUR"),
    ("currency", [], "ccy", "XXX"),
    ("side", [(54, "1")], "side", "BUY"),
    ("side", [], "side", "UNKNOWN"),
    ("miccode", [(207, "XNAS")], "mic", "XNAS"),
    ("cficode", [(461, "ESVUFR")], "cfi", "ESVUFR"),
    ("state", [(39, "2")], "state", "80FILLED"),
]


@pytest.mark.parametrize("name, pairs, kind, expected", CODE_FACTS)
def test_code_facts_are_scalars_of_their_code_kind(codec, name, pairs, kind, expected):
    msg = parse(codec, sf_frame("8", [(37, "O-1"), *pairs]))
    value = getattr(msg, name)
    assert value.kind == kind
    assert value.as_py() == expected


def test_facts_a_message_leaves_unstated(codec):
    msg = parse(codec, sf_frame("D", [(11, "C-1")]))
    assert (msg.cficode, msg.miccode, msg.prevuuid, msg.ticker, msg.tif, msg.tradable) == (None,) * 6
    assert (msg.bid, msg.ask, msg.prevpx, msg.prevqty, msg.spotrate, msg.forwardpoints) == (None,) * 6
    assert (msg.securityids, msg.accountids, msg.userids, msg.altids, msg.metadata) == ({}, {}, {}, {}, {})
    assert msg.srcuuids == [] and msg.unit == ""
    assert msg.msgcat == msg.marketoperationid


def test_texts_and_the_lanes_of_a_quote(codec):
    msg = parse(codec, sf_frame("S", [(117, "Q-1"), (55, "EURUSD"), (59, "0"), (132, "1.0801"), (134, "1000000"),
                                      (133, "1.0803"), (188, "1.08"), (190, "1.0802")]))
    assert (msg.ticker, msg.tif) == ("EURUSD", "0")
    d = Decimal
    bid = {k: (v.as_py() if v is not None else None) for k, v in msg.bid.items()}
    ask = {k: (v.as_py() if v is not None else None) for k, v in msg.ask.items()}
    assert list(msg.bid) == ["price", "spotrate", "forwardpoints", "currency", "quantity", "unit"]
    assert bid == {"price": d("1.0801"), "spotrate": d("1.08"), "forwardpoints": None, "currency": None,
                   "quantity": d(1000000), "unit": None}
    assert ask == {"price": d("1.0803"), "spotrate": d("1.0802"), "forwardpoints": None, "currency": None,
                   "quantity": None, "unit": None}


QUOTE_SIDES = [
    # (what the quote states, side, price, quantity, spotrate, forwardpoints)
    ([(132, "1.5"), (134, "10")], "BUY", "1.5", "10", None, None),
    ([(133, "1.6"), (135, "20"), (190, "1.55"), (191, "0.05")], "SELL", "1.6", "20", "1.55", "0.05"),
    ([(188, "1.45"), (189, "0.02")], "BUY", None, None, "1.45", "0.02"),
    ([(132, "1.5"), (134, "10"), (133, "1.6"), (135, "20")], "UNKNOWN", None, None, None, None),
    ([], "UNKNOWN", None, None, None, None),
    # A stated side reads its own lane; a stated price keeps a sideless quote sideless.
    ([(54, "2"), (132, "1.5"), (133, "1.6"), (190, "1.58")], "SELL", "1.6", None, "1.58", None),
    ([(44, "1.4"), (132, "1.5"), (134, "10")], "UNKNOWN", "1.4", None, None, None),
    ([(31, "1.4"), (133, "1.6")], "UNKNOWN", None, None, None, None),
]


@pytest.mark.parametrize("pairs, side, price, quantity, spotrate, forwardpoints", QUOTE_SIDES)
def test_a_one_sided_quote_takes_its_lane_side_and_facts(amounts_codec, pairs, side, price, quantity, spotrate,
                                                         forwardpoints):
    msg = parse(amounts_codec, sf_frame("S", [(117, "Q-1"), *pairs]))
    got = [msg.side.as_py()] + [None if v is None else v.as_py()
                                for v in (msg.price, msg.quantity, msg.spotrate, msg.forwardpoints)]
    want = [side] + [None if v is None else Decimal(v) for v in (price, quantity, spotrate, forwardpoints)]
    assert got == want
    event = msg.event()
    assert [event.side.as_py()] + [None if v is None else v.as_py()
                                   for v in (event.price, event.quantity, event.spotrate, event.forwardpoints)] == want
    # The lanes stay as stated; the rates the lanes carry stay on the FX rate record.
    assert (msg.bid is None, msg.ask is None) == (not any(t in (132, 134, 188, 189) for t, _ in pairs),
                                                  not any(t in (133, 135, 190, 191) for t, _ in pairs))


ORDER_LANES = [
    # (what the order states, its bid lane, its ask lane), each lane as (price, quantity)
    ([(54, "2"), (44, "10"), (38, "3")], None, ("10", "3")),
    ([(54, "1"), (44, "7")], ("7", None), None),
    # A lane the order states keeps its own quantity and gains the order's price.
    ([(54, "3"), (44, "7"), (134, "5")], ("7", "5"), None),
    # A side that names no lane.
    ([(54, "8"), (44, "1"), (38, "2")], None, None),
]


@pytest.mark.parametrize("pairs, bid, ask", ORDER_LANES)
def test_an_order_completes_the_lane_of_its_side(amounts_codec, pairs, bid, ask):
    msg = parse(amounts_codec, sf_frame("D", [(11, "C-1"), *pairs]))

    def lane(answer):
        if answer is None:
            return None
        return tuple(None if answer[k] is None else answer[k].as_py() for k in ("price", "quantity"))

    want = [None if w is None else tuple(None if v is None else Decimal(v) for v in w) for w in (bid, ask)]
    assert [lane(msg.bid), lane(msg.ask)] == want


def test_event_properties_answer_what_the_message_answers(codec):
    msg = parse(codec, sf_frame("8", [(37, "O-1"), (11, "C-1"), (44, "10.5"), (38, "3"), (15, "USD"), (54, "2"),
                                      (39, "1"), (31, "10.25"), (32, "1"), (6, "10.25"), (14, "1"), (151, "2"),
                                      (55, "IBM"), (59, "1"), (207, "XNYS"), (132, "10.2")]))
    event = msg.event()
    names = {n for n in dir(OperationEventData) if not n.startswith("_")}
    shared = sorted(n for n in names if hasattr(FixMsg, n))
    assert names - set(shared) == {"execunix", "recdunix", "exprtime", "prevunix", "snapunix"}
    for name in shared:
        assert getattr(event, name) == getattr(msg, name), name
    assert event.price.as_py() == Decimal("10.5") and event.lastqty.as_py() == 1
    # A sell order's own price, quantity and currency complete its ask lane.
    assert event.metadata == {}
    assert {k: (v.as_py() if v is not None else None) for k, v in event.ask.items()} == {
        "price": Decimal("10.5"), "spotrate": None, "forwardpoints": None, "currency": "USD",
        "quantity": Decimal(3), "unit": None}


def test_a_snapshot_keeps_the_facts_it_was_taken_with(codec):
    msg = parse(codec, sf_frame("D", [(11, "C-1"), (44, "5"), (49, "A"), (56, "B")]))
    event, header = msg.event(), msg.header()
    msg.set(44, "6")
    msg.set(49, "Z")
    assert event.price.as_py() == 5 and msg.price.as_py() == 6
    assert header.sendercompid == "A" and msg.header().sendercompid == "Z"
    assert event != msg.event()


# ---- entries and the wire form -------------------------------------------------------------------

def test_entries_follow_the_content_tree(codec):
    msg = parse(codec, sf_frame("D", [(11, "C-1"), (55, "IBM"), (453, "2"), (448, "DESK"), (452, "3"),
                                      (448, "JOE"), (452, "11")]))
    entries = msg.entries()
    assert all(isinstance(e, tuple) and len(e) == 4 for e in entries)
    by_tag = {e[0]: e for e in entries}
    assert by_tag[55][1:] == ("Symbol", "IBM", [])
    counter = by_tag[453]
    assert counter[2] == "2" and [child[2] for child in counter[3]] == [None, None]
    assert [[(t, v) for t, _, v, _ in child[3]] for child in counter[3]] == [[(448, "DESK"), (452, "3")],
                                                                             [(448, "JOE"), (452, "11")]]
    assert not any(e[0] in (8, 35, 11) for e in entries)  # typed facts are no entries


def test_into_bytes_takes_a_separator_byte(codec):
    msg = codec.parse_fix_line(b"35=D|11=C-1|55=IBM|")
    assert msg.into_bytes() == msg.into_bytes(1) == msg.into_bytes(True)
    piped = msg.into_bytes(124)
    pairs = [p for p in msg.into_bytes().split(b"\x01")[:-1] if not p.startswith(b"10=")]
    assert [p for p in piped.split(b"|")[:-1] if not p.startswith(b"10=")] == pairs
    assert piped.endswith(b"|") and b"\x01" not in piped and b"55=IBM" in pairs
    for bad, error in [(256, OverflowError), (-1, OverflowError), ("|", TypeError)]:
        with pytest.raises(error) as caught:
            msg.into_bytes(bad)
        assert "while processing 'separator'" in caught.value.__notes__


# ---- the holder snapshots ---------------------------------------------------------------------------

def siphash13_zero_key(data):
    mask = 2**64 - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    tail = len(data) % 8
    blocks = data[:len(data) - tail]
    for i in range(0, len(blocks), 8):
        m = struct.unpack("<Q", blocks[i:i + 8])[0]
        v3 ^= m
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
        v0 ^= m
    last = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail:], "little")
    v3 ^= last
    v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    v0 ^= last
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def as_py_hash(h):
    h = h - 2**64 if h >= 2**63 else h
    return -2 if h == -1 else h


def header_feed(h):
    def text(t):
        return t.encode() + b"\xff"

    def opt(v, feed):
        return struct.pack("<Q", 0) if v is None else struct.pack("<Q", 1) + feed(v)

    return (text(h.beginstring) + text(h.msgtype) + opt(h.sendercompid, text) + opt(h.targetcompid, text)
            + opt(h.msgseqnum, lambda n: struct.pack("<Q", n)) + struct.pack("<q", h.sendingtime)
            + bytes([h.stated_sendingtime]) + opt(h.possdupflag, lambda b: bytes([b]))
            + opt(h.msgdirection, text))


HEADER_CASES = [
    ([(49, "ALPHA"), (56, "BETA"), (34, "7"), (43, "Y"), (52, "20240102-03:04:05.000")], "ALPHA -> BETA"),
    ([(43, "N")], "None -> None"),
    ([], "None -> None"),
]


@pytest.mark.parametrize("pairs, parties", HEADER_CASES)
def test_header_reads_prints_and_hashes_its_facts(codec, pairs, parties):
    m = sf_frame("D", [*pairs, (11, "C-1")])
    h = parse(codec, m).header()
    assert repr(h) == f"FixHeader(FIX.4.4, D, {parties})"
    assert hash(h) == as_py_hash(siphash13_zero_key(header_feed(h)))
    if pairs and pairs[0][0] == 49:
        assert (h.sendercompid, h.targetcompid, h.msgseqnum, h.possdupflag) == ("ALPHA", "BETA", 7, True)
        assert h.stated_sendingtime is True


def test_header_equality_covers_the_trailer_and_the_hash_does_not(codec):
    same_clock = codec.parse_fix_line(b"8=FIX.4.4|35=D|52=20240102-03:04:05|11=C|10=001|").header()
    other_sum = codec.parse_fix_line(b"8=FIX.4.4|35=D|52=20240102-03:04:05|11=C|10=002|").header()
    assert same_clock != other_sum and hash(same_clock) == hash(other_sum)
    absent = codec.parse_fix_line(b"8=FIX.4.4|35=D|52=20240102-03:04:05|11=C|").header()
    false = codec.parse_fix_line(b"8=FIX.4.4|35=D|52=20240102-03:04:05|43=N|11=C|").header()
    assert absent != false and hash(absent) != hash(false)
    assert (same_clock.checksum, other_sum.checksum) == ("001", "002")


def test_capture_reads_prints_and_hashes_its_facts(codec):
    [msg] = list(codec.parse_line(b"Message received: x from (GW-1 as client) 8=FIX.4.4|35=D|11=C|10=000|"))
    c = msg.capture()
    assert c.msgoriginator == "GW-1" and c.msgpluginid is None
    assert repr(c) == "FixCapture(None, None)"
    feed = b"".join(struct.pack("<Q", 0) if v is None else struct.pack("<Q", 1) + v.encode() + b"\xff"
                    for v in (c.msgpluginid, c.msgctxid, c.msgsessionid, c.msgsesseventid, c.msgoriginator,
                              c.conversationid))
    assert hash(c) == as_py_hash(siphash13_zero_key(feed))
    bare = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=C|").capture()
    assert bare != c and bare == copy.copy(bare)


def test_event_prints_and_hashes_by_its_content_code(codec):
    event = parse(codec, sf_frame("D", [(11, "C-7")])).event()
    text = repr(event)
    assert re.fullmatch(r"OperationEventData\([0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}, currunix=-?\d+, "
                        r"state=[^,]+, crosscode=C-7\)", text)
    assert str(event.curruuid.as_py()) in text and f"currunix={event.currunix}," in text
    assert f"state={event.state.as_py()}," in text
    assert hash(event) == as_py_hash(event.currhashcode)
    nameless = parse(codec, sf_frame("D", [(55, "IBM")])).event()
    assert repr(nameless).endswith(", crosscode=)")


@pytest.mark.parametrize("take", ["header", "capture", "event"])
def test_snapshot_protocols(codec, take):
    msg = parse(codec, sf_frame("D", [(11, "C-1"), (49, "A")]))
    value = getattr(msg, take)()
    cls = type(value)
    assert cls in (FixHeader, FixCapture, OperationEventData)
    for other in (copy.copy(value), copy.deepcopy(value), value.__deepcopy__({})):
        assert other is not value and other == value and not (other != value) and hash(other) == hash(value)
    assert getattr(msg, take)() == value
    assert (value == "x", value != "x") == (False, True)
    with pytest.raises(TypeError):
        value < value
    with pytest.raises(TypeError):
        value.__deepcopy__()
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        pickle.dumps(value)
    with pytest.raises(AttributeError):
        value.foo = 1


def test_events_of_different_messages_differ(codec):
    a = parse(codec, sf_frame("D", [(11, "C-1"), (44, "1")])).event()
    b = parse(codec, sf_frame("D", [(11, "C-1"), (44, "2")])).event()
    assert a != b and a.currhashcode != b.currhashcode


def test_bridge_metadata_reads_alike_on_the_message_and_its_event():
    msg = VovEzova().parse_pairs([("35", "D"), ("11", "C"), ("TECH.CLIENTID", "X"), ("TECH.ABC", "Y")])
    assert list(msg.metadata.items()) == [("tech.abc", "Y"), ("tech.clientid", "X")]
    assert list(msg.event().metadata.items()) == list(msg.metadata.items())


@pytest.mark.parametrize("name, doc", [
    ("currhashcode", "The XXH3-64 of what the event states."),
    ("curruuid", "The event's identity: UUIDv7 ordered by millisecond and sequence, with a content payload seeded "
                 "by its cross hash."),
    ("crossuuid", "The identity every event of one chain shares, derived from the code they share; the event's own "
                  "where it names none."),
])
def test_the_event_identities_say_what_they_are(name, doc):
    assert getattr(OperationEventData, name).__doc__ == doc
