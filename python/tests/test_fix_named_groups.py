"""Repeating groups stated by name: bridge keys naming a group's counter, the
group itself or its members, and FIXML rows whose group occurrences are
elements, read the occurrences the same group stated by tags reads."""
import json

import pytest

from kestrum._native import DataType, Field, FixRegistry, VovEzova

from fix_groups import PARTIES, SUB, group, member


def fixed(name, tag, dtype="utf8", aliases=()):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    if aliases:
        f.metadata["FIX:names"] = json.dumps(list(aliases))
    return f


# FIXML spells its fields and group elements by short names.
FIELDS = [("MsgType", 35, "utf8", ()), ("Symbol", 55, "utf8", ("Sym",)), ("PartyID", 448, "utf8", ("ID",)),
          ("PartyRole", 452, "utf8", ("R",)), ("PartySubID", 523, "utf8", ("SID",)),
          ("PartySubIDType", 803, "utf8", ("Typ",)), ("NoPartyIDs", 453, "int32", ("Pty",)),
          ("NoPartySubIDs", 802, "int32", ("Sub",)), ("NoMDEntries", 268, "int32", ("Ent",)),
          ("MDUpdateAction", 279, "utf8", ("Act",)), ("MDEntryPx", 270, "utf8", ("Px",))]


@pytest.fixture(scope="module")
def codec():
    reg = FixRegistry.from_fields([fixed(*f) for f in FIELDS])
    for g in (SUB, PARTIES):
        reg.insert(Field.from_json(json.dumps(g)))
    # A message type declaring its own entries group: named keys reach it too.
    increment = group("MDEntries", 268, [member("MDUpdateAction", 279), member("MDEntryPx", 270)])
    message = Field("MarketDataIncrementalRefresh",
                    DataType.from_fields([fixed("Symbol", 55), Field.from_json(json.dumps(increment))]), False)
    message.fix.msgtype = "X"
    reg.insert(message)
    return VovEzova(reg, threads=1)


def stated_pairs(message):
    """The pairs a message writes back, without BeginString, BodyLength and CheckSum."""
    return [p for p in message.into_bytes().split(b"\x01") if p and not p.startswith((b"8=", b"9=", b"10="))]


def tag_form(codec, pairs, prose=""):
    frame = "8=FIX.4.4|" + "".join(f"{t}={v}|" for t, v in pairs) + "10=000|"
    [m] = list(codec.parse_line((prose + frame).encode()))
    return m


# Two parties, the first with two sub-identifiers: one nested level.
TAGGED = [(35, "D"), (55, "IBM"), (453, "2"), (448, "A"), (452, "1"), (802, "2"), (523, "x"), (803, "4"),
          (523, "y"), (448, "B"), (452, "3")]

NAMED = {
    "counters by name": "MsgType=D|Symbol=IBM|NoPartyIDs=2|PartyID=A|PartyRole=1|NoPartySubIDs=2|PartySubID=x|"
                        "PartySubIDType=4|PartySubID=y|PartyID=B|PartyRole=3",
    "groups by name": "MsgType=D|Symbol=IBM|Parties=2|PartyID=A|PartyRole=1|PtysSubGrp=2|PartySubID=x|"
                      "PartySubIDType=4|PartySubID=y|PartyID=B|PartyRole=3",
    "aliases": "MsgType=D|Sym=IBM|Pty=2|ID=A|R=1|Sub=2|SID=x|Typ=4|SID=y|ID=B|R=3",
}

FIXML = {
    "elements by alias": b'<FIXML><Order MsgType="D" Sym="IBM"><Pty ID="A" R="1"><Sub SID="x" Typ="4"/>'
                         b'<Sub SID="y"/></Pty><Pty ID="B" R="3"/></Order></FIXML>',
    "elements by group name": b'<Order MsgType="D" Symbol="IBM"><Parties PartyID="A" PartyRole="1">'
                              b'<PtysSubGrp PartySubID="x" PartySubIDType="4"></PtysSubGrp>'
                              b'<PtysSubGrp PartySubID="y"/></Parties><Parties PartyID="B" PartyRole="3"/></Order>',
}

# Each door with the prose its tag form is read behind.
FORMS = {
    "bridge": (lambda codec, body: codec.parse_ullink_line(body.encode()), ""),
    "pairs": (lambda codec, body: codec.parse_pairs([tuple(p.split("=", 1)) for p in body.split("|")]), ""),
    "captured line": (lambda codec, body: next(iter(codec.parse_line(("IN " + body).encode()))), "IN "),
}


def assert_reads_as_tagged(message, tagged):
    assert stated_pairs(message) == stated_pairs(tagged)
    assert message.get("Parties").as_py() == tagged.get("Parties").as_py()
    assert message.get("Parties[0].PtysSubGrp[1].PartySubID").as_py() == "y"
    assert message.get("Parties[1].PartyRole").as_py() == "3"
    assert message.anomalies == tagged.anomalies == []


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("spelling", NAMED)
def test_a_group_keyed_by_names_reads_as_its_tags(codec, form, spelling):
    read, prose = FORMS[form]
    assert_reads_as_tagged(read(codec, NAMED[spelling]), tag_form(codec, TAGGED, prose))


def test_names_and_tags_mixed_in_one_frame_form_one_group(codec):
    line = b"8=FIX.4.4|35=D|55=IBM|NoPartyIDs=2|PartyID=A|452=1|802=2|PartySubID=x|803=4|523=y|448=B|PartyRole=3|10=000|"
    [m] = list(codec.parse_line(line))
    assert_reads_as_tagged(m, tag_form(codec, TAGGED))


@pytest.mark.parametrize("body", FIXML.values(), ids=FIXML)
def test_a_fixml_group_of_elements_reads_as_its_tags(codec, body):
    assert_reads_as_tagged(codec.parse_fixml_line(body), tag_form(codec, TAGGED))
    [line] = list(codec.parse_line(b"IN " + body))
    assert_reads_as_tagged(line, tag_form(codec, TAGGED, "IN "))


def test_a_fixml_element_of_no_group_leaves_its_attributes_at_the_top(codec):
    m = codec.parse_fixml_line(b'<Order MsgType="D"><Instrmt Sym="IBM"/><Symbol ID="A"/></Order>')
    assert m.get("Symbol").as_py() == "IBM"
    assert m.get("PartyID").as_py() == "A"
    assert m.get("Parties") is None


def test_a_named_counter_opens_the_group_its_message_type_declares(codec):
    tagged = tag_form(codec, [(35, "X"), (268, "2"), (279, "0"), (270, "1.5"), (279, "2"), (270, "1.6")])
    named = codec.parse_pairs([("MsgType", "X"), ("NoMDEntries", "2"), ("MDUpdateAction", "0"), ("MDEntryPx", "1.5"),
                               ("MDUpdateAction", "2"), ("MDEntryPx", "1.6")])
    fixml = codec.parse_fixml_line(b'<MktDataInc MsgType="X"><Ent Act="0" Px="1.5"/><Ent Act="2" Px="1.6"/></MktDataInc>')
    for m in (named, fixml):
        assert stated_pairs(m) == stated_pairs(tagged)
        assert m.get("MDEntries[1].MDEntryPx").as_py() == "1.6"
