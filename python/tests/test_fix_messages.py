"""FIX messages from captured lines: frames in every separator spelling against
simplefix both ways, the forms a capture writes, typed values, identities,
the refusals, and the line streams on one and many threads."""
import copy
import datetime
import json
import re
import subprocess
import sys
import uuid
from decimal import Decimal

import pytest
import simplefix
import simplefix.constants as sf

from kestrum._native import DataType, Field, FixMsg, FixRegistry, VovEzova

# The separators captured lines use: SOH, a bar, SOH's printable spellings, the
# EOT ETX pair and the doubled bullet and white rectangle.
SEPARATORS = [b"\x01", b"|", b"^A", b"\\x01", b"<SOH>", b"{SOH}", b"\x04\x03", "\u2022\u2022".encode(),
              "\u25af\u25af".encode()]


# The anomaly of a value read otherwise than stated, before the text read.
CLEANED = "expected a value without control characters or bytes that are not UTF-8, read without them as "


def fixed(name, tag, dtype="utf8", idmap=None):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    if idmap is not None:
        f.metadata["FIX:idmap"] = idmap
    return f


def member(name, tag, dtype="string"):
    return {"name": name, "dtype": {"type": dtype}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}


def group(name, counter, members):
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
    return {"name": name, "nullable": True, "metadata": {"FIX:counter": str(counter)},
            "dtype": {"type": "serie", "field": item}}


def simplefix_tags():
    seen_tags, seen_names, out = set(), set(), []
    for attr in sorted(dir(sf)):
        if not attr.startswith("TAG_"):
            continue
        name, tag = attr[4:], int(getattr(sf, attr))
        if tag in seen_tags or name.lower() in seen_names or 65000 <= tag <= 65099:
            continue
        seen_tags.add(tag)
        seen_names.add(name.lower())
        out.append((name, tag))
    return out


PARTIES = group("Parties", 453, [member("PartyID", 448), member("PartyIDSource", 447), member("PartyRole", 452)])
MDENTRIES = group("MDEntries", 268, [member("MDEntryType", 269), member("MDEntryPx", 270),
                                     member("MDEntrySize", 271), PARTIES])


@pytest.fixture(scope="module")
def registry():
    tags = simplefix_tags()
    held = {tag for _, tag in tags}
    extra = [("NoPartyIDs", 453), ("PartyID", 448), ("PartyIDSource", 447), ("PartyRole", 452),
             ("NoMDEntries", 268), ("MDEntryType", 269), ("MDEntryPx", 270), ("MDEntrySize", 271),
             ("RawDataLength", 95), ("RawData", 96), ("Headline", 148)]
    tags += [(name, tag) for name, tag in extra if tag not in held]
    counters = {453, 268}
    kinds = {453: "int32", 268: "int32", 96: "binary"}
    reg = FixRegistry.from_fields([fixed(name, tag, kinds.get(tag, "utf8")) for name, tag in tags])
    reg.insert(Field.from_json(json.dumps(PARTIES)))
    reg.insert(Field.from_json(json.dumps(MDENTRIES)))
    return reg


@pytest.fixture(scope="module")
def codec(registry):
    return VovEzova(registry, threads=1)


def frame(pairs, separator=b"\x01"):
    return b"".join(str(t).encode() + b"=" + v + separator for t, v in pairs)


ORDER = [(8, b"FIX.4.4"), (35, b"D"), (49, b"BUYER"), (56, b"SELLER"), (34, b"12"),
         (52, b"20240131-23:59:59.123"), (11, b"ORD-1"), (453, b"2"), (448, b"P1"), (447, b"D"), (452, b"1"),
         (448, b"P2"), (452, b"3"), (55, b"IBM"), (54, b"1"), (38, b"100"), (44, b"12.50"), (58, b"")]
SNAPSHOT = [(8, b"FIX.4.4"), (35, b"W"), (49, b"FEED"), (56, b"CLIENT"), (34, b"7"),
            (52, b"20240131-08:00:00.000"), (262, b"REQ-9"), (55, b"EURUSD"), (268, b"2"),
            (269, b"0"), (270, b"1.0850"), (271, b"1000000"), (453, b"1"), (448, b"BANK-A"), (452, b"7"),
            (269, b"1"), (270, b"1.0852"), (271, b"500000"), (453, b"2"), (448, b"BANK-B"), (452, b"7"),
            (448, b"BANK-C"), (452, b"7")]
MESSAGES = {"order": ORDER, "snapshot": SNAPSHOT}

# What each top-level tag reads as, by the holder that owns it.
AMOUNTS = {38, 44}


def expected(tag, text):
    if tag == 34:
        return int(text)
    if tag == 52:
        return datetime.datetime.strptime(text.decode(), "%Y%m%d-%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    if tag in AMOUNTS:
        return Decimal(text.decode())
    return text.decode()


def top_level(pairs):
    """The tags outside every group, with their values."""
    out, inside = {}, False
    for tag, value in pairs:
        if tag in (453, 268):
            inside = True
            continue
        if inside and tag in (448, 447, 452, 269, 270, 271):
            continue
        inside = False
        if value:
            out[tag] = value
    return out


@pytest.mark.parametrize("separator", SEPARATORS, ids=repr)
@pytest.mark.parametrize("name", MESSAGES)
def test_simplefix_frames_read_by_tag_and_path_in_every_separator(codec, name, separator):
    pairs = MESSAGES[name]
    sfm = simplefix.FixMessage()
    for tag, value in pairs[1:]:
        if tag != 8:
            sfm.append_pair(tag, value)
    sfm.append_pair(8, pairs[0][1], header=True)
    encoded = sfm.encode()
    line = encoded.replace(b"\x01", separator)
    [msg] = list(codec.parse_line(b"2024-01-31 INFO Sending " + line))
    for tag, value in top_level(pairs).items():
        assert msg.by_tag(tag).as_py() == expected(tag, value), tag
    if name == "order":
        assert msg.get("Parties[0].PartyID").as_py() == "P1"
        assert msg.get("Parties[0].PartyIDSource").as_py() == "D"
        assert msg.get("Parties[1].PartyRole").as_py() == "3"
        assert msg.get("Parties[1].PartyIDSource").is_null()
        assert msg.get(58) is None  # an empty value states nothing
    else:
        assert msg.get("MDEntries[1].MDEntryPx").as_py() == "1.0852"
        assert msg.by_path("MDEntries[1].Parties[1].PartyID").as_py() == "BANK-C"
        assert msg.by_path("MDEntries[0].Parties[0].PartyRole").as_py() == "7"
    assert msg.header().msgdirection == "S"
    assert msg.anomalies == []


def simplefix_reframed(written):
    """The frame simplefix builds of the pairs a written frame states: simplefix computes the
    BodyLength and CheckSum itself, so the two agree only when ours are right."""
    parser = simplefix.FixParser()
    parser.append_buffer(written)
    read = parser.get_message()
    assert read is not None and parser.get_message() is None
    again = simplefix.FixMessage()
    for tag, value in read.pairs:
        if tag not in (b"8", b"9", b"10"):
            again.append_pair(tag, value)
    again.append_pair(8, read.get(8), header=True)
    return read, again.encode()


@pytest.mark.parametrize("name", MESSAGES)
def test_into_bytes_writes_the_frame_simplefix_encodes(codec, name):
    pairs = MESSAGES[name]
    [msg] = list(codec.parse_line(frame(pairs)))
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    # BeginString, BodyLength and MsgType lead, the header follows in its fixed order,
    # CheckSum closes the frame.
    tags = [int(t) for t, _ in read.pairs]
    assert tags[:7] == [8, 9, 35, 49, 56, 34, 52] and tags[-1] == 10
    assert sorted((int(t), v) for t, v in read.pairs if t not in (b"9", b"10")) == sorted((t, v) for t, v in pairs if v)
    assert msg.into_text() == written.decode()
    # What the system writes, it reads back: one frame stating the same content.
    [back] = list(codec.parse_line(written))
    assert [e for e in back.entries() if e[0] != 9] == msg.entries()


def test_a_held_body_length_and_checksum_are_computed_anew(codec):
    stale = frame([(8, b"FIX.4.4"), (9, b"999"), (35, b"D"), (11, b"A"), (10, b"000")])
    [msg] = list(codec.parse_line(stale))
    # The held values stay readable; the frame states the ones computed over what it writes.
    assert msg.get(9).as_py() == "999" and msg.get(10).as_py() == "000"
    assert msg.into_bytes(124) == b"8=FIX.4.4|9=10|35=D|11=A|10=176|"
    assert msg.into_text("|") == "8=FIX.4.4|9=10|35=D|11=A|10=176|"
    assert msg.into_bytes() == simplefix_reframed(msg.into_bytes())[1]
    changed = copy.copy(msg)
    changed.set(58, "a longer note")
    written = changed.into_bytes()
    assert written == simplefix_reframed(written)[1]
    assert b"\x019=27\x01" in written and written != msg.into_bytes()
    # A frame simplefix framed comes back byte for byte.
    sfm = simplefix.FixMessage()
    for tag, value in [(35, b"D"), (11, b"ORD-1"), (55, b"IBM")]:
        sfm.append_pair(tag, value)
    sfm.append_pair(8, b"FIX.4.4", header=True)
    assert codec.parse_fix_line(sfm.encode()).into_bytes() == sfm.encode()


def test_into_text_separator_and_printable_values(codec):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|58=note|")
    assert msg.into_text() == msg.into_text("\x01") == msg.into_bytes().decode()
    # The separator's UTF-8 bytes count towards BodyLength and CheckSum.
    assert msg.into_text("\u20ac") == "8=FIX.4.4\u20ac9=24\u20ac35=D\u20ac11=A\u20ac58=note\u20ac10=117\u20ac"
    refusals = [("||", ValueError, "expected a string of length 1"), ("", ValueError, "expected a string of length 1"),
                (5, TypeError, "'int' object is not an instance of 'str'"),
                (None, TypeError, "'NoneType' object is not an instance of 'str'"),
                (b"|", TypeError, "'bytes' object is not an instance of 'str'")]
    for separator, error, message in refusals:
        with pytest.raises(error, match=message) as caught:
            msg.into_text(separator)
        assert "while processing 'separator'" in caught.value.__notes__, separator
    # The registry spells the fields as the simplefix constants do (TEXT, SYMBOL).
    cases = [(58, "TEXT", "a\tb", False), (58, "TEXT", "a\x85b", False), (58, "TEXT", "a\x7fb", False),
             (58, "TEXT", "a\x9fb", False), (58, "TEXT", "a\xa0b", True), (58, "TEXT", "caf\u00e9", True),
             (55, "SYMBOL", "I\x02BM", False), (55, "SYMBOL", "IBM", True)]
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        member("BeginString", 8), member("MsgType", 35), member("ClOrdID", 11), member("Text", 58),
        member("Symbol", 55)]}}))
    for tag, name, value, printable in cases:
        # A row may hold what no write states: the frame carries it as held.
        held = FixMsg(root, {"BeginString": "FIX.4.4", "MsgType": "D", "ClOrdID": "A",
                             "Text" if tag == 58 else "Symbol": value}, codec.registry)
        assert b"\x01%d=%s\x01" % (tag, value.encode()) in held.into_bytes()
        if printable:
            assert held.into_text() == held.into_bytes().decode()
        else:
            with pytest.raises(ValueError, match=f"^invalid record value at {name}: expected a printable value, "
                                                 "got a control byte$"):
                held.into_text()


def test_a_control_byte_refusal_names_the_entry_as_its_message_spells_it():
    # The registry defines no tag 5010: the entry keeps the name its row gave it.
    desk = Field("DeskNote", "utf8")
    desk.metadata["FIX:tag"] = "5010"
    msgtype = Field("MsgType", "utf8")
    msgtype.metadata["FIX:tag"] = "35"
    root = Field("order", DataType.from_fields([msgtype, desk]), False)
    msg = FixMsg(root, {"MsgType": "D", "DeskNote": "a\tb"}, FixRegistry())
    assert msg.entries()[-1] == (5010, "DeskNote", "a\tb", [])
    with pytest.raises(ValueError) as refused:
        msg.into_text()
    assert refused.value.args == ("invalid record value at DeskNote: expected a printable value, got a control byte",)


def test_data_fields_keep_their_stated_bytes(codec):
    for separator in SEPARATORS:
        raw = b"a=1" + separator + b"b|c"
        pairs = [(8, b"FIX.4.4"), (35, b"B"), (95, b"%d" % len(raw)), (96, raw), (148, b"news")]
        [msg] = list(codec.parse_line(frame(pairs, separator)))
        assert msg.get(96).as_py() == raw, separator
        assert msg.get(148).as_py() == "news"


# XML text holds the separator: XmlData whose length does not settle its
# end runs to the separator in front of its frame's CheckSum.
@pytest.mark.parametrize("line, xml, later", [
    (b"8=FIX.4.4|35=n|212=99|213=<a>|b=c</a>|10=000|", b"<a>|b=c</a>", []),
    (b"8=FIX.4.4|35=n|213=<a>||</a>| 10=000|", b"<a>||</a>", []),
    (b"8=FIX.4.4|35=n|212=3|213=<a>|</a>|10=000|", b"<a>", []),  # the stated length settles it
    # No CheckSum in its own frame: the separator cuts it.
    (b"8=FIX.4.4|35=n|213=<a>|</a>|8=FIX.4.4|35=D|10=000|", b"<a>", ["D"]),
    (b"8=FIX.4.4|35=n|213=<a>|</a>", b"<a>", []),
])
@pytest.mark.parametrize("separator", [b"|", b"\x01", b"<SOH>"])
def test_xml_data_runs_to_the_checksum(codec, line, xml, later, separator):
    msgs = list(codec.parse_line(line.replace(b"|", separator)))
    assert [m.msgtype for m in msgs] == ["n", *later]
    assert msgs[0].get(213).as_py() == xml.replace(b"|", separator)


@pytest.mark.parametrize("dtype", ["utf8", "binary", "large_binary"])
@pytest.mark.parametrize("stated, held", [
    (b" n/a ", None),   # a null spelling, trimmed and in any letter case
    (b"NULL", None),
    (b"N/A1", "N/A1"),  # no null spelling
    (b" raw ", " raw "),  # any other value as stated, untrimmed
])
def test_a_field_s_own_null_spellings_mean_nothing_was_sent_whatever_its_type(dtype, stated, held):
    blob = fixed("Blob", 5001, dtype)
    blob.metadata["FIX:nulls"] = ",N/A,,null"
    codec = VovEzova(FixRegistry.from_fields([fixed("MsgType", 35), blob]), null_values=[])
    [msg] = list(codec.parse_line(b"35=B|5001=" + stated + b"|"))
    value = msg.get(5001).as_py()
    assert value == (held if held is None or dtype == "utf8" else held.encode())


DATA = [
    # (the data values stated, each behind its RawDataLength; whether they are printable text)
    ([b"\xff\x01\xfe"], False),
    ([b"a=1|b\x01c"], False),
    ([b"caf\xc3\xa9"], True),
    ([b"abc", b"de|g\xff"], False),
    ([b" "], True),  # blanks are data, not an empty value
    ([b" \t "], False),
    # Bytes spelling what the codec takes for nothing sent are data too: they
    # once read as null, leaving the frame a RawDataLength with no RawData.
    ([b"none"], True),
    ([b" none "], True),
    ([b"null"], True),
    ([b"N/A"], True),
    ([b"abc", b"[n/a]"], True),
]


@pytest.mark.parametrize("values, printable", DATA, ids=repr)
def test_data_fields_are_bytes_on_the_wire_and_in_entries(codec, values, printable):
    pairs = [(8, b"FIX.4.4"), (35, b"B"), (148, b"news")]
    for value in values:
        pairs += [(95, b"%d" % len(value)), (96, value)]
    [msg] = list(codec.parse_line(frame(pairs)))
    stated = [e for e in msg.entries() if e[0] == 96]
    held = [stated[0][2]] if len(values) == 1 else [child[2] for child in stated[0][3]]
    assert held == values and all(type(v) is bytes for v in held)
    # Each data value goes out right behind its length, in the order stated.
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    assert [(int(t), v) for t, v in read.pairs if t in (b"95", b"96")] == [p for p in pairs if p[0] in (95, 96)]
    back = codec.parse_fix_line(written)
    assert [e for e in back.entries() if e[0] in (95, 96)] == [e for e in msg.entries() if e[0] in (95, 96)]
    # A text holds only printable UTF-8.
    if printable:
        assert msg.into_text() == written.decode()
    else:
        with pytest.raises(ValueError, match="^invalid record value at RAWDATA: expected a printable value, "
                                             "got a control byte$"):
            msg.into_text()


# A data field's length is written by the data field, right before its bytes:
# a length held without data (an empty RawData reads as nothing) is not
# written, where it once went out alone and a reader took the next field's
# bytes for the data it promised.
@pytest.mark.parametrize("stated", [[(95, b"0"), (96, b"")], [(95, b"4")], [(96, b"")], [(95, b"9"), (96, b"")]],
                         ids=["empty_data", "length_alone", "data_alone", "length_over_empty_data"])
def test_a_data_length_goes_out_only_with_its_data(codec, stated):
    [msg] = list(codec.parse_line(frame([(8, b"FIX.4.4"), (35, b"B"), (148, b"news")] + stated + [(58, b"x")])))
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    assert sorted((int(t), v) for t, v in read.pairs if int(t) not in (8, 9, 10)) == [(35, b"B"), (58, b"x"),
                                                                                   (148, b"news")]


@pytest.mark.parametrize("key", ["_8", "-35", "foo", "99999999999"])
@pytest.mark.parametrize("default_registry", [False, True], ids=["registry", "default"])
def test_keys_that_are_no_tags_are_left_out_of_the_frame_and_named(codec, key, default_registry):
    reader = VovEzova(threads=1) if default_registry else codec
    msg = reader.parse_fix_line(b"8=FIX.4.4|35=D|%s=X|11=A|" % key.encode())
    # The key is neither folded into a tag nor dropped: the message keeps it under its own
    # name, names it among its anomalies, and the frame leaves it out.
    assert msg.get(8).as_py() == "FIX.4.4" and msg.get(35).as_py() == "D"
    assert [e[1:3] for e in msg.entries() if e[0] == 0] == [(key, "X")]
    assert msg.anomalies == [(key, f'expected a FIX tag, a decimal integer from 1 to 2147483647, got "{key}"')]
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    assert [(int(t), v) for t, v in read.pairs if t not in (b"9", b"10")] == [(8, b"FIX.4.4"), (35, b"D"), (11, b"A")]
    assert msg.into_text() == written.decode()


def test_a_member_named_like_begin_string_is_no_second_frame():
    children = [{"name": "BeginString", "nullable": True, "dtype": {"type": "string"}, "metadata": {"FIX:tag": "8"}},
                {"name": "8", "nullable": True, "dtype": {"type": "string"}},
                {"name": "11", "nullable": True, "dtype": {"type": "string"}}]
    root = Field.from_json(json.dumps({"name": "m", "nullable": False, "dtype": {"type": "struct", "fields": children}}))
    msg = FixMsg(root, {"BeginString": "FIX.4.4", "8": "X", "11": "A"})
    for write in (msg.into_bytes, msg.into_text):
        with pytest.raises(ValueError, match="^invalid record value at .*: expected one frame, got a second$"):
            write()


@pytest.mark.parametrize("line, tag", [
    (b"8=FIX.4.4|35=D|11=A|11=B|55=X|", 11),
    (b"8=FIX.4.4|35=D|49=A|49=B|", 49),
    (b"8=FIX.4.4|35=D|35=X|11=A|", 35),
])
def test_a_typed_field_stated_twice_keeps_both_statements(codec, line, tag):
    msg = codec.parse_fix_line(line)
    # Both statements stay content: none is spelled as a summary of the two.
    stated = [child[2] for e in msg.entries() if e[0] == tag for child in e[3]]
    assert stated == [v.split(b"=")[1].decode() for v in line.split(b"|") if v.startswith(b"%d=" % tag)]
    written = msg.into_bytes()
    assert b"[2 items]" not in written
    read, _ = simplefix_reframed(written)
    assert [v.decode() for t, v in read.pairs if t == b"%d" % tag] == stated
    back = codec.parse_fix_line(written)
    assert [e for e in back.entries() if e[0] != 9] == msg.entries()


# ---- captured-line forms -------------------------------------------------------------------

LINE_FORMS = [
    # (line, msgtypes, direction, originator, conversation)
    (b"8=FIX.4.4|35=D|11=X|10=000|", ["D"], None, None, None),
    (b"out: 8=FIX.4.4|35=D|11=X|10=000|", ["D"], "S", None, None),
    (b"12:00:01 Receiving 8=FIX.4.4|35=8|11=X|10=000|", ["8"], "R", None, None),
    (b"Message received: 8=FIX.4.4|35=D|10=000| from (GW-1 as client)", ["D"], "R", None, None),
    (b"Message received: x from (GW-1 as client) 8=FIX.4.4|35=D|10=000|", ["D"], "R", "GW-1", None),
    # A word holding a no-break space is no originator.
    (b"Message received: x from (GW\xc2\xa01 as client) 8=FIX.4.4|35=D|10=000|", ["D"], "R", None, None),
    (b"Message received: x from ( as client) 8=FIX.4.4|35=D|10=000|", ["D"], "R", None, None),
    (b"Execution report from OMS type 8 {conversationId: c-42 } 8=FIX.4.4^A35=8^A10=000^A", ["8"], None, "OMS", "c-42"),
    (b"{conversationId:n/a} 8=FIX.4.4|35=8|10=000|", ["8"], None, None, None),
    (b"8=FIX.4.4|35=D|10=000|8=FIX.4.4|35=F|10=000|", ["D", "F"], None, None, None),
    (b"8=FIX.4.4|35=0|10=000|", [], None, None, None),
    (b"8=FIX.4.4|35=1|10=000|8=FIX.4.4|35=D|10=000|", ["D"], None, None, None),
    (b'{"event": "login"}', [], None, None, None),
    (b"no payload at all", [], None, None, None),
    (b"35=D\x0111=Y\x01", ["D"], None, None, None),
    (b"MsgType=D ClOrdID=BR-1 Symbol=IBM", ["D"], None, None, None),
]


@pytest.mark.parametrize("line, msgtypes, direction, originator, conversation", LINE_FORMS)
def test_captured_line_forms(codec, line, msgtypes, direction, originator, conversation):
    msgs = list(codec.parse_line(line))
    assert [m.msgtype for m in msgs] == msgtypes
    for m in msgs:
        assert m.header().msgdirection == direction
        assert m.capture().msgoriginator == originator
        assert m.capture().conversationid == conversation


def test_name_value_frames_resolve_names_to_definitions(codec):
    [msg] = list(codec.parse_line(b"MsgType=D ClOrdID=BR-1 Symbol=IBM Unknown-Key=v"))
    assert msg.by_tag(11).as_py() == "BR-1"
    assert msg.get("Symbol").as_py() == "IBM"
    assert msg.get("unknownkey").as_py() == "v"


def row_columns(msg):
    """The message's row children by their exact names: (value, metadata, nullable)."""
    fields = msg.field.into_arrow().type
    return {f.name: (v, f.metadata or {}, f.nullable) for f, v in zip(fields, msg.value.as_py())}


@pytest.fixture(scope="module")
def alias_codec():
    symbol, qty = fixed("Symbol", 55), fixed("OrderQty", 38, "int64")
    symbol.fix.names = ["Ticker", "Sym"]
    qty.fix.names = ["Qty"]
    return VovEzova(FixRegistry.from_fields([fixed("MsgType", 35), symbol, qty, fixed("Side", 54)]), threads=1)


@pytest.mark.parametrize("pairs, field, held, beside", [
    # The field's own name and its tag outrank every alias, an earlier alias a
    # later one; what loses goes to a text column named by the folded alias.
    ([("Sym", "A"), ("Symbol", "B")], "Symbol", "B", {"sym": "A"}),
    ([("Sym", "A"), ("55", "B")], "Symbol", "B", {"sym": "A"}),
    ([("Symbol", "A"), ("Sym", "B")], "Symbol", "A", {"sym": "B"}),
    ([("Sym", "A"), ("Ticker", "B")], "Symbol", "B", {"sym": "A"}),
    ([("Ticker", "A"), ("SYM", "B"), ("Sym", "C")], "Symbol", "A", {"sym": ["B", "C"]}),
    # One spelling stated twice keeps both values in its slot.
    ([("Sym", "A"), ("Sym", "B")], "Symbol", ["A", "B"], {}),
    ([("Sym", "A")], "Symbol", "A", {}),
    # A typed value that loses is kept as its text.
    ([("Qty", "5"), ("OrderQty", "6")], "OrderQty", 6, {"qty": "5"}),
])
def test_a_field_stated_under_several_spellings_keeps_the_highest(alias_codec, pairs, field, held, beside):
    msg = alias_codec.parse_pairs([("35", "D")] + pairs)
    assert msg.by_name(field).as_py() == held
    columns = row_columns(msg)
    assert {name: value for name, (value, meta, _) in columns.items() if b"FIX:alias" in meta} == beside
    for name in beside:
        assert columns[name][1][b"FIX:alias"] == field.encode() and columns[name][2]  # nullable
    # A kept spelling is held beside its field by design, never named as a key that is no tag.
    assert not [name for name, _ in msg.anomalies if name in beside]


@pytest.mark.parametrize("stated, miccode", [("XLON", "XLON"), ("X2AS", "X2AS"), (" XNAS ", "XNAS"), ("\tXLON", "XLON"),
                                             ("xlon", None), ("XLONX", None), ("XL-N", None), ("", None),
                                             (" xlon ", None)])
def test_a_market_identifier_under_an_alias_must_be_a_mic_as_written(stated, miccode):
    msg = VovEzova(threads=1).parse_pairs([("8", "FIX.4.4"), ("35", "D"), ("instrument[exchange]", stated)])
    assert (msg.miccode and msg.miccode.as_py()) == miccode
    refusal = ("instrument[exchange]", "expected an ISO 10383 MIC, got " + stated)
    if miccode is None:
        # The anomaly comes first; the text stays beside the field.
        assert msg.anomalies[0] == refusal
        value, meta, _ = row_columns(msg)["instrument[exchange]"]
        assert (value, meta[b"FIX:alias"]) == (stated, b"miccode")
    else:
        # A MIC stated with blanks around it is the MIC, with nothing to say.
        assert msg.anomalies == [] and msg.by_tag(65060).as_py() == miccode


@pytest.mark.parametrize("key, column", [("\u00c4_B", "\u00e4b"), ("\u00c9cole-Nord", "\u00e9colenord"),
                                         ("Foo_Bar", "foobar")])
def test_an_unknown_key_is_named_by_its_loose_spelling(codec, key, column):
    [msg] = list(codec.parse_line(b"8=FIX.4.4\x0135=D\x01" + key.encode() + b"=2\x01"))
    assert row_columns(msg)[column][0] == "2"


@pytest.mark.parametrize("line, stated", [
    # On a line whose fields are separated by blanks, a dictionary name
    # written with blanks inside it is one key.
    (b"35=D Order Qty=6 Side=1", {38: 6, 54: "1"}),
    (b"35=D ORDER QTY=6 Side=1", {38: 6, 54: "1"}),
    (b"MsgType=D Cl Ord ID=BR-1 Symbol=IBM", {11: "BR-1", 55: "IBM"}),
    (b"8=FIX.4.4 35=D Order-Qty=7 55=IBM", {38: 7, 55: "IBM"}),
])
def test_blank_separated_lines_read_dictionary_names_written_with_blanks(codec, line, stated):
    [msg] = list(codec.parse_line(line))
    assert {tag: msg.by_tag(tag).as_py() for tag in stated} == stated


def test_blank_separated_words_that_name_no_field_stay_apart(codec):
    [msg] = list(codec.parse_line(b"35=D Some Thing=5 Side=1"))
    assert msg.by_tag(54).as_py() == "1"
    assert row_columns(msg)["thing"][0] == "5"


def test_filters_and_unknown_lines(registry):
    keep_all = VovEzova(registry, exclude_msgtypes=[])
    [unknown] = list(keep_all.parse_line(b'{"event": "login"}'))
    assert unknown.msgtype == ""
    assert unknown.header().beginstring == "FIX.4.4"
    only_exec = VovEzova(registry, include_msgtypes=["8"])
    assert [m.msgtype for m in only_exec.parse_line(b"8=FIX.4.4|35=D|10=0|8=FIX.4.4|35=8|10=0|")] == ["8"]
    assert only_exec.exclude_msgtypes == []


def test_pre_split_pairs(codec):
    msg = codec.parse_pairs([("8", "FIX.4.4"), ("35", "D"), ("Parties[1].PartyID", "P2"), ("Symbol", "IBM")])
    assert msg.get("Parties[1].PartyID").as_py() == "P2"
    assert msg.get("Parties[0].PartyID") is None
    with pytest.raises(ValueError, match="at byte 16: expected one frame, got a second"):
        codec.parse_pairs([("8", "FIX.4.4"), ("35", "D"), ("10", "000"), ("8", "FIX.4.4")])
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        codec.parse_pairs([("8", "FIX.4.4", "x")])
    with pytest.raises(TypeError):
        codec.parse_pairs("8=FIX.4.4")


def test_parse_fix_line_takes_one_frame(codec):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|10=000|")
    assert msg.by_tag(11).as_py() == "A"
    with pytest.raises(ValueError, match="expected one frame, got a second"):
        codec.parse_fix_line(b"8=FIX.4.4|35=D|10=000|8=FIX.4.4|35=D|10=000|")


def test_line_door_refusals(codec):
    with pytest.raises(ValueError, match=r"^invalid fix expression at byte 0: expected a captured row, got no bytes$"):
        codec.parse_line(b"")
    with pytest.raises(TypeError) as info:
        codec.parse_line(bytearray(b"8=FIX.4.4|"))
    assert "while processing 'row'" in info.value.__notes__[0]


# ---- typed values --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def typed():
    reg = FixRegistry()
    for name, tag, dtype in [("MsgType", 35, "utf8"), ("TransactTime", 60, "timestamp[ns, UTC]"),
                             ("Price", 44, "decimal(18, 6)"), ("LastQty", 32, "decimal(18, 6)"),
                             ("ExpireTime", 126, "timestamp[ns, UTC]"), ("PossDupFlag", 43, "bool"),
                             ("LocateReqd", 114, "bool"), ("MaxFloor", 111, "int64")]:
        reg.insert(fixed(name, tag, dtype))
    return VovEzova(reg)


@pytest.mark.parametrize("text, instant", [
    ("20240131-23:59:59", datetime.datetime(2024, 1, 31, 23, 59, 59)),
    ("20240131-23:59:59.5", datetime.datetime(2024, 1, 31, 23, 59, 59, 500000)),
    ("20240131-23:59:59.123", datetime.datetime(2024, 1, 31, 23, 59, 59, 123000)),
    ("20240131-23:59:59.123456", datetime.datetime(2024, 1, 31, 23, 59, 59, 123456)),
    ("20240229-00:00:01.000000001", datetime.datetime(2024, 2, 29, 0, 0, 1)),
    ("20240131235959123", datetime.datetime(2024, 1, 31, 23, 59, 59, 123000)),
])
def test_fix_timestamps_read_as_datetime(typed, text, instant):
    [msg] = list(typed.parse_line(f"35=D|126={text}|".encode()))
    got = msg.by_tag(126).as_py()
    assert got.replace(tzinfo=None) - instant < datetime.timedelta(microseconds=1)
    assert msg.anomalies == []


@pytest.mark.parametrize("text", ["20230229-00:00:00", "20241301-00:00:00", "20240131-25:00:00", "yesterday"])
def test_bad_timestamps_are_null_and_an_anomaly(typed, text):
    [msg] = list(typed.parse_line(f"35=D|126={text}|".encode()))
    assert msg.get(126).is_null()
    [(name, reason)] = msg.anomalies
    assert name == "ExpireTime" and reason.endswith(", got " + text)


# The metadata tag holds a map: no one text after its "=" is one, so what a
# frame states under it is refused and named, while a bridge's own keys fill
# the map. (case, the pairs after the header, metadata, refused texts)
METADATA_STATEMENTS = [
    ("a word", b"65049=v", {}, ["v"]),
    ("a json object", b'65049={"a":"b"}', {}, ['{"a":"b"}']),
    ("a count", b"65049=0", {}, ["0"]),
    ("by name", b"metadata=v", {}, ["v"]),
    ("stated twice", b"65049=v|65049=w", {}, ["v", "w"]),
    ("beside a bridge key", b"65049=v|TECH.x=y", {"tech.x": "y"}, ["v"]),
    ("empty", b"65049=", {}, []),
]


@pytest.mark.parametrize("case, stated, metadata, refused", METADATA_STATEMENTS, ids=[c[0] for c in METADATA_STATEMENTS])
def test_what_a_frame_states_under_the_metadata_tag_is_read_or_named(case, stated, metadata, refused):
    codec = VovEzova(FixRegistry(), threads=1)
    [msg] = list(codec.parse_line(b"8=FIX.4.4|35=D|5000=v|5001=w|" + stated + b"|65076=v|10=000|"))
    assert msg.metadata == metadata
    assert [name for name, _ in msg.anomalies] == ["metadata"] * len(refused)
    assert [reason.rsplit(", got ", 1)[1] for _, reason in msg.anomalies] == refused
    assert all("expected map entries" in reason for _, reason in msg.anomalies)
    # The plain tags and the bridge identifier stay content.
    assert [(t, v) for t, _, v, _ in msg.entries()] == [(5000, "v"), (5001, "w"), (65076, "v")]


@pytest.fixture(scope="module")
def clocks():
    reg = FixRegistry()
    for name, tag, dtype in [("MsgType", 35, "utf8"), ("SendingTime", 52, "timestamp[ns, UTC]"),
                             ("ExpireTime", 126, "timestamp[ns, UTC]"), ("MDEntryDate", 272, "date32"),
                             ("MDEntryTime", 273, "time64[ns]"), ("TotalVolumeTradedTime", 388, "time32[ms]"),
                             ("LocalStamp", 5000, "timestamp[us]")]:
        reg.insert(fixed(name, tag, dtype))
    return VovEzova(reg)


@pytest.mark.parametrize("precision", [0, 3, 6])
def test_simplefix_clocks_read_back(clocks, precision):
    when = datetime.datetime(2024, 2, 29, 23, 59, 58, 123456, tzinfo=datetime.timezone.utc)
    out = simplefix.FixMessage()
    out.append_pair(35, "D")
    out.append_utc_timestamp(126, when, precision=precision)
    out.append_utc_time_only(273, when, precision=precision)
    out.append_utc_time_only(388, when, precision=min(precision, 3))
    [msg] = list(clocks.parse_line(out.encode(raw=True)))
    assert msg.anomalies == []
    kept = {0: 0, 3: 123000, 6: 123456}
    assert msg.by_tag(126).as_py() == when.replace(microsecond=kept[precision])
    assert msg.by_tag(273).as_py() == when.time().replace(microsecond=kept[precision])
    assert msg.by_tag(388).as_py() == when.time().replace(microsecond=kept[min(precision, 3)])


@pytest.mark.parametrize("tag, text, reason", [
    (273, "25:00:00", "expected a clock hour from 00 to 23 at byte 0"),
    (273, "24:00:00", "expected a clock hour from 00 to 23 at byte 0"),
    (388, "250000", "expected a clock hour from 00 to 23 at byte 0"),
    (273, "23:60:00", "clock reading out of range"),
    (273, "23:59:61", "clock reading out of range"),
    (273, "23:59:59.1234567891", "fraction must hold 1 to 9 digits"),
    (126, "20240131-24:00:00", "expected a clock hour from 00 to 23 at byte 9"),
    (126, "20240131-25:00:00Z", "expected a clock hour from 00 to 23 at byte 9"),
    (126, "20240131250000", "expected a clock hour from 00 to 23 at byte 8"),
    (126, "2024-01-31T25:00:00Z", "expected a clock hour from 00 to 23 at byte 11"),
    (5000, "20240131-24:00:00", "expected a clock hour from 00 to 23 at byte 9"),
    (5000, "20240131-23:59:60", "clock reading out of range"),
    (126, "20240131-23:59:59.1234567890", "fraction must hold 1 to 9 digits"),
    (272, "20240230", "no such day in this month"),
    (272, "20241301", "month must be 01 to 12"),
    (272, "20240100", "no such day in this month"),
])
def test_clock_and_date_fields_out_of_range_are_null_and_an_anomaly(clocks, tag, text, reason):
    [msg] = list(clocks.parse_line(f"35=D|{tag}={text}|".encode()))
    assert msg.get(tag).is_null()
    [(_, said)] = msg.anomalies
    assert reason in said and said.endswith(", got " + text)


def test_a_sending_time_past_hour_23_fails_the_message(clocks):
    with pytest.raises(ValueError, match="hour from 00 to 23"):
        list(clocks.parse_line(b"35=D|52=20240131-24:00:00|"))


def test_a_bad_clock_fails_the_message(typed):
    with pytest.raises(ValueError, match="transacttime"):
        list(typed.parse_line(b"35=D|60=not a time|"))


@pytest.mark.parametrize("text", ["12.5", "0.000001", "-3", "123456789012.123456"])
def test_prices_and_quantities_are_exact(typed, text):
    [msg] = list(typed.parse_line(f"35=D|44={text}|32={text}|".encode()))
    assert msg.by_tag(44).as_py() == Decimal(text)
    assert msg.by_tag(32).as_py() == Decimal(text)


def test_booleans_and_integers(typed):
    [msg] = list(typed.parse_line(b"35=D|43=Y|114=n|111=250|"))
    assert msg.header().possdupflag is True
    assert msg.by_tag(114).as_py() is False
    assert msg.by_tag(111).as_py() == 250


def test_identities_carry_uuid_bits_and_hash_alike_everywhere(codec):
    line = b"8=FIX.4.4|35=D|34=5|52=20240131-12:00:00.000|11=ORD-7|55=IBM|10=000|"
    [msg] = list(codec.parse_line(line))
    curr = uuid.UUID(msg.curruuid.as_py())
    cross = uuid.UUID(msg.crossuuid.as_py())
    assert (curr.version, curr.variant) == (7, uuid.RFC_4122)
    assert (cross.version, cross.variant) == (8, uuid.RFC_4122)
    assert msg.crosscode == "ORD-7"
    assert curr.int >> 80 == 1706702400000  # the millisecond leads
    script = (
        "import json, sys\n"
        "sys.path[:0] = " + repr(sys.path) + "\n"
        "from kestrum._native import Field, FixRegistry, VovEzova\n"
        "f = Field('Symbol', 'utf8'); f.metadata['FIX:tag'] = '55'\n"
        "c = VovEzova(FixRegistry.from_fields([f]))\n"
        "[m] = list(c.parse_line(" + repr(line) + "))\n"
        "print(m.currhashcode)\n"
    )
    here = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    there = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert here == there and int(here) > 0


# A short content, and one longer than the hash gathers before feeding it on
# (differing only in its last byte).
@pytest.mark.parametrize("same, other", [(b"A", b"B"), (b"A" * 1500, b"A" * 1499 + b"B")])
def test_sending_time_does_not_enter_the_content_hash(codec, same, other):
    a, = codec.parse_line(b"8=FIX.4.4|35=D|52=20240131-12:00:00.000|11=" + same + b"|10=0|")
    b, = codec.parse_line(b"8=FIX.4.4|35=D|52=20240131-12:00:05.000|11=" + same + b"|10=0|")
    c, = codec.parse_line(b"8=FIX.4.4|35=D|52=20240131-12:00:05.000|11=" + other + b"|10=0|")
    assert a.currhashcode == b.currhashcode != c.currhashcode
    assert a.curruuid != b.curruuid


# ---- faults --------------------------------------------------------------------------------

def test_a_huge_occurrence_index_is_refused(codec):
    msg = codec.parse_pairs([("35", "D"), ("Parties[4000000000].PartyID", "x"), ("Parties[1].PartyID", "y")])
    assert msg.get("Parties[1].PartyID").as_py() == "y"
    [(name, reason)] = msg.anomalies
    assert name == "Parties" and reason.endswith("got 4000000000")
    indexed = codec.parse_pairs([("35", "D"), ("Symbol[9000000000]", "x")])
    assert indexed.anomalies[0][1].endswith("got 9000000000")


def test_texts_given_to_a_group_by_index_are_recorded(codec):
    msg = codec.parse_pairs([("35", "D"), ("Parties[0]", "first"), ("Parties[2]", "third")])
    assert [a[1] for a in msg.anomalies] == ["expected a group occurrence, got the text first",
                                             "expected a group occurrence, got the text third"]
    assert msg.get("Parties").as_py() == [None, None, None]


def test_an_instant_outside_the_uuid_range_is_reported(codec):
    [msg] = list(codec.parse_line(b"8=FIX.4.4|35=D|52=19690101-00:00:00.000|11=A|10=0|"))
    assert uuid.UUID(msg.curruuid.as_py()).int == 0
    assert [a[0] for a in msg.anomalies] == ["curruuid"]


# ---- FixMsg -------------------------------------------------------------------------------

def test_fixmsg_from_a_row(registry):
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": "Symbol", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "55"}},
        {"name": "Price", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "44"}},
        {"name": "TECH.CLIENTID", "dtype": {"type": "string"}, "nullable": True}]}}))
    msg = FixMsg(root, {"Price": "10.5", "Symbol": "IBM", "TECH.CLIENTID": "c1"}, registry)
    # The child is spelled as the registry names tag 55.
    assert len(msg) == 1 and [k for k, _ in msg] == ["SYMBOL"]
    assert msg.by_tag(44).as_py() == Decimal("10.5")
    assert msg.metadata == {"TECH.CLIENTID": "c1"}
    assert repr(msg) == 'FixMsg("fix", 1 values)'
    assert msg.get("Nothing", 5) == 5
    with pytest.raises(KeyError, match="tag 9999"):
        msg[9999]
    with pytest.raises(KeyError, match="path A.B"):
        msg["A.B"]
    with pytest.raises(TypeError, match="a FIX tag must be an integer, not bool"):
        msg.get(True)
    # Key tags are signed 32-bit: a negative tag is looked up and misses, one past the range is refused.
    assert msg.get(-1) is None and msg.get(-1, 5) == 5 and msg.remove(-1) is None
    with pytest.raises(KeyError, match="tag -1"):
        msg[-1]
    for refused in (lambda: msg.get(2147483648), lambda: msg[4294967295], lambda: msg.remove(2147483648),
                    lambda: msg.set(-2147483649, "x")):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            refused()
    other = copy.copy(msg)
    assert other == msg and other.stable_hash() == msg.stable_hash()
    hash(msg)
    with pytest.raises(TypeError, match="a hashed FixMsg is frozen; copy it before mutation"):
        msg.set(55, "MSFT")
    other.set(55, "MSFT")
    assert other.by_tag(55).as_py() == "MSFT" and other != msg
    assert msg.into_row(root).as_py()[0] == "IBM"


# ---- streams ---------------------------------------------------------------------------------

def lines(n):
    return [b"8=FIX.4.4|35=D|34=%d|11=ORD-%d|10=000|" % (i, i) for i in range(n)]


def test_parse_lines_answers_in_order_on_any_number_of_threads(registry):
    source = lines(2000) + [b"8=FIX.4.4|35=0|10=000|"]
    one = [m.by_tag(11).as_py() for m in VovEzova(registry, threads=1).parse_lines(source)]
    many = [m.by_tag(11).as_py() for m in VovEzova(registry, threads=8).parse_lines(iter(source))]
    assert one == many == ["ORD-%d" % i for i in range(2000)]


@pytest.mark.parametrize("threads", [1, 8])
def test_an_iterable_failure_is_raised_where_it_happened(registry, threads):
    def source():
        for i, line in enumerate(lines(1500)):
            if i == 999:
                raise RuntimeError("source broke")
            yield line

    stream = VovEzova(registry, threads=threads).parse_lines(source())
    got = []
    with pytest.raises(RuntimeError, match="source broke"):
        for m in stream:
            got.append(m)
    assert len(got) == 999
    assert list(stream) == []


def test_bad_items_end_the_stream_after_the_lines_before(codec):
    stream = codec.parse_lines([lines(1)[0], 42, lines(2)[1]])
    assert next(stream).msgtype == "D"
    with pytest.raises(TypeError, match="a captured line must be bytes, bytearray, or memoryview"):
        next(stream)
    with pytest.raises(TypeError):
        codec.parse_lines(42)
    assert [m.msgtype for m in codec.parse_lines([bytearray(lines(1)[0]), memoryview(lines(1)[0])])] == ["D", "D"]


class _Line(bytes):
    pass


@pytest.mark.parametrize("threads", [1, 8])
def test_lines_of_every_kind_and_width_read_as_each_line_alone(registry, threads):
    # Wide and narrow lines alternate, so a line's pairs never carry over to
    # the next; every line is a fresh object gone once pulled, so no message
    # keeps a view of a line's bytes.
    def line(i):
        extra = b"".join(b"58=note %d-%d|" % (i, k) for k in range(i % 7 * 5))
        return b"8=FIX.4.4|35=D|34=%d|11=ORD-%d|%s55=S%d|10=000|" % (i, i, extra, i)

    kinds = [bytes, _Line, bytearray, memoryview]
    codec = VovEzova(registry, threads=threads)
    got = list(codec.parse_lines(kinds[i % 4](line(i)) for i in range(300)))
    import gc

    gc.collect()
    alone = VovEzova(registry, threads=1)
    assert got == [m for i in range(300) for m in alone.parse_line(line(i))]
    assert [m.by_tag(55).as_py() for m in got] == ["S%d" % i for i in range(300)]


def test_a_stream_dropped_midway_returns(registry):
    import time

    started = time.monotonic()
    stream = VovEzova(registry, threads=8).parse_lines(iter(lines(100000)))
    for _ in range(10):
        next(stream)
    del stream  # nothing runs on behind it: the rest of the lines is never read
    assert time.monotonic() - started < 5


def test_msgtype_identifier_values_read_a_message(registry):
    from kestrum._native import DataType

    reg = FixRegistry()
    for name, tag in [("MsgType", 35), ("ClOrdID", 11), ("Symbol", 55), ("SecurityID", 48)]:
        reg.insert(fixed(name, tag))
    message = Field("NewOrderSingle", DataType.from_fields([fixed("ClOrdID", 11), fixed("Symbol", 55),
                                                            fixed("SecurityID", 48)]), False)
    message.fix.msgtype = "D"
    message.metadata["FIX:identifiers"] = "ClOrdID,Symbol,SecurityID"
    reg.insert(message)
    view = reg.msgtype("D")
    [msg] = list(VovEzova(reg).parse_line(b"8=FIX.4.4|35=D|11=A-1|55=IBM|10=000|"))
    pairs = view.identifier_values(msg)
    assert [(f.name, v.as_py()) for f, v in pairs] == [("ClOrdID", "A-1"), ("Symbol", "IBM")]
    [empty] = list(VovEzova(reg).parse_line(b"8=FIX.4.4|35=D|10=000|"))
    assert view.identifier_values(empty) == []
    with pytest.raises(TypeError) as info:
        view.identifier_values("not a message")
    assert "while processing 'message'" in info.value.__notes__[0]


# ---- FIXML rows ----------------------------------------------------------------------------

def fixml_row():
    import xml.etree.ElementTree as ET

    root = ET.Element("FIXML", {"v": "5.0"})
    order = ET.SubElement(root, "Order", {"ID": "ORD-9", "Side": "2", "Txt": "a & b < c", "MsgType": "D"})
    ET.SubElement(order, "Instrmt", {"Sym": "IBM"})
    ET.SubElement(order, "OrdQty", {"Qty": "300"})
    return ET.tostring(root)


@pytest.fixture(scope="module")
def fixml_codec():
    reg = FixRegistry()
    for name, tag, alias in [("MsgType", 35, None), ("ClOrdID", 11, "ID"), ("Side", 54, None),
                             ("Text", 58, "Txt"), ("Symbol", 55, "Sym"), ("OrderQty", 38, "Qty")]:
        f = fixed(name, tag)
        if alias:
            f.metadata["FIX:names"] = json.dumps([alias])
        reg.insert(f)
    return VovEzova(reg)


def test_fixml_rows_read_their_attributes_as_written(fixml_codec):
    from lxml import etree

    body = fixml_row()
    tree = etree.fromstring(body)
    expected = {}
    for element in tree.iter():
        expected.update(element.attrib)
    msg = fixml_codec.parse_fixml_line(body)
    [line] = list(fixml_codec.parse_line(b"IN " + body))
    for m in (msg, line):
        assert m.by_tag(11).as_py() == expected["ID"]
        assert m.by_tag(54).as_py() == expected["Side"]
        assert m.by_tag(55).as_py() == expected["Sym"]
        assert m.by_tag(38).as_py() == Decimal(expected["Qty"])
        assert m.get("v").as_py() == expected["v"]
    # The value is the attribute as written: references are not resolved.
    assert msg.text == "a &amp; b &lt; c"
    assert expected["Txt"] == "a & b < c"


@pytest.mark.parametrize("body, message", [
    (b'<Order ID="1"/><Order ID="2"/>', "expected one frame, got a second"),
    (b'<Order ID="1">', "invalid fixml expression at byte"),
    (b'<!DOCTYPE r [<!ENTITY a "aaaa">]><Order ID="&a;"/>', "invalid fixml expression at byte"),
    (b'<!DOCTYPE r SYSTEM "file:///etc/passwd"><Order ID="1"/>', None),
])
def test_fixml_refusals(fixml_codec, body, message):
    if message is None:  # an external DTD is never loaded
        assert fixml_codec.parse_fixml_line(body).by_tag(11).as_py() == "1"
        return
    with pytest.raises(ValueError, match=message):
        fixml_codec.parse_fixml_line(body)


# ---- codes through the registry's code sets ----------------------------------------------

def constants(prefix):
    return {name[len(prefix):]: value.decode() for name, value in vars(simplefix).items() if name.startswith(prefix)}


SIDES = {"BUY": "BUY", "SELL": "SELL", "BUY_MINUS": "BUYMINUS", "SELL_PLUS": "SELLPLUS", "SELL_SHORT": "SSHORT",
         "SELL_SHORT_EXEMPT": "SSHORTEX", "UNDISCLOSED": "UNDISC", "CROSS": "CROSS", "CROSS_SHORT": "CROSSSH",
         "CROSS_SHORT_EXEMPT": "CROSSSHX", "AS_DEFINED": "ASDEF", "OPPOSITE": "OPPOSITE", "SUBSCRIBE": "SUBSCR",
         "REDEEM": "REDEEM", "LEND": "LEND", "BORROW": "BORROW", "SELL_UNDISCLOSED": "SELLUND"}


@pytest.fixture(scope="module")
def coded():
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    # A venue's own spellings beside the standard codes: "b" for a short sale, "z" for filled.
    reg.set_codeset("sidecodeset", [{"value": code, "name": name.replace("_", " ").title()}
                                    for name, code in constants("SIDE_").items()] + [{"value": "b", "name": "SSHORT"}])
    reg.set_codeset("ordstatuscodeset", [{"value": code, "name": name.replace("_", " ").title()}
                                         for name, code in constants("ORDSTATUS_").items()] +
                    [{"value": "z", "name": "80FILLED"}])
    for name, tag, dtype, codeset in [("Side", 54, "side", "sidecodeset"), ("OrdStatus", 39, "state", "ordstatuscodeset"),
                                      ("TimeInForce", 59, "timeinforce", None)]:
        f = fixed(name, tag, dtype)
        if codeset:
            f.metadata["FIX:codeset"] = codeset
        reg.insert(f)
    return VovEzova(reg)


def test_sides_states_and_times_in_force_read_through_code_sets(coded):
    for name, code in constants("SIDE_").items():
        [msg] = list(coded.parse_line(f"35=D|54={code}|".encode()))
        assert msg.by_tag(54).as_py() == SIDES[name], name
    [venue] = list(coded.parse_line(b"35=8|54=b|39=z|"))
    assert venue.by_tag(54).as_py() == "SSHORT"
    assert venue.by_tag(39).as_py() == "80FILLED"
    [filled] = list(coded.parse_line(b"35=8|39=2|59=1|"))
    assert filled.by_tag(39).as_py() == "80FILLED"
    assert filled.by_tag(59).as_py() == "1"


@pytest.mark.parametrize("stated, written", [
    (b"54=1", b"54=1"),
    (b"54=Buy", b"54=1"),
    (b"54=sell", b"54=2"),
    # The venue's own short-sale code is the one named SSHORT.
    (b"54=b", b"54=b"),
    # A time in force states no code set: its text goes out as it stands.
    (b"59=1", b"59=1"),
])
def test_coded_values_go_back_on_the_wire_as_their_codes(coded, stated, written):
    [msg] = list(coded.parse_line(b"8=FIX.4.4|35=D|" + stated + b"|10=000|"))
    assert b"\x01" + written + b"\x01" in msg.into_bytes()
    assert "|" + written.decode() + "|" in msg.into_text("|")


# The standard Side names: several differ from the stored side names (SellShort, SSHORT).
STANDARD_SIDES = [("1", "Buy"), ("2", "Sell"), ("3", "BuyMinus"), ("4", "SellPlus"), ("5", "SellShort"),
                  ("6", "SellShortExempt"), ("7", "Undisclosed"), ("8", "Cross"), ("9", "CrossShort"),
                  ("A", "CrossShortExempt"), ("B", "AsDefined"), ("C", "Opposite"), ("D", "Subscribe"),
                  ("E", "Redeem"), ("F", "Lend"), ("G", "Borrow"), ("H", "SellUndisclosed")]


@pytest.mark.parametrize("with_set", [False, True], ids=["no code set", "standard names"])
def test_a_side_goes_back_on_the_wire_as_its_side_code(with_set):
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    side = fixed("Side", 54, "side")
    if with_set:
        reg.set_codeset("sidecodeset", [{"value": code, "name": name} for code, name in STANDARD_SIDES])
        side.metadata["FIX:codeset"] = "sidecodeset"
    reg.insert(side)
    codec = VovEzova(reg)
    for code, _ in STANDARD_SIDES:
        [msg] = list(codec.parse_line(f"8=FIX.4.4|35=D|54={code}|10=000|".encode()))
        parser = simplefix.FixParser()
        parser.append_buffer(msg.into_bytes())
        assert parser.get_message().get(54) == code.encode(), code


def test_messages_pickle_with_their_registry(codec):
    import pickle

    line = b"8=FIX.4.4|35=D|34=5|49=A|52=20240131-12:00:00.000|11=ORD-7|44=10.5|58=note|453=1|448=P1|10=000|"
    [msg] = list(codec.parse_line(b"out: " + line))
    assert msg.header().msgdirection == "S"
    again = pickle.loads(pickle.dumps(msg))
    assert again == msg
    assert again.curruuid.as_py() == msg.curruuid.as_py() and again.currhashcode == msg.currhashcode
    assert again.into_bytes() == msg.into_bytes()
    assert again.header().msgdirection == "S" and again.text == "note"
    with pytest.raises(TypeError) as info:
        FixMsg._from_pickle("{}", "not bytes", "{}")
    assert "while processing 'value'" in info.value.__notes__[0]


@pytest.mark.parametrize("made", ["line", "mapping"])
def test_a_sending_time_the_intake_settled_is_carried_by_a_pickle(codec, registry, made):
    import pickle

    if made == "line":
        [msg] = list(codec.parse_line(b"8=FIX.4.4|35=D|11=ORD-7|"))
    else:
        root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
            {"name": "Symbol", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "55"}}]}}))
        msg = FixMsg(root, {"Symbol": "IBM"}, registry)
    assert msg.header().stated_sendingtime is False
    settled = msg.get(52).as_py()
    loads = [pickle.loads(pickle.dumps(msg)) for _ in range(2)]
    # Every copy states the instant the intake settled, never a new reading.
    assert [again.get(52).as_py() for again in loads] == [settled] * 2
    assert all(again.header().stated_sendingtime for again in loads)
    assert all(again.curruuid.as_py() == msg.curruuid.as_py() for again in loads)
    spelled = settled.strftime("%Y%m%d-%H:%M:%S").encode()
    assert all(b"52=" + spelled in again.into_bytes() for again in loads)
    assert pickle.loads(pickle.dumps(loads[0])) == loads[0]


@pytest.mark.parametrize("position, name, wrong, kind", [
    (0, "field", 5, "int"),
    (1, "value", bytearray(b"\x00"), "bytearray"),
    (1, "value", memoryview(b"\x00"), "memoryview"),
    (2, "registry", b"{}", "bytes"),
])
def test_pickled_documents_refuse_a_wrong_type_by_name(codec, position, name, wrong, kind):
    [msg] = list(codec.parse_line(b"8=FIX.4.4|35=D|52=20240131-12:00:00.000|11=ORD-7|10=000|"))
    state = list(msg.__reduce__()[1])
    expected = "bytes" if name == "value" else "str"
    state[position] = wrong
    with pytest.raises(TypeError) as info:
        FixMsg._from_pickle(*state)
    assert info.value.args == (f"'{kind}' object is not an instance of '{expected}'",)
    assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("line", [
    b"MsgType=D Parties[0]=PartyID=P1\x04\x03PartyRole=3 Parties[1]=PartyID=P2 Symbol=IBM",
    b"MsgType=D Parties[0]=PartyID=P1\x01PartyRole=3 Parties[1]=PartyID=P2 Symbol=IBM",
])
def test_bridge_frames_with_composed_values(codec, line):
    [msg] = list(codec.parse_line(line))
    assert msg.get("Parties[0].PartyID").as_py() == "P1"
    assert msg.get("Parties[0].PartyRole").as_py() == "3"
    assert msg.get("Parties[1].PartyID").as_py() == "P2"
    assert msg.by_tag(55).as_py() == "IBM"


def test_composed_pairs_split_by_member_names(codec):
    msg = codec.parse_pairs([("35", "D"), ("Parties[0]", "PartyID=P1 PartyRole=3"), ("Parties[1]", "no pairs here")])
    assert msg.get("Parties[0].PartyRole").as_py() == "3"
    assert [a[0] for a in msg.anomalies] == ["Parties[1]"]  # a text given to a group by its index


# ---- instrument and order facts -------------------------------------------------------------

@pytest.fixture(scope="module")
def instrument():
    reg = FixRegistry()
    for name, tag, dtype in [("MsgType", 35, "utf8"), ("Side", 54, "utf8"), ("Currency", 15, "utf8"),
                             ("SecurityIDSource", 22, "utf8"), ("SecurityID", 48, "utf8"), ("Symbol", 55, "utf8"),
                             ("LastMkt", 30, "utf8"), ("ExDestination", 100, "utf8"), ("OrdStatus", 39, "utf8"),
                             ("SecurityTradingStatus", 326, "int32"), ("TradSesStatus", 340, "int32"),
                             ("ExpireDate", 432, "date32"), ("TimeInForce", 59, "utf8"), ("CFICode", 461, "utf8"),
                             ("NoSecurityAltID", 454, "int32"), ("SecurityAltID", 455, "utf8"),
                             ("SecurityAltIDSource", 456, "utf8")]:
        reg.insert(fixed(name, tag, dtype))
    reg.insert(Field.from_json(json.dumps(group("secaltids", 454, [member("securityaltid", 455),
                                                                    member("securityaltidsource", 456)]))))
    return VovEzova(reg)


def test_instrument_and_order_facts(instrument):
    [msg] = list(instrument.parse_line(
        b"35=8|54=2|15=EUR|22=4|48=US0378331005|55=AAPL|30=xnas|100=XNAS|39=2|326=17|340=1|432=20240315|59=1|"
        b"461=ESVUFR|454=1|455=US5949181045|456=4|"))
    event = msg.event()
    assert event.side.as_py() == "SELL"
    assert event.currency.as_py() == "EUR" and event.ticker == "AAPL" and event.tif == "1"
    assert event.cficode.as_py() == "ESVUFR"
    assert event.miccode.as_py() == "XNAS"  # lower case is not a MIC; the next candidate stands
    assert event.state.as_py() == "80FILLED"
    assert event.tradable is True  # the trading status decides before the session's
    assert event.exprtime == 1710460800000000000
    assert event.securityids == {"ISIN": "US0378331005"}
    assert msg.anomalies == [("secaltids", "states ISIN:US5949181045 where ISIN:US0378331005 is already stated")]


# TimeInForce stands as its code: a spelled-out name reads as it, another short
# ASCII text is kept as stated, and a text the code cannot hold states none.
@pytest.mark.parametrize("stated, tif", [
    ("1", "1"), ("Good Till Cancel", "1"), ("good_till_cancel", "1"), ("day", "0"), ("GTC", "GTC"),
    ("GoodTillX", None), ("\u00e9t\u00e9", None),
])
def test_time_in_force_reads_as_its_code(instrument, stated, tif):
    [msg] = list(instrument.parse_line(b"35=D|54=1|55=IBM|59=" + stated.encode() + b"|"))
    assert msg.event().tif == tif


# A removed security or market code leaves the message: removing it again
# finds nothing, and what the content states is derived in its place.
@pytest.mark.parametrize("line, tag, code, left, securityids", [
    (b"35=8|", 65055, "US0378331005", None, {}),
    (b"35=8|22=4|48=US5949181045|", 65061, "BBG000B9XRY4", None, {"ISIN": "US5949181045"}),
    (b"35=8|", 65059, "AAPL US Equity", None, {}),
    (b"35=8|", 65060, "XNAS", None, {}),
    (b"35=8|30=XLON|", 65060, "XNAS", "XLON", {}),
])
def test_a_removed_instrument_code_leaves_the_message(instrument, line, tag, code, left, securityids):
    [msg] = list(instrument.parse_line(line))
    msg.set(tag, code)
    assert msg.get(tag).as_py() == code
    assert msg.remove(tag).as_py() == code
    assert (msg.get(tag) and msg.get(tag).as_py()) == left
    assert msg.event().securityids == securityids
    if left is None:
        assert msg.remove(tag) is None


@pytest.mark.parametrize("tag, fact, derived", [
    (54, "side", "UNKNOWN"),
    (15, "currency", "XXX"),
    (461, "cficode", None),
])
def test_a_removed_statement_takes_its_fact_away(instrument, tag, fact, derived):
    [msg] = list(instrument.parse_line(b"35=D|54=1|15=EUR|461=ESVUFR|59=0|"))
    msg.remove(tag)
    got = getattr(msg, fact)
    assert (got if got is None or isinstance(got, str) else got.as_py()) == derived


# A stated order state or expiry clock leaves with its statement: the message
# settles it from its content again.
@pytest.mark.parametrize("line, tag, stated, derived", [
    (b"35=D|", 65052, "40TRADE", "00UNKNOWN"),
    (b"35=8|39=2|", 65052, "40TRADE", "80FILLED"),
    (b"35=D|432=20240131|", 65053, datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc),
     datetime.datetime(2024, 1, 31, tzinfo=datetime.timezone.utc)),
])
def test_a_removed_state_or_expiry_is_settled_again(instrument, line, tag, stated, derived):
    [msg] = list(instrument.parse_line(line))
    before = msg.get(tag) and msg.get(tag).as_py()
    msg.set(tag, stated)
    assert msg.get(tag).as_py() == stated
    assert msg.remove(tag).as_py() == stated
    assert (msg.get(tag) and msg.get(tag).as_py()) == before
    assert before == derived


# The category (derived from the message type, or stated) and the sequence
# number leave the message when removed or set to None: nothing derives them
# again, and a second removal finds nothing.
@pytest.mark.parametrize("tag, stated, held, key", [
    (65054, None, 10, 65054),
    (65054, 7, 7, 65054),
    (65054, 7, 7, "msgcat"),
    (65054, 7, 7, None),  # set to None
    (65042, 5, 5, 65042),
    (65042, None, None, 65042),
])
def test_a_removed_category_or_sequence_number_leaves_the_message(tag, stated, held, key):
    msg = VovEzova(exclude_msgtypes=[]).parse_fix_line(b"8=FIX.4.4\x0135=D\x0149=A\x0156=B\x0110=000\x01")
    if stated is not None:
        msg.set(tag, stated)
    assert (msg.get(tag) and msg.get(tag).as_py()) == held
    if key is None:
        msg.set(tag, None)
    else:
        answered = msg.remove(key)
        assert (answered and answered.as_py()) == held
    assert msg.get(tag) is None
    assert msg.remove(tag) is None


@pytest.mark.parametrize("tag, value", [
    (65054, "x"), (65042, "five"), (65042, -1), (65017, "h"), (65018, 2**64), (65003, "noon"), (65023, 1.5),
])
def test_an_own_number_or_instant_a_write_does_not_type_is_refused(tag, value):
    msg = VovEzova(exclude_msgtypes=[]).parse_fix_line(b"8=FIX.4.4\x0135=D\x0149=A\x0156=B\x0134=3\x0110=000\x01")
    msg.set(65054, 7)
    before = msg.get(tag)
    with pytest.raises(ValueError):
        msg.set(tag, value)
    after = msg.get(tag)
    assert (after and after.as_py()) == (before and before.as_py())


def test_instrument_facts_read_values_of_any_kind_by_their_text():
    # A dictionary typing SecurityIDSource as an integer still names its
    # source; a CFI code is read in upper case.
    reg = FixRegistry()
    for name, tag, dtype in [("MsgType", 35, "utf8"), ("SecurityIDSource", 22, "int32"), ("SecurityID", 48, "utf8"),
                             ("CFICode", 461, "utf8")]:
        reg.insert(fixed(name, tag, dtype))
    [msg] = list(VovEzova(reg).parse_line(b"35=8|22=4|48=US0378331005|461=esvufr|"))
    assert msg.event().securityids == {"ISIN": "US0378331005"}
    assert msg.event().cficode.as_py() == "ESVUFR"


# SecurityID and SecurityIDSource stated more than once outside any group
# pair up in the order stated; pairs that do not match up are named.
@pytest.mark.parametrize("fields, securityids, anomalies", [
    (b"22=4|48=US0378331005|22=1|48=037833100|", {"ISIN": "US0378331005", "CUSIP": "037833100"}, []),
    (b"48=US0378331005|22=4|48=037833100|22=1|", {"ISIN": "US0378331005", "CUSIP": "037833100"}, []),
    (b"22=4|48=US0378331005|22=4|48=US5949181045|", {"ISIN": "US0378331005"},
     [("securityid", "states ISIN:US5949181045 where ISIN:US0378331005 is already stated")]),
    (b"22=4|48=US0378331005|48=037833100|", {},
     [("securityid", "expected a SecurityIDSource(22) for each SecurityID(48), got 1 for 2")]),
])
def test_security_identifiers_stated_twice_outside_a_group_pair_up(instrument, fields, securityids, anomalies):
    [msg] = list(instrument.parse_line(b"35=8|" + fields))
    assert (msg.event().securityids, msg.anomalies) == (securityids, anomalies)


def test_identifiers_the_source_refuses_are_recorded(instrument):
    [msg] = list(instrument.parse_line(b"35=8|22=4|48=US0378331006|55=[N/A]|"))
    assert msg.event().securityids == {}
    assert msg.event().ticker is None
    assert [a[0] for a in msg.anomalies] == ["securityid"]


@pytest.mark.parametrize("stated, currency, mic, isin", [
    # No currency, market or ISIN stated: the instrument id gives all three.
    (b"", "USD", "XNAS", "US0378331005"),
    # Stated ones stand; LastMkt names a market before the instrument id does.
    (b"15=EUR|30=XLON|", "EUR", "XLON", "US0378331005"),
    # A lower-case LastMkt is no market; the stated ISIN is kept.
    (b"22=4|48=US5949181045|30=xnas|", "USD", "XNAS", "US5949181045"),
])
def test_an_instrument_id_states_isin_market_and_currency(instrument, stated, currency, mic, isin):
    line = b"35=8|" + stated + b"454=1|455=US0378331005_XNAS_USD;x|456=OMSINSTRUMENTID|"
    [msg] = list(instrument.parse_line(line))
    event = msg.event()
    assert (event.currency.as_py(), event.miccode.as_py(), event.securityids["ISIN"]) == (currency, mic, isin)
    assert msg.anomalies == []


# The previous close a message states is its previous price; a close it no
# longer states, or one that reads as no decimal, gives none.
@pytest.mark.parametrize("line, prevpx", [
    (b"35=8|140=101.25|", Decimal("101.25")),
    (b"35=8|140= 7 |", Decimal(7)),
    (b"35=8|140=n/a|", None),
    (b"35=8|", None),
])
def test_the_previous_close_is_the_previous_price(instrument, line, prevpx):
    [msg] = list(instrument.parse_line(line))
    assert (msg.prevpx and msg.prevpx.as_py()) == prevpx
    msg.set(140, "99.5")
    assert msg.event().prevpx.as_py() == Decimal("99.5")
    msg.remove(140)
    assert msg.prevpx is None


def test_an_instrument_id_of_another_shape_states_nothing(instrument):
    [msg] = list(instrument.parse_line(b"35=8|454=1|455=US0378331005_XNA_USD|456=OMSINSTRUMENTID|"))
    assert msg.event().securityids == {"OMSINSTRUMENTID": "US0378331005_XNA_USD"}
    assert msg.event().currency.as_py() == "XXX" and msg.event().miccode is None


def untagged_child_message(name, value, tag=None):
    child = {"name": name, "dtype": {"type": "string"}, "nullable": True}
    if tag:
        child["metadata"] = {"FIX:tag": str(tag)}
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": "MsgType", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "35"}}, child]}}))
    return FixMsg(root, {"MsgType": "8", name: value}, FixRegistry())


@pytest.mark.parametrize("name, value, ids, anomalies", [
    ("Cusip", " n/a ", {}, []),
    ("Cusip", " 037833100 ", {"CUSIP": "037833100"}, []),
    ("isin_code", "us0378331005", {"ISIN": "US0378331005"}, []),
    ("Cusip", "037833101", {}, ["Cusip"]),
    ("TECH.CUSIP", "037833100", {}, []),
])
def test_children_named_for_a_source_state_its_code(name, value, ids, anomalies):
    msg = untagged_child_message(name, value)
    assert msg.securityids == ids
    # (A child no tag names is also named as left out of the frame.)
    assert [a[0] for a in msg.anomalies if "a FIX tag" not in a[1]] == anomalies


@pytest.mark.parametrize("stated, cfi", [
    ({"CFICode": "ESVUFR"}, "ESVUFR"),
    # A code that knows none of its attributes classifies nothing; one that
    # does not classify at all stands as stated.
    ({"CFICode": "ESXXXX"}, None),
    ({"CFICode": "XXXXXX"}, "XXXXXX"),
    # The detailed code a bridge states completes CFICode; stated letters
    # that disagree become X.
    ({"CFICode": "ESXXXX", "detailedcficode": "ESVUFR"}, "ESVUFR"),
    ({"CFICode": "ESVXXX", "detailedcficode": "ESXUFR"}, "ESVUFR"),
    ({"CFICode": "ESVUFR", "detailedcficode": "ESNUFR"}, "ESXUFR"),
    ({"detailedcficode": "esvufr"}, "ESVUFR"),
])
def test_the_classification_merges_the_detailed_code(stated, cfi):
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": "CFICode", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "461"}},
        {"name": "detailedcficode", "dtype": {"type": "string"}, "nullable": True}]}}))
    msg = FixMsg(root, stated, FixRegistry())
    assert (None if msg.cficode is None else msg.cficode.as_py()) == cfi


# A fact is read from its tag's text with white space of every kind trimmed.
@pytest.mark.parametrize("stated, fact, held", [
    ({"Symbol": "IBM\n"}, "ticker", "IBM"),
    ({"Symbol": "\r\n"}, "ticker", None),
    ({"Currency": "\r\nEUR\r\n"}, "currency", "EUR"),
    ({"CFICode": "\fESVUFR\v"}, "cficode", "ESVUFR"),
])
def test_a_fact_is_read_from_its_text_trimmed_of_white_space(stated, fact, held):
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": name, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}
        for name, tag in [("Symbol", 55), ("Currency", 15), ("CFICode", 461)]]}}))
    got = getattr(FixMsg(root, stated, FixRegistry()), fact)
    assert (got if got is None or isinstance(got, str) else got.as_py()) == held


def test_the_bridge_instrument_columns_are_checked_not_added():
    msg = untagged_child_message("omsinstrumentid", "x" * 40, tag=65076)
    assert msg.securityids == {}
    assert msg.anomalies == [("omsinstrumentid", "invalid record value at OMSINSTRUMENTID: expected a OMSINSTRUMENTID "
                                                 "code, got 40 bytes, over the 32 the source allows")]


def digest_feed(*entries):
    """The bytes a digest is fed for (tag, name or None, value or None[, children]) entries."""
    import struct

    out = b""
    for tag, name, value, *children in entries:
        out += struct.pack(">I", tag)
        if tag == 0:
            out += struct.pack(">I", len(name)) + name
        out += struct.pack(">I", 0) if value is None else struct.pack(">I", len(value)) + value
        kids = children[0] if children else []
        out += struct.pack(">I", len(kids)) + digest_feed(*kids)
    return out


@pytest.mark.parametrize("build, fed", [
    # The header and lifted facts lead (BeginString, BodyLength and CheckSum
    # left out), the content follows in row order.
    (lambda codec: next(iter(codec.parse_line(b"8=FIX.4.4|9=12|35=D|11=O1|55=IBM|9999=x|10=000|"))),
     digest_feed((35, None, b"D"), (11, None, b"O1"), (55, None, b"IBM"), (9999, None, b"x"))),
    # A child no dictionary explains is fed under tag 0 with its name.
    (lambda codec: untagged_child_message("Foo", "x"), digest_feed((35, None, b"8"), (0, b"Foo", b"x"))),
    # A group: its count, then each occurrence (a valueless entry) with its members.
    (lambda codec: next(iter(codec.parse_line(b"8=FIX.4.4|35=D|453=2|448=A|452=1|448=B|10=000|"))),
     digest_feed((35, None, b"D"), (453, None, b"2", [
         (0, b"item", None, [(448, None, b"A"), (452, None, b"1")]),
         (0, b"item", None, [(448, None, b"B")])]))),
])
def test_the_digest_is_xxh3_128_of_the_wire_entries(codec, build, fed):
    import xxhash

    assert build(codec).digest() == xxhash.xxh3_128(fed).digest()


def content_message(child, value):
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": "MsgType", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "35"}}, child]}}))
    return FixMsg(root, {"MsgType": "8", child["name"]: value}, FixRegistry())


TEXT = {"type": "string"}
REPEATED = {"name": "Account", "nullable": True, "metadata": {"FIX:tag": "1"},
            "dtype": {"type": "serie", "field": {"name": "item", "nullable": True, "dtype": TEXT}}}
COMPONENT = {"name": "Instrument", "nullable": True, "dtype": {"type": "struct", "fields": [
    {"name": "Symbol", "nullable": True, "dtype": TEXT, "metadata": {"FIX:tag": "55"}}]}}


# The content lists what the children state, as the wire writes it: a
# statement holding a null, and a child holding nothing but nulls, are left
# out of the entries and of the digest alike.
@pytest.mark.parametrize("child, value, entries, wire", [
    (REPEATED, ["A", None, "B"], [(1, "Account", None, [(0, "item", "A", []), (0, "item", "B", [])])], b"1=A|1=B|"),
    (REPEATED, [None, None], [], b""),
    (COMPONENT, {"Symbol": None}, [], b""),
    (COMPONENT, {"Symbol": "IBM"}, [(0, "Instrument", None, [(55, "Symbol", "IBM", [])])], b"55=IBM|"),
], ids=["a null statement", "only null statements", "a component of nulls", "a component"])
def test_the_content_entries_list_only_stated_values(child, value, entries, wire):
    import xxhash

    msg = content_message(child, value)
    assert msg.entries() == entries
    assert msg.into_bytes(124) == b"35=8|" + wire
    feed = [(t, n.encode() if t == 0 else None, v and v.encode(), [(ct, cn.encode() if ct == 0 else None,
                                                                  cv.encode(), []) for ct, cn, cv, _ in kids])
            for t, n, v, kids in entries]
    assert msg.digest() == xxhash.xxh3_128(digest_feed((35, None, b"8"), *feed)).digest()


DIGEST_BASE = b"8=FIX.4.4|9=12|35=D|34=5|49=BUYER|56=SELLER|52=20240131-12:00:00.000|11=O1|38=100|44=10.5|55=IBM|10=000|"


@pytest.mark.parametrize("old, new, alike", [
    # A resend, another frame, sequence number, route or sending time is
    # the same message.
    (b"|55=", b"|97=Y|122=20240131-11:00:00.000|55=", True),
    (b"8=FIX.4.4|9=12|", b"8=FIXT.1.1|9=99|", True),
    (b"|10=000|", b"|10=123|", True),
    (b"34=5", b"34=6", True),
    (b"49=BUYER|56=SELLER", b"49=OTHER|56=DESK", True),
    (b"52=20240131-12:00:00.000", b"52=20240131-12:00:01.000", True),
    # What the message says is not.
    (b"35=D", b"35=G", False),
    (b"11=O1", b"11=O2", False),
    (b"38=100", b"38=200", False),
    (b"44=10.5", b"44=10.6", False),
    (b"|55=", b"|58=hello|55=", False),
    (b"55=IBM", b"55=MSFT", False),
])
def test_the_digest_tells_messages_apart_by_what_they_say(codec, old, new, alike):
    assert old in DIGEST_BASE
    [base] = list(codec.parse_line(DIGEST_BASE))
    [other] = list(codec.parse_line(DIGEST_BASE.replace(old, new)))
    assert (other.digest() == base.digest()) is alike


def test_idmap_sources_answer_every_record_in_field_order():
    account = fixed("Account", 1)
    account.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACC"},{"map":"altids","key":"PARENT","follow":true}]'
    user = fixed("PartyID", 448)
    user.metadata["FIX:idmap"] = '[{"map":"userids","key":"TRADER","role":"11"}]'
    reg = FixRegistry.from_fields([user, account])
    assert [(s["tag"], s["map"], s["key"], s["follow"], s["role"]) for s in reg.idmap_sources() if s["tag"] < 65000] == [
        (1, "accountids", "ACC", False, None), (1, "altids", "PARENT", True, None), (448, "userids", "TRADER", False, "11")]


# The registry collects its sources once; a change of its fields is seen.
@pytest.mark.parametrize("change, keys", [
    (lambda reg: reg.insert(fixed("ClOrdID", 11, idmap='[{"map":"altids","key":"CLORDID"}]')), ["ACC", "CLORDID"]),
    (lambda reg: reg.insert(fixed("Account", 1)), []),
    (lambda reg: reg.remove(1), []),
])
def test_idmap_sources_follow_a_change_of_the_fields(change, keys):
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Account", 1, idmap='[{"map":"accountids","key":"ACC"}]')])
    assert [s["key"] for s in reg.idmap_sources() if s["tag"] < 65000] == ["ACC"]
    change(reg)
    assert [s["key"] for s in reg.idmap_sources() if s["tag"] < 65000] == keys


# ---- codec options -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def with_heartbeat():
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    reg.register_msgtype("0", "Heartbeat")
    return reg


def test_codec_defaults(with_heartbeat):
    c = VovEzova(with_heartbeat)
    assert (c.payload_column, c.separator, c.direction, c.default_sending_time) == ("body", None, "S", None)
    assert c.null_values == ["", "null", "<null>", "none", "n/a", "[n/a]"]
    assert (c.include_msgtypes, c.exclude_msgtypes) == ([], ["0", "1", "unknown"])
    assert (c.batch_byte_size, c.batch_row_size, c.snapshot_ns, c.official_time_delay_ms) == (134217728, 32768, None, 1000)
    assert c.threads >= 1
    assert repr(c) == f"VovEzova({len(with_heartbeat)} fields)"
    assert copy.copy(c).threads == copy.deepcopy(c).threads == c.threads
    with pytest.raises(TypeError):
        hash(c)


@pytest.mark.parametrize("options, getter, expected", [
    ({"direction": None}, "direction", "S"), ({"direction": ""}, "direction", None), ({"direction": "  "}, "direction", None),
    ({"direction": "receive"}, "direction", "R"), ({"direction": "r"}, "direction", "R"),
    ({"direction": "\u00a0R\u2003"}, "direction", "R"),
    ({"include_msgtypes": []}, "exclude_msgtypes", []),
    ({"exclude_msgtypes": ["Heartbeat", "0", ""]}, "exclude_msgtypes", ["0", "unknown"]),
    ({"include_msgtypes": ["8"], "exclude_msgtypes": ["0"]}, "include_msgtypes", ["8"]),
    ({"threads": 0}, "threads", 1), ({"snapshot_ns": -5}, "snapshot_ns", None), ({"snapshot_ns": 0}, "snapshot_ns", None),
    ({"snapshot_ns": 7}, "snapshot_ns", 7), ({"separator": 1}, "separator", 1), ({"batch_row_size": 0}, "batch_row_size", 0),
    ({"payload_column": ""}, "payload_column", ""), ({"null_values": ("x", "x")}, "null_values", ["x", "x"]),
])
def test_codec_options(with_heartbeat, options, getter, expected):
    assert getattr(VovEzova(with_heartbeat, **options), getter) == expected


@pytest.mark.parametrize("options, kind, message, note", [
    ({"separator": 256}, OverflowError, "out of range integral type conversion attempted", "separator"),
    ({"separator": -1}, OverflowError, "out of range integral type conversion attempted", "separator"),
    ({"separator": "x"}, TypeError, "", "separator"),
    ({"payload_column": None}, TypeError, "^'None' is not an instance of 'str'", "payload_column"),
    ({"payload_column": 5}, TypeError, "^'int' object is not an instance of 'str'", "payload_column"),
    # A lone string is no sequence of texts, whichever list it is given for.
    ({"null_values": "abc"}, TypeError, "^Can't extract `str` to `Vec`", "null_values"),
    ({"capture_names": "abc"}, TypeError, "^Can't extract `str` to `Vec`", "capture_names"),
    ({"include_msgtypes": "D"}, TypeError, "^Can't extract `str` to `Vec`", "include_msgtypes"),
    ({"exclude_msgtypes": "0"}, TypeError, "^Can't extract `str` to `Vec`", "exclude_msgtypes"),
    ({"null_values": 5}, TypeError, "^'int' object is not an instance of 'Sequence'", "null_values"),
    ({"include_msgtypes": ["D", 7]}, TypeError, "^'int' object is not an instance of 'str'", "include_msgtypes"),
    ({"threads": -1}, OverflowError, "", "threads"),
    ({"direction": "sideways"}, ValueError, 'expected one of S, R, got "sideways"', None),
    ({"default_sending_time": 0}, ValueError, "nanosecond unit in UTC", None),
])
def test_codec_option_refusals(with_heartbeat, options, kind, message, note):
    with pytest.raises(kind, match=message or None) as info:
        VovEzova(with_heartbeat, **options)
    if message.startswith("^"):  # quoted whole
        assert str(info.value) == message[1:]
    if note:
        assert f"while processing '{note}'" in info.value.__notes__


def test_a_direction_pin_is_one_of_the_codes_of_the_direction_set():
    reg = FixRegistry()
    reg.set_codeset("MsgDirection", [{"value": "I", "name": "Send"}, {"value": "O", "name": "Receive"},
                                     {"value": "X", "name": "Relay"}])
    reg.insert(Field("MsgDirection", "utf8", metadata={"FIX:tag": "385", "FIX:codeset": "MsgDirection"}))
    assert [VovEzova(reg, direction=d).direction for d in (None, "receive", "o", "relay", "X")] == ["I", "O", "O", "X", "X"]
    with pytest.raises(ValueError) as info:
        VovEzova(reg, direction="sideways")
    assert str(info.value) == 'invalid msgdirection expression at byte 0: expected one of I, O, X, got "sideways"'


def direction_registry():
    reg = FixRegistry()
    reg.set_codeset("MsgDirection", [{"value": "I", "name": "Send", "description": "outbound (OUT)"},
                                     {"value": "O", "name": "Receive"},
                                     {"value": "X", "name": "Relay", "aliases": ["Pass"]},
                                     {"value": "Y", "name": "Forward", "aliases": ["Pass"]}])
    reg.insert(Field("MsgDirection", "utf8", metadata={"FIX:tag": "385", "FIX:codeset": "MsgDirection"}))
    return reg


# Without a set only the codes S and R and the words send and receive, in any
# letter case, name a direction; a set resolves a spelling first, by value,
# by the one code answering to it, by the one description naming it.
@pytest.mark.parametrize("with_set, spelling, code", [
    (False, "  send ", "S"), (False, "SEND", "S"), (False, "s", "S"), (False, "\u00a0Receive\u2003", "R"),
    (False, "se-nd", None), (False, "re_ceive", None), (False, "sending", None),
    (True, "OUT", "I"), (True, "re lay", "X"), (True, "send", "I"), (True, "o", "O"),
    (True, "Pass", None),  # two codes answer to it: none is chosen
])
def test_a_direction_spelling_names_one_code(with_set, spelling, code):
    reg = direction_registry() if with_set else FixRegistry()
    if code is not None:
        assert VovEzova(reg, direction=spelling).direction == code
        return
    with pytest.raises(ValueError, match="invalid msgdirection expression at byte 0: expected one of"):
        VovEzova(reg, direction=spelling)


@pytest.mark.parametrize("prose, direction", [
    (b"sent ", "S"),
    (b"received: ", "R"),
    (b"sent, then received: ", None),  # both directions claim the line
])
def test_prose_states_a_direction_only_when_one_direction_claims_it(prose, direction):
    codec = VovEzova(FixRegistry(), direction=None)
    msg = codec.parse_ullink_line(prose + b"8=FIX.4.4|35=D|11=BR-1|10=000|")
    assert msg.header().msgdirection == direction


def test_a_default_sending_time_dates_undated_messages(with_heartbeat):
    when = datetime.datetime(2024, 1, 31, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    c = VovEzova(with_heartbeat, default_sending_time=when)
    assert c.default_sending_time.as_py() == when
    [msg] = list(c.parse_line(b"35=D|11=A|"))
    assert msg.sendingtime == int(when.timestamp()) * 10**9
    assert msg.header().stated_sendingtime is False


def test_bridge_lines_and_message_type_sniffing(codec):
    msg = codec.parse_ullink_line(b"Sending: MsgType=D ClOrdID=BR-1 Symbol=IBM")
    assert (msg.msgtype, msg.by_tag(11).as_py(), msg.header().msgdirection) == ("D", "BR-1", "S")
    with pytest.raises(ValueError, match="invalid ullink expression at byte 10: expected one frame, got a second"):
        codec.parse_ullink_line(b"35=D|11=A|8=FIX.4.4|35=F|")
    assert VovEzova.infer_msgtype_text("x 8=FIX.4.4|35=AE|10=000|") == "AE"
    assert VovEzova.infer_msgtype_text("") is None
    with pytest.raises(TypeError) as refused:
        VovEzova.infer_msgtype_text(b"35=D|")
    assert (str(refused.value), refused.value.__notes__) == ("'bytes' object is not an instance of 'str'",
                                                             ["while processing 'body'"])
    assert VovEzova.infer_msgtype_bytes(memoryview(b"8=FIX.4.4\x0135=8\x01")) == b"8"
    with pytest.raises(TypeError, match="a captured line must be bytes, bytearray, or memoryview"):
        VovEzova.infer_msgtype_bytes(42)


@pytest.mark.parametrize("prose, frame, direction", [
    (b"received: ", b"8=FIX.4.4|35=D|11=BR-1|55=IBM|10=000|", "R"),
    (b"sent ", b"8=FIX.4.4\x0135=D\x0111=BR-1\x0155=IBM\x0110=000\x01", "S"),
    (b"received: ", b"BeginString=FIX.4.4|MsgType=D|ClOrdID=BR-1|Symbol=IBM", "R"),
])
def test_text_in_front_of_a_bridge_frame_only_states_its_direction(codec, prose, frame, direction):
    msg = codec.parse_ullink_line(prose + frame)
    assert (msg.msgtype, msg.by_tag(11).as_py(), msg.header().msgdirection) == ("D", "BR-1", direction)
    assert list(msg) == list(codec.parse_ullink_line(frame))


@pytest.mark.parametrize("body, direction", [
    (b"MsgType=D|ClOrdID=A|BeginString=FIX.4.2|", None),
    (b"received: BeginString=FIX.4.2|MsgType=D|ClOrdID=A|", "R"),
    (b"received: BeginString=FIX.4.2|MsgType=D|ClOrdID=A|MsgDirection=S|", "S"),
])
def test_named_header_fields_keep_their_tags_where_the_dictionary_has_no_such_field(body, direction):
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11)])
    msg = VovEzova(reg).parse_ullink_line(body)
    assert msg.by_tag(8).as_py() == "FIX.4.2" and msg.header().msgdirection == direction
    assert msg.entries() == []
    parser = simplefix.FixParser()
    parser.append_buffer(msg.into_bytes())
    read = parser.get_message()
    assert (read.get(8), read.get(35), read.get(11)) == (b"FIX.4.2", b"D", b"A")


@pytest.mark.parametrize("threads", [1, 4])
def test_a_refused_line_is_raised_where_it_stands_and_the_stream_goes_on(registry, threads):
    stream = VovEzova(registry, threads=threads).parse_lines([lines(1)[0], b"", lines(2)[1]])
    assert next(stream).by_tag(11).as_py() == "ORD-0"
    with pytest.raises(ValueError, match="expected a captured row, got no bytes"):
        next(stream)
    assert next(stream).by_tag(11).as_py() == "ORD-1"
    assert list(stream) == []


def test_stated_counts_and_lengths_never_size_anything(codec, fixml_codec):
    [msg] = list(codec.parse_line(b"8=FIX.4.4|35=D|453=4000000000|448=P1|95=99999999999|96=short|10=000|"))
    assert msg.get("Parties[0].PartyID").as_py() == "P1"
    assert msg.get(96).as_py() == b"short"  # a length past the line is not honoured
    deep = b"<a>" * 100 + b"</a>" * 100
    with pytest.raises(ValueError, match="nested deeper than 64"):
        fixml_codec.parse_fixml_line(deep)


def test_identifier_maps_read_the_registry_keys():
    account = fixed("Account", 1)
    account.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACC"}]'
    party = fixed("PartyID", 448)
    party.metadata["FIX:idmap"] = '[{"map":"userids","key":"TRADER","role":"11"}]'
    parent = fixed("ParentRef", 9999)
    parent.metadata["FIX:idmap"] = '[{"map":"altids","key":"PARENT","follow":true}]'
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("NoPartyIDs", 453, "int32"), account, party,
                                   fixed("PartyRole", 452), parent])
    reg.insert(Field.from_json(json.dumps(PARTIES)))
    [msg] = list(VovEzova(reg).parse_line(b"35=D|1=A-1|453=2|448=DESK|452=3|448=JOE|452=11|9999=P-7|"))
    event = msg.event()
    assert (event.accountids, event.userids, event.altids) == ({"ACC": "A-1"}, {"TRADER": "JOE"}, {"PARENT": "P-7"})


@pytest.fixture(scope="module")
def idmap_codec():
    account = fixed("Account", 1)
    account.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT"}]'
    party = fixed("PartyID", 448)
    party.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT","role":"24"}]'
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("NoPartyIDs", 453, "int32"), account, party,
                                   fixed("PartyRole", 452)])
    reg.insert(Field.from_json(json.dumps(PARTIES)))
    return VovEzova(reg, null_values=[])


def parties(*occurrences):
    body = "".join("".join(f"|{tag}={value}" for tag, value in occ) for occ in occurrences)
    return f"|453={len(occurrences)}{body}"


# A key is settled by the first value in tag order (within the parties, by
# the first occurrence of the role); each later value that differs, as read,
# is one anomaly; empty values and null markers state nothing.
@pytest.mark.parametrize("fields, accountids, anomalies", [
    ("|1=A-1" + parties([(448, "P-9"), (452, "24")]), {"ACCOUNT": "A-1"},
     [("parties", "states ACCOUNT:P-9 where ACCOUNT:A-1 is already stated")]),
    ("|1=A-1" + parties([(448, "A-1"), (452, "24")]), {"ACCOUNT": "A-1"}, []),
    (parties([(448, "X"), (452, "24")], [(448, "Y"), (452, "24")], [(448, "X"), (452, "24")]), {"ACCOUNT": "X"},
     [("parties", "states ACCOUNT:Y where ACCOUNT:X is already stated")]),
    (parties([(448, "DESK"), (452, "3")], [(448, "X"), (452, "24")]), {"ACCOUNT": "X"}, []),
    (parties([(452, "24")], [(448, "Z")], [(448, "X"), (452, "24")]), {"ACCOUNT": "X"}, []),
    ("|1=N/A" + parties([(448, "X"), (452, "24")]), {"ACCOUNT": "X"}, []),
    ("|1=A-1" + parties([(448, "none"), (452, "24")]), {"ACCOUNT": "A-1"}, []),
    ("|1= A-1 ", {"ACCOUNT": "A-1"}, []),
    # A value is read without its control characters.
    ("|1=A\x07B" + parties([(448, "X"), (452, "24")]), {"ACCOUNT": "AB"},
     [("parties", "states ACCOUNT:X where ACCOUNT:AB is already stated")]),
    ("|1=X" + parties([(448, "A\x07B"), (452, "24")]), {"ACCOUNT": "X"},
     [("parties", "states ACCOUNT:AB where ACCOUNT:X is already stated")]),
    ("|1=" + "L" * 65 + parties([(448, "X"), (452, "24")]), {"ACCOUNT": "X"}, []),
    ("|55=IBM", {}, []),
    # Compared as the map holds values: padding, a blank or a padded null
    # marker contradicts nothing; a different value is said as read.
    ("|1=A-1" + parties([(448, "A-1 "), (452, "24")]), {"ACCOUNT": "A-1"}, []),
    ("|1=A-1" + parties([(448, "   "), (452, "24")], [(448, " none "), (452, "24")]), {"ACCOUNT": "A-1"}, []),
    ("|1=A-1" + parties([(448, " B-2 "), (452, "24")]), {"ACCOUNT": "A-1"},
     [("parties", "states ACCOUNT: B-2  where ACCOUNT:A-1 is already stated")]),
    (parties([(448, "X"), (452, "24")], [(448, "Y"), (452, "24")], [(448, "Y"), (452, "24")]), {"ACCOUNT": "X"},
     [("parties", "states ACCOUNT:Y where ACCOUNT:X is already stated")] * 2),
    # A field stated several times: its statements are read in arrival order.
    ("|1=A-1|1=B-2", {"ACCOUNT": "A-1"}, [("Account", "states ACCOUNT:B-2 where ACCOUNT:A-1 is already stated")]),
    ("|1=A-1|1=A-1", {"ACCOUNT": "A-1"}, []),
    ("|1=N/A|1=A-1", {"ACCOUNT": "A-1"}, []),
    ("|1=A-1|1=B-2" + parties([(448, "C-3"), (452, "24")]), {"ACCOUNT": "A-1"},
     [("Account", "states ACCOUNT:B-2 where ACCOUNT:A-1 is already stated"),
      ("parties", "states ACCOUNT:C-3 where ACCOUNT:A-1 is already stated")]),
])
def test_identifier_maps_keep_the_first_value_and_report_contradictions(idmap_codec, fields, accountids, anomalies):
    line = ("35=D" + fields + "|").encode()
    [msg] = list(idmap_codec.parse_line(line))
    assert msg.event().accountids == accountids
    assert [a for a in msg.anomalies if a[1].startswith("states ACCOUNT")] == anomalies


# The bridge's own identifier fields of the default dictionary: a second
# statement that differs is said, never lost with the first.
@pytest.mark.parametrize("tag, maps, key, field", [
    (65070, "altids", "PARENTORDERID", "parentorderid"),
    (65071, "altids", "PARENTCLORDID", "parentclordid"),
    (65069, "userids", "OMSUSERID", "omsuserid"),
])
@pytest.mark.parametrize("second, anomalies", [
    ("P2", ["states {key}:P2 where {key}:P1 is already stated"]),
    ("P1", []),
])
def test_a_bridge_identifier_stated_twice_keeps_the_first(tag, maps, key, field, second, anomalies):
    msg = VovEzova(FixRegistry(), threads=1).parse_fix_line(
        f"8=FIX.4.4|35=D|11=A|{tag}=P1|{tag}={second}|10=000|".encode())
    assert getattr(msg, maps) == {key: "P1"}
    assert msg.anomalies == [(field, a.format(key=key)) for a in anomalies]


# A tag the message lifts into its own facts, stated twice, stays in the
# content; its first statement still gives the key.
@pytest.mark.parametrize("fields, anomalies", [
    ("|11=A|11=B", [("ClOrdID", "states CLORDID:B where CLORDID:A is already stated")]),
    ("|11=A|11=A", []),
])
def test_a_lifted_identifier_stated_twice_keeps_the_first(fields, anomalies):
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11, idmap='[{"map":"altids","key":"CLORDID"}]')])
    [msg] = list(VovEzova(reg).parse_line(("35=D" + fields + "|").encode()))
    assert (msg.altids, msg.anomalies) == ({"CLORDID": "A"}, anomalies)


# A lifted field stated twice answers its first statement; both stay on the
# wire until a write states the field anew or removes it.
@pytest.mark.parametrize("fields, write, answered, wire", [
    ("|11=A|11=B", None, "A", [(11, b"A"), (11, b"B")]),
    ("|11=A|11=A", None, "A", [(11, b"A"), (11, b"A")]),
    ("|38=5|38=6", None, Decimal("5"), [(38, b"5"), (38, b"6")]),
    ("|11=A|11=B", (11, "C"), "C", [(11, b"C")]),
    ("|11=A|11=B", (11, None), None, []),
])
def test_a_lifted_field_stated_twice_answers_its_first_statement(fields, write, answered, wire):
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11), fixed("OrderQty", 38)])
    [msg] = list(VovEzova(reg).parse_line(("35=D" + fields + "|").encode()))
    tag = int(fields[1:fields.index("=")])
    if write is not None:
        if write[1] is None:
            assert msg.remove(write[0]).as_py() == "A"
        else:
            msg.set(*write)
    got = msg.get(tag)
    assert (got if got is None else got.as_py()) == answered
    parser = simplefix.FixParser()
    parser.append_buffer(msg.into_bytes())
    assert [(int(t), v) for t, v in parser.get_message().pairs if int(t) == tag] == wire


# A message read back from its fixed row states the maps its fields give,
# and the contradictions with them.
@pytest.mark.parametrize("road", ["from_row", "rows reader"])
def test_a_message_read_from_its_row_states_its_identifier_maps(road):
    import pyarrow as pa
    import kestrum._native as native

    reg = FixRegistry()
    codec = VovEzova(reg, threads=1)
    raw = b"8=FIX.4.4\x0135=D\x0111=A\x0165069=U1\x0165070=P1\x0165070=P2\x0110=000\x01"
    if road == "from_row":
        schema = native.fix_schema(reg)
        back = FixMsg.from_row(schema, codec.parse_fix_line(raw).into_row(schema), reg)
    else:
        [back] = list(codec.messages(codec.parse_text_arrow_reader(pa.table({"body": [raw.decode()]})).read_all()))
    assert (back.userids, back.altids) == ({"OMSUSERID": "U1"}, {"PARENTORDERID": "P1"})
    assert back.anomalies == [("parentorderid", "states PARENTORDERID:P2 where PARENTORDERID:P1 is already stated")]


# The maps follow what the message states after each write, and so do the
# contradictions they say.
@pytest.mark.parametrize("fields, write, accountids, anomalies, without_account", [
    ("|1=A-1", (1, "B-2"), {"ACCOUNT": "B-2"}, [], {}),
    ("|1=A-1", (1, None), {}, [], {}),
    ("|1=A-1" + parties([(448, "P-9"), (452, "24")]), (1, "P-9"), {"ACCOUNT": "P-9"}, [], {"ACCOUNT": "P-9"}),
    (parties([(448, "P-9"), (452, "24")]), (1, "A-1"), {"ACCOUNT": "A-1"},
     [("parties", "states ACCOUNT:P-9 where ACCOUNT:A-1 is already stated")], {"ACCOUNT": "P-9"}),
])
def test_identifier_maps_follow_the_writes(idmap_codec, fields, write, accountids, anomalies, without_account):
    [msg] = list(idmap_codec.parse_line(("35=D" + fields + "|").encode()))
    msg.set(*write)
    assert msg.event().accountids == accountids
    assert [a for a in msg.anomalies if a[1].startswith("states ACCOUNT")] == anomalies
    msg.remove(1)
    assert msg.event().accountids == without_account
    assert not [a for a in msg.anomalies if a[1].startswith("states ACCOUNT")]


def test_an_unpickled_message_states_its_identifier_maps(idmap_codec):
    import pickle

    [msg] = list(idmap_codec.parse_line(b"35=D|1=A-1|"))
    assert pickle.loads(pickle.dumps(msg)).event().accountids == {"ACCOUNT": "A-1"}


def test_enriching_a_message_says_each_contradiction_once():
    account = fixed("Account", 1)
    account.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT"}]'
    order = fixed("OrderID", 37)
    order.metadata["FIX:idmap"] = '[{"map":"accountids","key":"ACCOUNT"}]'
    derived = fixed("Next", 9003, "int64")
    derived.metadata["FIX:derivation"] = "Base + 1"
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("SecurityIDSource", 22), fixed("SecurityID", 48),
                                   fixed("NoSecurityAltID", 454, "int32"), fixed("SecurityAltID", 455),
                                   fixed("SecurityAltIDSource", 456), fixed("Base", 9001, "int64"), account, order,
                                   derived])
    reg.insert(Field.from_json(json.dumps(group("secaltids", 454, [member("securityaltid", 455),
                                                                    member("securityaltidsource", 456)]))))
    [msg] = list(VovEzova(reg).parse_line(
        b"35=8|1=A-1|37=O-1|22=4|48=US0378331005|454=1|455=US5949181045|456=4|9001=5|"))
    assert msg.get(9003).as_py() == 6  # the derivation wrote into the message
    assert sorted(msg.anomalies) == [
        ("OrderID", "states ACCOUNT:O-1 where ACCOUNT:A-1 is already stated"),
        ("secaltids", "states ISIN:US5949181045 where ISIN:US0378331005 is already stated")]


def test_a_changed_registry_enriches_by_its_new_derivations():
    def derived(name, tag, text):
        f = fixed(name, tag, "int64")
        f.metadata["FIX:derivation"] = text
        return f

    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Base", 9001, "int64"), derived("Twice", 9002, "base * 2")])
    [msg] = list(VovEzova(reg).parse_line(b"35=D|9001=5|"))
    assert msg.get(9002).as_py() == 10
    del msg  # the registry is its own again and may change
    reg.insert(derived("Twice", 9002, "base * 3"))
    reg.insert(derived("Next", 9003, "base + 1"))
    [msg] = list(VovEzova(reg).parse_line(b"35=D|9001=5|"))
    assert (msg.get(9002).as_py(), msg.get(9003).as_py()) == (15, 6)


# A registry whose derivations do not make a plan fails every enrichment
# against it, each with the same text: a name the registry lacks, a
# derivation that does not bind.
@pytest.mark.parametrize("text, refusal", [
    ("nosuch * 2", "FIX:derivation reads `nosuch`, which names no field or group of the registry"),
    ("coalesce(NOSUCH, base)", "FIX:derivation reads `NOSUCH`, which names no field or group of the registry"),
    ("word + base", None),
])
def test_a_derivation_that_makes_no_plan_fails_every_enrichment(text, refusal):
    derived = fixed("Twice", 9002, "int64")
    derived.metadata["FIX:derivation"] = text
    other = fixed("Next", 9004, "int64")
    other.metadata["FIX:derivation"] = "base + 1"
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Base", 9001, "int64"), fixed("Word", 9003),
                                   derived, other])
    codec = VovEzova(reg)
    refused = []
    for _ in range(2):
        with pytest.raises(ValueError) as raised:
            list(codec.parse_line(b"35=D|9001=5|9003=x|"))
        refused.append(str(raised.value))
    assert refused[0] == refused[1] and refused[0].startswith("invalid record value at Twice: ")
    if refusal is not None:
        assert refused[0] == "invalid record value at Twice: " + refusal


def test_a_derived_field_the_registry_also_gives_as_a_group_fails_the_plan():
    derived = fixed("Legs", 9002, "int64")
    derived.metadata["FIX:derivation"] = "case when legs is not null then 1 end"
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("NoLegs", 9010, "int32"), fixed("Leg", 9011), derived])
    reg.insert(Field.from_json(json.dumps(group("LEGS", 9010, [member("Leg", 9011)]))))
    with pytest.raises(ValueError) as raised:
        list(VovEzova(reg).parse_line(b"35=D|"))
    assert str(raised.value) == ("invalid record value at Legs: "
                                 "FIX:derivation fills a name the registry also gives a group")


def test_derivations_run_in_tag_order():
    # Registered high tag first: both read the same stated value, and the
    # message states what each derives in ascending tag order.
    def derived(name, tag, text):
        f = fixed(name, tag, "int64")
        f.metadata["FIX:derivation"] = text
        return f

    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Base", 9001, "int64"),
                                   derived("Late", 9009, "coalesce(early, 0) + base"), derived("Early", 9005, "base")])
    [msg] = list(VovEzova(reg).parse_line(b"35=D|9001=5|"))
    # Early (9005) runs first in the first sweep, so Late sees it.
    assert (msg.get(9005).as_py(), msg.get(9009).as_py()) == (5, 10)


def test_a_derivation_of_the_package_range_reads_an_unknown_name_as_null():
    # Tags 65000 to 65099 are the system's own: their derivations may read
    # names a registry lacks, and the message still reads.
    # One that does not bind (text plus a number) is left without an expression.
    for text in ["coalesce(nosuch, base * 2)", "word + base"]:
        derived = fixed("Own", 65001, "int64")
        derived.metadata["FIX:derivation"] = text
        reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Base", 9001, "int64"), fixed("Word", 9003),
                                       derived])
        [msg] = list(VovEzova(reg).parse_line(b"35=D|9001=5|9003=x|"))
        assert msg.get(9001).as_py() == 5 and msg.anomalies == [], text


@pytest.mark.parametrize("target, read", [("Twice", "Twice"), ("Twice", "twice"), ("twice", "TWICE")])
def test_a_derived_value_read_by_another_derivation_in_any_case(target, read):
    # The chain Base -> Twice -> Next, the middle field spelled one way as a
    # target and another way where it is read.
    def derived(name, tag, text):
        f = fixed(name, tag, "int64")
        f.metadata["FIX:derivation"] = text
        return f

    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Base", 9001, "int64"),
                                   derived(target, 9002, "base * 2"), derived("Next", 9003, f"{read} + 1")])
    [msg] = list(VovEzova(reg).parse_line(b"35=D|9001=5|"))
    assert (msg.get(9002).as_py(), msg.get(9003).as_py()) == (10, 11)


def test_a_contradiction_of_a_field_names_the_field():
    first = fixed("ClOrdID", 11)
    first.metadata["FIX:idmap"] = '[{"map":"altids","key":"ORDER"}]'
    second = fixed("OrderID", 37)
    second.metadata["FIX:idmap"] = '[{"map":"altids","key":"ORDER"}]'
    reg = FixRegistry.from_fields([fixed("MsgType", 35), first, second])
    [msg] = list(VovEzova(reg).parse_line(b"35=D|37=O-2|11=O-1|"))
    assert msg.event().altids == {"ORDER": "O-1"}
    assert msg.anomalies == [("OrderID", "states ORDER:O-2 where ORDER:O-1 is already stated")]
    msg.set(55, "IBM")  # settling the message again keeps what the reading found
    assert msg.anomalies == [("OrderID", "states ORDER:O-2 where ORDER:O-1 is already stated")]


def test_the_message_category_comes_from_its_type():
    from kestrum._native import DataType

    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    order = Field("NewOrderSingle", DataType.from_fields([fixed("Symbol", 55)]), False)
    order.fix.msgtype = "D"
    order.metadata["FIX:msgcat"] = "ORDR"
    reg.insert(order)
    codec = VovEzova(reg, exclude_msgtypes=[])
    [known] = list(codec.parse_line(b"35=D|55=IBM|"))
    [other] = list(codec.parse_line(b"35=ZZ|55=IBM|"))
    assert (known.event().msgcat, other.event().msgcat) == (10, 0)


@pytest.mark.parametrize("msgtype, code", [("8", 8), ("D", 10), ("0", 18), ("AE", 21), ("EQ", 3), ("CQ", 1),
                                           ("U", 0), ("ZZ", 0), ("U1X", 0), ("é", 0)])
def test_a_type_no_definition_categorises_takes_the_standard_category(msgtype, code):
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    reg.insert(fixed("Symbol", 55))
    codec = VovEzova(reg, exclude_msgtypes=[])
    [msg] = list(codec.parse_line(b"35=" + msgtype.encode() + b"|55=IBM|"))
    assert msg.event().msgcat == code


@pytest.mark.parametrize("stated, msgcat", [
    (5, 5), (-2**31, -2**31), (2**31 - 1, 2**31 - 1),
    # Past the signed 32-bit range, or no integer: refused, and the type's
    # own category stays.
    (2**31, 10), (-2**31 - 1, 10), (2**40, 10), (2**64 - 1, 10), ("x", 10), (1.5, 10),
])
def test_a_stated_message_category_is_kept_only_within_its_range(stated, msgcat):
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    reg.insert(fixed("Symbol", 55))
    [msg] = list(VovEzova(reg, exclude_msgtypes=[]).parse_line(b"35=D|55=IBM|"))
    if msgcat == stated:
        msg.set(65054, stated)
    else:
        with pytest.raises(ValueError):
            msg.set(65054, stated)
    assert msg.event().msgcat == msgcat


@pytest.mark.parametrize("stated, state", [
    ("80FILLED", "80FILLED"), ("FILLED", "80FILLED"), ("2", "80FILLED"), ("partfill", "40PARTFILL"),
    # A text that names no state is no state value: it is kept as an anomaly,
    # and the state is read from OrdStatus as when none is stated.
    ("nonsense", "20NEW"), ("99", "20NEW"),
])
def test_a_stated_state_is_read_as_a_state(stated, state):
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    reg.insert(fixed("Symbol", 55))
    [msg] = list(VovEzova(reg, exclude_msgtypes=[]).parse_line(b"35=8|55=IBM|39=0|65052=" + stated.encode() + b"|"))
    assert msg.event().state.as_py() == state
    refused = [reason for name, reason in msg.anomalies if name == "state"]
    assert refused == ([] if state != "20NEW" else [
        f'invalid record value at $.state: invalid state datatype: expected a state code, name or stored value, '
        f'got "{stated}", got {stated}'])


# ---- the row builder --------------------------------------------------------------------------

@pytest.mark.parametrize("pairs, path, expected", [
    # A member already seen in the open occurrence starts the next one.
    ([("453", "2"), ("448", "A"), ("447", "D"), ("448", "B")], "Parties[1].PartyID", "B"),
    # The delimiter always starts a new occurrence.
    ([("453", "2"), ("448", "A"), ("448", "B")], "Parties[1].PartyID", "B"),
    # A path key for occurrence 2 leaves 0 and 1 empty.
    ([("Parties[2].PartyID", "C")], "Parties[2].PartyID", "C"),
    ([("Parties[2].PartyID", "C")], "Parties[0]", None),
])
def test_group_occurrences(codec, pairs, path, expected):
    msg = codec.parse_pairs([("35", "D")] + pairs)
    value = msg.get(path)
    assert (value.as_py() if value is not None and not value.is_null() else None) == expected


def test_fields_repeated_indexed_and_closed_groups(codec):
    msg = codec.parse_pairs([("35", "D"), ("58", "x"), ("55", "A"), ("55", "B"), ("Symbol[3]", "D"),
                             ("453", "1"), ("448", "P"), ("55", "E"), ("452", "9")])
    # A field stated again holds every value in arrival order; an index pads with nulls.
    assert msg.by_tag(55).as_py() == ["A", "B", None, "D", "E"]
    # A tag no open group holds closes the group: 452 after 55 is a top-level field.
    assert msg.get("Parties[0].PartyID").as_py() == "P"
    assert msg.get("Parties[0].PartyRole") is None
    assert msg.by_tag(452).as_py() == "9"


@pytest.mark.parametrize("stated, text", [
    # Control characters, C0, DEL and C1 alike, are dropped; a tab stays.
    (b"a\x00b", "ab"),
    (b"I\x02B\x07M", "IBM"),
    (b"I\x07B\x7fM", "IBM"),
    (b"x\xc2\x82y\xc2\x85", "xy"),
    (b"a\tb\x1f", "a\tb"),
    # What is not UTF-8 is dropped with the control characters, and so is a
    # stated replacement character; other characters stay.
    (b"I\xffBM", "IBM"),
    (b"ok\xef\xbf\xbdend\xfe", "okend"),
    (b"caf\xc3\xa9\x1b\xc2\xa0", "caf\u00e9\u00a0"),
])
def test_text_values_are_read_without_control_characters(codec, stated, text):
    [msg] = list(codec.parse_line(b"35=D|55=" + stated + b"|58=" + stated + b"|148=" + stated + b"|"))
    assert (msg.by_tag(55).as_py(), msg.text, msg.by_tag(148).as_py()) == (text, text, text)
    # each cleaned value is named with the text read
    assert msg.anomalies == [(name, CLEANED + text) for name in ("SYMBOL", "TEXT", "Headline")]
    # and they go on the wire as read
    back = dict(pair.split(b"=", 1) for pair in msg.into_bytes().split(b"\x01") if pair)
    assert [back[tag] for tag in (b"55", b"58", b"148")] == [text.encode()] * 3


@pytest.mark.parametrize("stated, number", [(b"1\x002", 12), (b"1\xff", 1), (b"\x07", None)])
def test_a_number_is_read_from_what_cleaning_leaves(codec, stated, number):
    [msg] = list(codec.parse_line(b"35=D|34=" + stated + b"|38=" + stated + b"|"))
    read = "" if number is None else str(number)
    cleaned = [("MSGSEQNUM", CLEANED + read), ("ORDERQTY", CLEANED + read)]
    if number is None:
        # Nothing is left to read: the holders' anomalies quote the cleaned text.
        assert msg.get(34) is None and msg.get(38) is None
        assert msg.anomalies[:2] == cleaned
        assert [name for name, _ in msg.anomalies[2:]] == ["34", "38"]
        assert all(reason.endswith(", got ") for _, reason in msg.anomalies[2:])
    else:
        assert (int(msg.get(34).as_py()), int(msg.get(38).as_py())) == (number, number)
        assert msg.anomalies == cleaned


# A value read otherwise than stated (its control bytes and bytes that are
# not UTF-8 dropped) is named among the anomalies with the text read, also
# where nothing is left and the frame then states no such field.
@pytest.mark.parametrize("fields, read, anomalies", [
    (b"58=a\x00b\x0111=\x00\x01148=ok\xffend", {58: "ab", 11: None, 148: "okend"},
     [("TEXT", "ab"), ("CLORDID", ""), ("Headline", "okend")]),
    (b"58=\xff\xfe", {58: ""}, [("TEXT", "")]),
    (b"55=\x7f\xc2\x9f", {55: ""}, [("SYMBOL", "")]),
    (b"58=caf\xc3\xa9", {58: "caf\u00e9"}, []),
])
def test_a_value_read_otherwise_than_stated_is_named_with_what_was_read(codec, fields, read, anomalies):
    msg = codec.parse_fix_line(b"8=FIX.4.4\x0135=D\x01" + fields + b"\x01")
    got = {tag: (msg.text if tag == 58 else (msg.get(tag).as_py() if msg.get(tag) is not None else None))
           for tag in read}
    assert got == read
    assert msg.anomalies == [(name, CLEANED + text) for name, text in anomalies]
    written = msg.into_bytes()
    stated = {int(t) for t, _ in (pair.split(b"=", 1) for pair in written.split(b"\x01") if pair)}
    assert {tag for tag, text in read.items() if not text} & stated == set()


def test_writes_answer_what_they_change(codec):
    [msg] = list(codec.parse_line(b"35=D|11=A|55=IBM|9999=x|"))
    assert msg.remove(55).as_py() == "IBM" and msg.get(55) is None
    assert msg.remove(55) is None
    assert msg.remove(11).as_py() == "A" and msg.get(11) is None
    assert msg.crosscode == "A"  # a cross code, once named, stays with the event
    msg.set(11, "B")
    assert msg.by_tag(11).as_py() == "B"
    msg.set(8888, "new")
    assert msg.get("8888").as_py() == "new"
    with pytest.raises(KeyError, match="name NoSuchName"):
        msg.set("NoSuchName", "v")
    for key in (65026, "sourceurl"):
        with pytest.raises(ValueError) as raised:
            msg.set(key, "file:///x")
        assert str(raised.value) == ("invalid record value at $.sourceurl: expected a field a message states, got the "
                                     "capture's own column sourceurl (65026), which whoever read the line states on "
                                     "the row")
    msg.set(9999, None)
    assert msg.get(9999).is_null()


# A number below 1 is no FIX tag, yet a write under it lands like one no
# dictionary explains: a text child named by its decimal spelling.
@pytest.mark.parametrize("tag", [-5, 0])
def test_a_write_under_a_number_below_one_appends_a_text_child(codec, tag):
    [msg] = list(codec.parse_line(b"35=D|55=IBM|"))
    size = len(msg)
    msg.set(tag, "neg")
    assert len(msg) == size + 1 and msg.get(str(tag)).as_py() == "neg"
    msg.set(tag, "again")  # the same child, replaced where it stands
    assert len(msg) == size + 1 and msg.get(str(tag)).as_py() == "again"
    assert msg.remove(tag).as_py() == "again" and len(msg) == size


# Messages read one after another meet the same keys no registry defines:
# a write to one of them changes that message alone.
@pytest.mark.parametrize("read, write", [
    ("line", lambda m: m.set(9001, 12)),
    ("line", lambda m: m.set(9002, None)),
    ("line", lambda m: m.remove(9001)),
    ("line", lambda m: m.set("Zone", "new")),
    ("fixml", lambda m: m.set("Zone", 5)),
    ("fixml", lambda m: m.remove("Acct")),
], ids=["retyped", "nulled", "removed", "name restated", "fixml retyped", "fixml removed"])
def test_a_write_to_one_message_leaves_those_sharing_its_keys_as_read(codec, read, write):
    def parse():
        if read == "fixml":
            return codec.parse_fixml_line(b'<Order Acct="1" Zone="x" Desk="d"/>')
        [msg] = list(codec.parse_line(b"35=D|9001=a|9002=b|Zone=z|"))
        return msg

    def seen(msg):
        try:
            written = msg.into_bytes()
        except ValueError as refused:  # a name no tag spells is refused on the wire
            written = str(refused)
        return repr(msg.field), repr(msg.value), written, msg.currhashcode

    kept, changed = parse(), parse()
    as_read = seen(kept)
    write(changed)
    assert seen(changed) != as_read
    assert seen(kept) == as_read
    assert seen(parse()) == as_read


def test_messages_read_after_a_wide_one_answer_as_read_alone(codec):
    # A wide message of more distinct unknown tags and names than any table
    # keeps, then short ones that repeat some of them, a long name among them.
    wide = b"35=D|" + b"".join(b"%d=w|N%d=n|" % (100000 + i, i) for i in range(5000))
    short = b"35=D|100001=a|100002=b|N3=c|" + b"L" * 300 + b"=long|"
    first = [list(codec.parse_line(line)) for line in (short, wide, short, wide, short)]
    again = [list(codec.parse_line(line)) for line in (short, wide, short)]
    for messages in (first, again):
        assert [len(msg) for [msg] in messages[:3]] == [4, 10000, 4]
    for [msg] in first[::2] + again[::2]:
        assert [msg.get(k).as_py() for k in ("100001", "100002", "N3", "L" * 300)] == ["a", "b", "c", "long"]
        assert repr(msg.field) == repr(again[0][0].field)
        assert msg.currhashcode == again[0][0].currhashcode
    assert first[1][0].get("104999").as_py() == "w" and first[3][0].get("N4999").as_py() == "n"


@pytest.mark.parametrize("steps, facts", [
    # A security code is trimmed and checked by its source: one its source
    # refuses leaves the identifiers as they were, a blank one removes it.
    ([(65055, " us0378331005 ")], {"securityids": {"ISIN": "US0378331005"}}),
    ([(65055, "\u00a0US0378331005\u3000")], {"securityids": {"ISIN": "US0378331005"}}),
    ([(65055, "US0378331005"), (65055, "\u2003\u00a0")], {"securityids": {}}),
    ([(65055, "US0378331005"), (65055, "US0378331006")], {"securityids": {"ISIN": "US0378331005"}}),
    ([(65055, "US0378331005"), (65055, "  ")], {"securityids": {}}),
    ([(65061, "BBG000000007"), (65059, "IBM US Equity")],
     {"securityids": {"BLOOMBERG": "IBM US Equity", "FIGI": "BBG000000007"}}),
    # PossDupFlag reads one letter in either case.
    ([(43, "y")], {"possdupflag": True}),
    ([(43, "n")], {"possdupflag": False}),
    # A market identifier code is ASCII of at most four bytes; anything else clears it.
    ([(65060, "XLON")], {"miccode": "XLON"}),
    ([(65060, "XLON"), (65060, "XLONX")], {"miccode": None}),
    ([(65060, "XLON"), (65060, "XLÖN")], {"miccode": None}),
    # SignatureLength is a signed 32-bit number, a negative one included.
    ([(93, -1)], {"signaturelength": -1}),
    ([(93, 2147483647)], {"signaturelength": 2147483647}),
    # An empty text states no text: an optional one is absent.
    ([(49, "")], {"sendercompid": None}),
    # MsgSeqNum is unsigned 64-bit.
    ([(34, 2**64 - 1)], {"msgseqnum": 2**64 - 1}),
])
def test_typed_facts_set_by_tag(steps, facts):
    msg = VovEzova(exclude_msgtypes=[]).parse_fix_line(b"8=FIX.4.4\x0135=D\x0149=A\x0156=B\x0110=000\x01")
    for tag, value in steps:
        msg.set(tag, value)
    seen = {
        "securityids": lambda: msg.securityids,
        "possdupflag": lambda: msg.header().possdupflag,
        "signaturelength": lambda: msg.header().signaturelength,
        "sendercompid": lambda: msg.header().sendercompid,
        "beginstring": lambda: msg.header().beginstring,
        "msgseqnum": lambda: msg.header().msgseqnum,
        "miccode": lambda: None if msg.miccode is None else msg.miccode.as_py(),
    }
    assert {name: seen[name]() for name in facts} == facts


# A frame opens with its BeginString and its MsgType: emptying or removing
# either is refused, and the message is left as it was. These writes once
# left a message written as 35=D|55=IBM|10=000| (no 8, no 9, the read
# CheckSum passed through), which simplefix reads as no message, or as
# 8=FIX.4.4|9=..|55=IBM|10=..| (no 35), which the default reader drops and
# simplefix reads with no message type.
@pytest.mark.parametrize("write, name, got", [
    (lambda m: m.set(8, None), "BeginString", "none"),
    (lambda m: m.set(8, ""), "BeginString", "an empty value"),
    (lambda m: m.set("BeginString", ""), "BeginString", "an empty value"),
    (lambda m: m.remove(8), "BeginString", "none"),
    (lambda m: m.remove("BeginString"), "BeginString", "none"),
    (lambda m: m.set(35, None), "MsgType", "none"),
    (lambda m: m.set("MsgType", None), "MsgType", "none"),
    (lambda m: m.remove(35), "MsgType", "none"),
    (lambda m: m.remove("MsgType"), "MsgType", "none"),
], ids=["set_none", "set_empty", "set_empty_by_name", "remove", "remove_by_name",
        "type_set_none", "type_set_none_by_name", "type_remove", "type_remove_by_name"])
def test_a_message_keeps_the_begin_string_and_type_a_frame_opens_with(write, name, got):
    reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("MsgType", 35), fixed("Symbol", 55)])
    msg = VovEzova(reg).parse_fix_line(b"8=FIX.4.4\x019=5\x0135=D\x0155=IBM\x0110=000\x01")
    before = msg.into_bytes()
    with pytest.raises(ValueError, match=f"^invalid record value at {name}: expected a value a frame carries, "
                                         f"got {got}$"):
        write(msg)
    assert (msg.header().beginstring, msg.msgtype) == ("FIX.4.4", "D") and msg.into_bytes() == before
    read, reframed = simplefix_reframed(before)
    assert reframed == before and read.message_type == b"D"


@pytest.mark.parametrize("tag, value, member", [
    (93, 2147483648, "signaturelength"),
    (93, -2147483649, "signaturelength"),
    (34, -1, "msgseqnum"),
])
def test_a_header_number_out_of_its_range_is_refused_not_wrapped(tag, value, member):
    msg = VovEzova(exclude_msgtypes=[]).parse_fix_line(b"8=FIX.4.4\x0135=D\x0134=5\x0193=7\x0110=000\x01")
    before = getattr(msg.header(), member)
    with pytest.raises(ValueError):
        msg.set(tag, value)
    assert getattr(msg.header(), member) == before
    # Read off the wire the same number leaves the fact unstated.
    [read] = list(VovEzova(exclude_msgtypes=[]).parse_line(b"8=FIX.4.4|35=D|%d=%d|10=000|" % (tag, value)))
    assert getattr(read.header(), member) is None


def test_lookups_type_the_facts_as_their_columns():
    msg = VovEzova(exclude_msgtypes=[]).parse_fix_line(b"8=FIX.4.4\x0135=D\x0149=A\x0156=B\x0110=000\x01")
    # The first message of a chain, no sequence number, no metadata.
    assert [msg.get(tag) for tag in (65042, 34, 65049)] == [None, None, None]
    msg.set(65055, "US0378331005")
    msg.set(65060, "XLON")
    got = {tag: (str(msg.by_tag(tag).dtype), msg.by_tag(tag).as_py()) for tag in (65052, 65055, 65060)}
    assert got == {65052: ("state", "00UNKNOWN"), 65055: ("isin", "US0378331005"), 65060: ("mic", "XLON")}
    assert msg.by_name("state") == msg.by_tag(65052)


def test_the_bridge_metadata_is_a_map_in_key_order():
    msg = untagged_child_message("TECH.B", "b1")
    assert [(k.as_py(), v.as_py()) for k, v in msg.by_tag(65049).items()] == [("TECH.B", "b1")]
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": n, "dtype": {"type": "string"}, "nullable": True} for n in ("TECH.B", "TECH.A")]}}))
    msg = FixMsg(root, {"TECH.B": "b1", "TECH.A": "a1"}, FixRegistry())
    assert [(k.as_py(), v.as_py()) for k, v in msg.by_tag(65049).items()] == [("TECH.A", "a1"), ("TECH.B", "b1")]


def test_a_bridge_key_stated_twice_keeps_its_last_statement():
    [msg] = list(VovEzova(FixRegistry()).parse_line(b"35=D|TECH.B=1|TECH.A=2|TECH.B=3|"))
    assert msg.metadata == {"tech.a": "2", "tech.b": "3"}


def test_writing_the_bridge_metadata_replaces_it():
    msg = untagged_child_message("TECH.B", "b1")
    code = msg.currhashcode
    msg.set(65049, {"z": "1", "y": "2"})
    assert msg.metadata == {"y": "2", "z": "1"} and msg.currhashcode != code
    assert [k.as_py() for k, _ in msg.by_tag(65049).items()] == ["y", "z"]
    assert [(k.as_py(), v.as_py()) for k, v in msg.remove(65049).items()] == [("y", "2"), ("z", "1")]
    assert msg.metadata == {} and msg.get(65049) is None and msg.remove(65049) is None


@pytest.mark.parametrize("line, tag, expected", [
    (b"35=8\x0144=12.50\x01", 44, "12.50"),
    (b"35=8\x0138=7\x01", 38, "7"),
    (b"35=8\x0131=1.5\x01", 31, "1.5"),
    (b"35=S\x01188=1.1\x01", 188, "1.1"),
])
def test_a_lifted_amount_is_answered_at_18_places_whatever_scale_the_wire_stated(line, tag, expected):
    # The registry types Price as text: the lookup answers the lifted amount.
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("Price", 44)])
    msg = VovEzova(reg, threads=1).parse_fix_line(b"8=FIX.4.4\x01" + line)
    for got in (msg.get_by_tag(tag), msg.by_tag(tag), msg.get(tag)):
        assert str(got.dtype).endswith(",18)") and got.as_py() == Decimal(expected)


@pytest.mark.parametrize("dtype, expected", [("float64", 101.25), ("decimal(18,4)", Decimal("101.25"))])
def test_a_floating_point_definition_reads_a_lifted_decimal_as_a_float(dtype, expected):
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35))
    reg.insert(fixed("LastPx", 31, dtype))
    msg = VovEzova(reg, exclude_msgtypes=[]).parse_fix_line(b"8=FIX.4.4\x0135=8\x0131=101.25\x0110=000\x01")
    for got in (msg.by_tag(31), msg.get(31), msg.by_name("LastPx")):
        assert got.as_py() == expected and type(got.as_py()) is type(expected)
    assert msg.lastpx.as_py() == Decimal("101.25")  # the event keeps the exact amount


@pytest.mark.parametrize("tag, value, reason", [
    (34, "abc", "expected an unsigned 64-bit sequence number, got abc"),
    (34, -3, "expected an unsigned 64-bit sequence number, got -3"),
    (44, "x", "expected an exact decimal, got x"),
    (52, "notatime", "expected a timestamp, got notatime"),
    (43, "maybe", "expected a boolean, got maybe"),
])
def test_a_typed_fact_refusing_a_written_value_fails_the_write(tag, value, reason):
    """What a caller writes and the typed fact cannot hold is refused, and the
    message keeps what it stated, on the wire too."""
    line = b"8=FIX.4.4\x0135=D\x0149=A\x0156=B\x0134=5\x0143=N\x0144=1.5\x0152=20240131-08:00:00.000\x0110=000\x01"
    msg = VovEzova(exclude_msgtypes=[]).parse_fix_line(line)
    before = msg.into_bytes()
    with pytest.raises(ValueError, match=f"^invalid record value at .*: {reason}$"):
        msg.set(tag, value)
    assert msg.into_bytes() == before and msg.anomalies == []


@pytest.mark.parametrize("width", [40, 5_000])
def test_a_wide_message_between_ordinary_ones_leaves_them_whole(codec, width):
    # A wide frame of tags the registry does not know, read between two
    # copies of an ordinary one: each reads every field it states, the
    # ordinary ones the same before and after.
    ordinary = b"8=FIX.4.4|35=D|11=ORD1|55=ABC|54=1|38=100|"
    wide = b"8=FIX.4.4|35=D|11=WIDE|" + b"".join(b"%d=v%d|" % (100000 + i, i) for i in range(width))
    [before] = list(codec.parse_line(ordinary))
    [big] = list(codec.parse_line(wide))
    [after] = list(codec.parse_line(ordinary))
    assert big.by_tag(11).as_py() == "WIDE"
    assert [big.by_tag(100000 + i).as_py() for i in (0, width // 2, width - 1)] == [
        "v0", f"v{width // 2}", f"v{width - 1}"]
    for msg in (before, after):
        assert [msg.by_tag(t).as_py() for t in (11, 55)] == ["ORD1", "ABC"]
        with pytest.raises(KeyError):
            msg.by_tag(100000)
    assert before.into_bytes() == after.into_bytes()


@pytest.mark.parametrize("body, written, noted", [
    (b"35=D|#55=A|", b"35=D\x0155=A\x01", []),
    (b"35=D|55=B|#55=A|", b"35=D\x0155=B\x01", [("55", "a #-marked twin states A where the bare key states B")]),
    (b"35=D|#55=A|55=B|", b"35=D\x0155=B\x01", [("55", "a #-marked twin states A where the bare key states B")]),
    (b"35=D|55=B|#55= B |", b"35=D\x0155=B\x01", []),
    (b"35=D|#100001=x|100002=y|#100002=z|", b"35=D\x01100001=x\x01100002=y\x01",
     [("100002", "a #-marked twin states z where the bare key states y")]),
], ids=["twin alone", "bare first", "twin first", "twin agrees", "unknown tags"])
def test_a_marked_twin_stands_in_only_for_a_bare_key_the_frame_lacks(body, written, noted):
    [msg] = list(VovEzova(FixRegistry(), threads=1).parse_line(body))
    assert msg.into_bytes().split(b"\x01", 2)[2].rsplit(b"10=", 1)[0] == written
    assert msg.anomalies == noted


# ---- the official transaction clock ------------------------------------------------------

T0 = 1706702400 * 10**9  # 2024-01-31 12:00:00 UTC


@pytest.fixture(scope="module")
def clocked():
    stamp = "timestamp(9, timezone = UTC)"
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ExecType", 150), fixed("OrdStatus", 39),
                                   fixed("TransactTime", 60, stamp), fixed("TrdRegPublicationTime", 2749, stamp),
                                   fixed("eventtimestamp", 9100, stamp), fixed("NoTrdRegTimestamps", 768, "int32"),
                                   fixed("TrdRegTimestamp", 769, stamp), fixed("TrdRegTimestampType", 770)])
    reg.insert(Field.from_json(json.dumps(group("TrdRegTimestamps", 768, [
        json.loads(fixed("TrdRegTimestamp", 769, stamp).into_json()), member("TrdRegTimestampType", 770)]))))
    return VovEzova(reg, threads=1)


def clock(ms):
    return f"20240131-12:00:{ms // 1000:02d}.{ms % 1000:03d}"


@pytest.mark.parametrize("body, execunix_ms", [
    ("150=F|60={t500}|", 500),
    ("150=0|60={t500}|", None),  # TransactTime dates only a trade
    ("150=0|2749={t250}|60={t500}|", 250),
    ("150=F|2749={far}|60={t500}|", 500),  # outside the official window of SendingTime
    ("150=F|768=2|769={t100}|770=2|769={t300}|770=ExecutionTime|60={t500}|", 300),
    ("150=F|9100={t700}|60={t500}|", 700),
    ("150=F|", 0),  # a trade with no clock of its own dates itself by its instant
    ("150=0|", None),
], ids=["transact time of a trade", "no trade", "publication time", "too far", "execution timestamp",
        "event timestamp", "own instant", "nothing"])
def test_execunix_is_the_first_official_clock(clocked, body, execunix_ms):
    line = "8=FIX.4.4|35=8|52=" + clock(0) + "|" + body.format(
        t100=clock(100), t250=clock(250), t300=clock(300), t500=clock(500), t700=clock(700),
        far="20240131-12:00:09.000") + "10=000|"
    msg = codec_line(clocked, line)
    if execunix_ms is None:
        with pytest.raises(KeyError):
            msg.by_tag(65062)
    else:
        assert msg.by_tag(65062).as_py() == datetime.datetime.fromtimestamp(
            (T0 + execunix_ms * 10**6) / 1e9, datetime.timezone.utc)


@pytest.mark.parametrize("body, currunix_ms", [
    ("768=2|769={t1}|770=1|769={t0}|770=2|", 1),  # an execution stamp outranks a closer lesser one
    ("768=1|769={t1000}|770=1|", 1000),  # the window's edge is inside
    ("768=1|769={t1001}|770=1|", 0),  # past it: SendingTime
    ("768=1|769={t1}|770=7|", 0),  # a type that dates nothing
    ("768=1|769={t300}|770=2|60={t500}|", 500),  # TransactTime ranks first
])
def test_currunix_is_dated_by_the_registry_timestamps_group(clocked, body, currunix_ms):
    # The group is found by the counter that counts it, as the registry
    # shapes it (its own tag is another).
    line = "8=FIX.4.4|35=8|52=" + clock(0) + "|150=F|" + body.format(
        t0=clock(0), t1=clock(1), t300=clock(300), t500=clock(500), t1000=clock(1000), t1001=clock(1001)) + "10=000|"
    assert codec_line(clocked, line).currunix - T0 == currunix_ms * 10**6


def codec_line(codec, line):
    return codec.parse_fix_line(line.replace("|", "\x01").encode())


IDENTITY = uuid.UUID("0190f5a2-7b3c-7def-8123-456789abcdef")


@pytest.mark.parametrize("tag, given, stated", [
    (65022, IDENTITY, str(IDENTITY)),
    (65022, str(IDENTITY).upper(), str(IDENTITY)),
    (65022, IDENTITY.hex, str(IDENTITY)),
    (65051, [IDENTITY, IDENTITY], [str(IDENTITY)]),
    # What spells no UUID follows the fact's own rules: no identity, or the list without it.
    (65022, "not a uuid", None),
    (65051, [IDENTITY, "not a uuid"], [str(IDENTITY)]),
])
def test_identities_given_as_python_uuids_are_stated(codec, tag, given, stated):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|")
    msg.set(tag, given)
    if stated is None:
        with pytest.raises(KeyError):
            msg.by_tag(tag)
    else:
        assert msg.by_tag(tag).as_py() == stated


@pytest.mark.parametrize("count, anomalies", [
    ("2", []),
    ("+2", []),
    ("3", [("NoPartyIDs", "states 3, the group holds 2")]),
    ("-1", [("NoPartyIDs", "states -1, the group holds 2")]),
    # "-0" reads as the number 0 but states a sign no count has.
    ("-0", [("NoPartyIDs", "states -0, the group holds 2")]),
    # A count its int32 counter cannot read is named as any such value is.
    ("two", [("NoPartyIDs", "invalid record value at $.NoPartyIDs: expected int32, got string, got two")]),
    ("+-1", [("NoPartyIDs", "invalid record value at $.NoPartyIDs: expected int32, got string, got +-1")]),
    # A count the counter reads only around blanks is no group count's
    # digits: it is named as stated, also where it matches the occurrences.
    (" 3", [("NoPartyIDs", "states  3, the group holds 2")]),
    ("2 ", [("NoPartyIDs", "states 2 , the group holds 2")]),
])
def test_a_counter_that_disagrees_with_its_occurrences_is_recorded(codec, count, anomalies):
    msg = codec_line(codec, f"8=FIX.4.4|35=D|11=A|453={count}|448=P1|452=3|448=P2|452=1|10=000|")
    assert [msg.get(f"Parties[{i}].PartyID").as_py() for i in (0, 1)] == ["P1", "P2"]
    assert msg.anomalies == anomalies


@pytest.mark.parametrize("stated, anomalies", [
    ("c-42", []),
    ("c-7", [("conversationid", "states c-7 where its line names c-42")]),
])
def test_a_message_naming_another_conversation_than_its_line_is_recorded(codec, stated, anomalies):
    [msg] = codec.parse_line(f"{{conversationId: c-42}} 8=FIX.4.4|35=8|65067={stated}|10=000|".encode())
    assert msg.capture().conversationid == stated
    assert msg.anomalies == anomalies


@pytest.mark.parametrize("applverid, beginstring", [
    (None, "FIX.4.4"),
    ("6", "FIX.4.4"),
    ("7", "FIX.5"),
    ("9", "FIX.5.0.2"),
    ("FIX50SP1", "FIX.5.0.1"),
    ("FIX42", "FIX.4.2"),
    ("fix42", "FIX.4.4"),
])
def test_a_frame_without_beginstring_is_given_the_version_its_applverid_states(codec, applverid, beginstring):
    stated = f"1128={applverid}|" if applverid else ""
    msg = codec_line(codec, f"35=D|{stated}11=A|10=000|")
    assert msg.by_tag(8).as_py() == beginstring


@pytest.fixture(scope="module")
def header_codec():
    registry = FixRegistry()
    members = []
    for name in ("SendingTime", "TransactTime"):
        held = json.loads(registry[name].into_json())
        members.append({"name": name, "dtype": held["dtype"], "nullable": True,
                        "metadata": {"FIX:tag": held["metadata"]["FIX:tag"]}})
    registry.insert(Field.from_json(json.dumps({"name": "Header", "nullable": True,
                                                "dtype": {"type": "struct", "fields": members}})))
    return VovEzova(registry, threads=1)


@pytest.mark.parametrize("line, refusal, sendingtime", [
    (b"MsgType=D Header.SendingTime=2024\xff0101-00:00:00 Symbol=IBM",
     "invalid record value at $.SendingTime: expected valid UTF-8 in the composed value", None),
    (b"MsgType=D Header.TransactTime=2024\xff0101-00:00:00 Symbol=IBM",
     "invalid record value at $.TransactTime: expected valid UTF-8 in the composed value", None),
    # The message's own clock stands: the composed one is not taken.
    (b"MsgType=D Header.SendingTime=2024\xff0101-00:00:00 SendingTime=20240101-00:00:02 Symbol=IBM", None,
     1704067202 * 10**9),
    (b"MsgType=D Header.SendingTime=20240101-00:00:01 Symbol=IBM", None, 1704067201 * 10**9),
])
def test_a_clock_under_a_composed_name_must_be_text(header_codec, line, refusal, sendingtime):
    if refusal:
        with pytest.raises(ValueError) as raised:
            list(header_codec.parse_line(line))
        assert str(raised.value) == refusal
    else:
        [msg] = header_codec.parse_line(line)
        assert msg.sendingtime == sendingtime


@pytest.mark.parametrize("stated", [
    # An unknown tag stated twice, the second time as no UTF-8 or empty.
    b"100005=a|100005=b|",
    b"100005=a|100005=\xff|",
    b"100005=a|100005=|",
    b"100005=\xff|100005=a|",
    # A marked twin beside its bare key and alone.
    b"#100006=t|100006=b|",
    b"#100007=t|",
    # A name stated bare, padded and loosely.
    b"k5=x| k5 =y|",
    b"k5=x|K5=y|",
    b"k_5=x|k5=y|",
    b"k5=\xff|k5=y|",
    # A name and a tag of the same spelling.
    b"100008=x| 100008 =y|",
    # A tag the registry knows after an unknown one.
    b"100009=x|55=IBM|",
], ids=["again", "again no utf-8", "again empty", "first no utf-8", "twin and bare", "twin alone", "name padded",
        "name upper", "name folded", "name no utf-8", "tag padded", "known after"])
def test_a_wide_message_reads_its_keys_as_a_narrow_one(codec, stated):
    # The same pairs after thousands of other unknown tags answer as they do
    # alone. Read twice: the second time the thread's table of such keys
    # starts over full, so the pairs come past what it keeps.
    filled = {str(200000 + i) for i in range(5000)}
    filler = b"".join(b"%s=f|" % key.encode() for key in sorted(filled))
    [narrow] = list(codec.parse_line(b"35=D|" + stated))
    [wide] = [list(codec.parse_line(b"35=D|" + filler + stated)) for _ in range(2)][1]

    def children(msg):
        return [(f.name, str(f.type), f.nullable, f.metadata) for f in msg.field.into_arrow().type if f.name not in filled]

    def answer(msg, key):
        try:
            return repr(msg.by_tag(int(key)) if key.isdigit() else msg.by_name(key))
        except KeyError as e:
            return repr(e)

    def written(msg):
        # The framing counts the bytes written: left out with the filler. A
        # name that spells no tag refuses the wire.
        try:
            wire = msg.into_bytes()
        except ValueError as e:
            return str(e)
        return [p for p in wire.split(b"\x01") if p.split(b"=")[0].decode() not in filled | {"9", "10"}]

    assert children(wide) == children(narrow)
    for key in {pair.split(b"=")[0].strip().lstrip(b"#").decode() for pair in stated.split(b"|")[:-1]}:
        assert answer(wide, key) == answer(narrow, key), key
    assert wide.anomalies == narrow.anomalies
    assert written(wide) == written(narrow)


def test_each_occurrence_is_written_with_its_delimiter_first(registry):
    # The row holds the members in another order than the dictionary's
    # group, whose first member, MDEntryType, opens every occurrence.
    late = group("MDEntries", 268, [member("MDEntryPx", 270), member("MDEntrySize", 271), member("MDEntryType", 269)])
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        member("BeginString", 8), member("MsgType", 35), member("Symbol", 55), late]}}))
    entries = [{"MDEntryPx": "1.2", "MDEntrySize": "200", "MDEntryType": "2"},
               {"MDEntryPx": "1.3", "MDEntrySize": "100", "MDEntryType": "2"}]
    msg = FixMsg(root, {"BeginString": "FIX.4.4", "MsgType": "W", "Symbol": "X", "MDEntries": entries}, registry)
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    assert [(int(t), v) for t, v in read.pairs if int(t) >= 268] == [
        (268, b"2"), (269, b"2"), (270, b"1.2"), (271, b"200"), (269, b"2"), (270, b"1.3"), (271, b"100")]
    [back] = list(VovEzova(registry, threads=1).parse_line(written))
    assert back.get("MDEntries").as_py() == [["2", "1.2", "200"], ["2", "1.3", "100"]]


def test_a_group_no_dictionary_explains_goes_back_on_the_wire_in_its_order(codec):
    sent = simplefix.FixMessage()
    stated = [(9000, "2"), (9001, "a"), (9002, "x"), (9001, "b"), (9002, "y")]
    for tag, value in [(8, "FIX.4.4"), (35, "D"), (11, "A")] + stated + [(55, "IBM")]:
        sent.append_pair(tag, value)
    [m] = list(codec.parse_line(sent.encode()))
    written = m.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    # Each occurrence keeps its pair together: a=x, b=y.
    assert [(int(t), v.decode()) for t, v in read.pairs if int(t) >= 9000] == stated
    assert read.get(55) == b"IBM"
    [back] = list(codec.parse_line(written))
    assert back.into_bytes() == written


@pytest.mark.parametrize("pairs, parties", [
    # Occurrences 0 and 1 exist only as room for occurrence 2.
    ([("Parties[2].PartyID", "P")], [["P"]]),
    ([("Parties[0].PartyID", "A"), ("Parties[2].PartyID", "P")], [["A"], ["P"]]),
])
def test_a_group_count_states_the_occurrences_the_frame_carries(codec, pairs, parties):
    written = codec.parse_pairs([("35", "D")] + pairs).into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    assert int(read.get(453)) == len(parties)
    [back] = list(codec.parse_line(written))
    assert back.get("Parties").as_py() == parties


@pytest.mark.parametrize("value, kind", [(5, "i64"), ("IBM", "string"), (None, "null")])
def test_a_value_that_is_no_row_is_refused_as_what_it_is(registry, value, kind):
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        member("Symbol", 55)]}}))
    with pytest.raises(ValueError) as raised:
        FixMsg(root, value, registry)
    assert raised.value.args[0] == f"invalid record value at $.fix: expected a canonical Struct row, got {kind}"


def test_messages_built_alike_are_equal_and_hash_alike(registry):
    root = Field.from_json(json.dumps({"name": "fix", "nullable": False, "dtype": {"type": "struct", "fields": [
        member("Symbol", 55), member("SendingTime", 52)]}}))
    # No sending time stated: each takes the clock as it is built.
    a = FixMsg(root, {"Symbol": "IBM"}, registry)
    b = FixMsg(root, {"Symbol": "IBM"}, registry)
    assert a.get(52).as_py() != b.get(52).as_py()
    assert a == b and a.stable_hash() == b.stable_hash() and hash(a) == hash(b)
    assert a != FixMsg(root, {"Symbol": "MSFT"}, registry)
    # A stated sending time is part of the message.
    c = FixMsg(root, {"Symbol": "IBM", "SendingTime": "20240131-12:00:00.000"}, registry)
    d = FixMsg(root, {"Symbol": "IBM", "SendingTime": "20240131-12:00:01.000"}, registry)
    assert c != d and c != a
    assert c == FixMsg(root, {"Symbol": "IBM", "SendingTime": "20240131-12:00:00.000"}, registry)


# A write states only a text the reader gives back as written and the text
# form writes: no control character (a tab among them, as the text form
# refuses it; the reader drops the rest), no U+FFFD (the reader drops it),
# nothing blank (the reader reads it as nothing stated).
@pytest.mark.parametrize("tag, value, got", [
    (55, "\x01", "a text holding the field separator SOH"),
    (11, "A\x01B", "a text holding the field separator SOH"),
    (35, "", "an empty value"),
    (5001, "", "an empty value"),
    (11, "a\x00b", "a text holding a control character"),
    (55, "abc\r\n", "a text holding a control character"),
    (58, "a\tb", "a text holding a control character"),
    (448, "\t", "a text holding a control character"),
    (1, "a\x7fb", "a text holding a control character"),
    (9999, "a\x85b", "a text holding a control character"),
    (55, b"a\x00b", "a text holding a control character"),
    (55, "I\ufffdBM", "a text holding the replacement character U+FFFD"),
    (55, "  ", "a blank value"),
    (9999, " ", "a blank value"),
], ids=["soh", "soh inside", "empty type", "empty field", "nul", "line end", "tab", "tab alone", "del", "c1",
        "bytes", "replacement", "blank", "blank unknown"])
def test_set_refuses_a_value_no_frame_carries(codec, tag, value, got):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|55=IBM|")
    before = msg.into_bytes()
    with pytest.raises(ValueError, match=re.escape(f"expected a value a frame carries, got {got}")):
        msg.set(tag, value)
    assert msg.into_bytes() == before


# Every text a write takes reads back from the frame as written, and the
# text form writes it; a blank text under a typed fact states none, as an
# empty one does.
@pytest.mark.parametrize("tag, value, read", [
    (58, "a\xa0b", "a\xa0b"), (55, " x ", " x "), (9999, "caf\u00e9", "caf\u00e9"),
    (56, "  ", None), (11, " ", None), (58, "  ", None),
])
def test_a_text_a_write_takes_reads_back_as_written(codec, tag, value, read):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|55=IBM|56=T|58=n|")
    msg.set(tag, value)
    back = codec.parse_fix_line(msg.into_bytes())
    for m in (msg, back):
        got = m.text if tag == 58 else m.get(tag)
        assert (got.as_py() if got is not None and tag != 58 else got) == read
    assert back.anomalies == [] and msg.into_text() == msg.into_bytes().decode()


def test_an_empty_free_text_states_no_text(codec):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|58=note|")
    msg.set(58, "")
    assert msg.text is None and b"58=" not in msg.into_bytes()


def test_a_text_holding_soh_is_read_without_it(codec):
    # A "|" line carries SOH inside a value; a frame cannot, and the value is
    # read without its control characters.
    [msg] = list(codec.parse_line(b"8=FIX.4.4|35=D|11=A\x01B|55=IBM|58=note\x01more|"))
    assert (msg.by_tag(11).as_py(), msg.text) == ("AB", "notemore")
    assert msg.anomalies == [("CLORDID", CLEANED + "AB"), ("TEXT", CLEANED + "notemore")]
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    assert sorted((int(t), v) for t, v in read.pairs if t not in (b"9", b"10")) == [
        (8, b"FIX.4.4"), (11, b"AB"), (35, b"D"), (55, b"IBM"), (58, b"notemore")]


def test_a_field_under_a_group_member_s_tag_goes_ahead_of_the_group(codec):
    msg = codec.parse_fix_line(b"8=FIX.4.4|35=D|11=A|55=IBM|453=1|448=P1|452=3|")
    msg.set(448, "8=FIX.4.4")
    written = msg.into_bytes()
    read, reframed = simplefix_reframed(written)
    assert written == reframed
    [back] = list(codec.parse_line(written))
    assert back.get(448).as_py() == "8=FIX.4.4"
    assert back.get("Parties[0].PartyID").as_py() == "P1" and len(back.get("Parties").as_py()) == 1
