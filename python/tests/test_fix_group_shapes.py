"""Repeating groups read as each occurrence states them: a nested group one
occurrence has and another lacks, a member stated several times in one
occurrence, and the groups a message type declares in its own shape, in
every input form (tag=value bytes, text lines, pre-split pairs, Arrow)."""
import json
import random

import pyarrow as pa
import pytest
import simplefix

from kestrum._native import DataType, Field, FixRegistry, TextLine, VovEzova

from fix_groups import PARTIES, SUB, group, member


def fixed(name, tag, dtype="utf8"):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


MDENTRIES = group("MDEntries", 268, [member("MDEntryType", 269), member("MDEntryPx", 270), PARTIES])
TAGS = [("MsgType", 35), ("Symbol", 55), ("MDEntryType", 269), ("MDEntryPx", 270), ("MDEntrySize", 271),
        ("MDUpdateAction", 279), ("PartyID", 448), ("PartyRole", 452), ("PartySubID", 523),
        ("PartySubIDType", 803)]
COUNTERS = [("NoMDEntries", 268), ("NoPartyIDs", 453), ("NoPartySubIDs", 802)]


@pytest.fixture(scope="module")
def codec():
    reg = FixRegistry.from_fields([fixed(n, t) for n, t in TAGS] + [fixed(n, t, "int32") for n, t in COUNTERS])
    for g in (SUB, PARTIES, MDENTRIES):
        reg.insert(Field.from_json(json.dumps(g)))
    return VovEzova(reg, threads=1)


def wire(pairs):
    return "".join(f"{t}={v}|" for t, v in pairs)


def by_text(codec, line):
    [m] = codec.parse_text_line(TextLine(0, line))
    return m


def through_arrow(codec, line):
    rows = pa.Table.from_batches(list(codec.parse_text_arrow_reader(pa.table({"body": [line]}))))
    [m] = codec.messages(rows)
    return m


FORMS = {
    "bytes": lambda codec, line: next(iter(codec.parse_line(line.encode()))),
    "text": by_text,
    "pairs": lambda codec, line: codec.parse_pairs([tuple(p.split("=", 1)) for p in line.split("|") if p]),
    "arrow": through_arrow,
}


def stated_pairs(message):
    """The (tag, value) pairs a message writes back, without the frame's own
    BeginString, BodyLength and CheckSum."""
    return [tuple(p.split(b"=", 1)) for p in message.into_bytes().split(b"\x01")
            if p and not p.startswith((b"8=", b"9=", b"10="))]


def value(message, path):
    v = message.get(path)
    return None if v is None or v.is_null() else v.as_py()


ENTRY_PLAIN = [(269, "0"), (270, "1.5"), (453, "1"), (448, "A"), (452, "1")]
ENTRY_NESTED = [(269, "1"), (270, "1.6"), (453, "1"), (448, "B"), (452, "3"), (802, "1"), (523, "S"), (803, "9")]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("entries", [[ENTRY_PLAIN, ENTRY_NESTED], [ENTRY_NESTED, ENTRY_PLAIN],
                                     [ENTRY_PLAIN, ENTRY_PLAIN, ENTRY_NESTED]],
                         ids=["nested-second", "nested-first", "nested-third"])
def test_a_nested_group_only_a_later_occurrence_states_is_kept(codec, form, entries):
    pairs = [(35, "W"), (55, "X"), (268, str(len(entries)))] + [p for e in entries for p in e]
    m = FORMS[form](codec, wire(pairs))
    nested = next(i for i, e in enumerate(entries) if e is ENTRY_NESTED)
    plain = next(i for i, e in enumerate(entries) if e is ENTRY_PLAIN)
    assert value(m, f"MDEntries[{nested}].Parties[0].PtysSubGrp[0].PartySubID") == "S"
    assert value(m, f"MDEntries[{nested}].Parties[0].PtysSubGrp[0].PartySubIDType") == "9"
    assert value(m, f"MDEntries[{nested}].Parties[0].PartyID") == "B"
    assert value(m, f"MDEntries[{plain}].Parties[0].PartyID") == "A"
    assert value(m, f"MDEntries[{plain}].Parties[0].PtysSubGrp") is None
    group_pairs = [(str(t).encode(), v.encode()) for t, v in pairs if t not in (35, 55)]
    written = [p for p in stated_pairs(m) if p[0] not in (b"35", b"55")]
    assert written == group_pairs
    assert m.anomalies == []


def random_snapshot(rng, k):
    """A snapshot whose entries state Parties, and Parties PtysSubGrp, at random."""
    pairs = [(35, "W"), (55, "X")]
    entries = rng.randint(1, 4)
    pairs.append((268, str(entries)))
    for i in range(entries):
        pairs += [(269, str(rng.randint(0, 2))), (270, f"{rng.randint(1, 999)}.{rng.randint(0, 9)}")]
        if rng.random() < 0.7:
            parties = rng.randint(1, 3)
            pairs.append((453, str(parties)))
            for j in range(parties):
                pairs += [(448, f"P{k}-{i}-{j}"), (452, str(rng.randint(1, 9)))]
                if rng.random() < 0.3:
                    subs = rng.randint(1, 2)
                    pairs.append((802, str(subs)))
                    pairs += [p for q in range(subs) for p in [(523, f"S{q}"), (803, str(rng.randint(1, 30)))]]
    return pairs


def test_random_nestings_write_back_the_pairs_simplefix_reads(codec):
    rng = random.Random(7)
    for k in range(300):
        pairs = random_snapshot(rng, k)
        body = wire(pairs).replace("|", "\x01").encode()
        parser = simplefix.FixParser()
        parser.append_buffer(b"8=FIX.4.4\x019=%d\x01" % len(body) + body + b"10=000\x01")
        peer = [(t, v) for t, v in parser.get_message().pairs if t not in (b"8", b"9", b"10")]
        m = next(iter(codec.parse_line(body)))
        assert stated_pairs(m) == peer, wire(pairs)
        assert m.anomalies == []


@pytest.mark.parametrize("pairs, expected", [
    # Stated twice in the first occurrence and once in the second: a list in both.
    ([("Parties[0].PartyID", "A"), ("Parties[0].PartyID", "B"), ("Parties[1].PartyID", "C")],
     [["A", "B"], ["C"]]),
    ([("Parties[0].PartyID", "C"), ("Parties[1].PartyID", "A"), ("Parties[1].PartyID", "B")],
     [["C"], ["A", "B"]]),
])
def test_a_member_stated_several_times_in_one_occurrence_is_a_list_in_every_one(codec, pairs, expected):
    m = codec.parse_pairs([("35", "D")] + pairs)
    assert [value(m, f"Parties[{i}].PartyID") for i in range(2)] == expected


TAGGED_PARTIES = [("35", "W"), ("453", "2"), ("448", "A"), ("452", "1"), ("448", "B")]


@pytest.mark.parametrize("keyed, ids, roles, sub", [
    # A second value for a member the tags stated: a list in every occurrence.
    ([("Parties[0].PartyID", "K")], [["A", "K"], ["B"]], ["1", None], None),
    # A member the occurrence's tags left out.
    ([("Parties[1].PartyRole", "7")], ["A", "B"], ["1", "7"], None),
    # A nested group beside the members the tags stated.
    ([("Parties[0].PtysSubGrp[0].PartySubID", "S")], ["A", "B"], ["1", None], "S"),
])
def test_a_path_key_adds_to_an_occurrence_the_tags_made(codec, keyed, ids, roles, sub):
    m = codec.parse_pairs(TAGGED_PARTIES + keyed)
    assert [value(m, f"Parties[{i}].PartyID") for i in range(2)] == ids
    assert [value(m, f"Parties[{i}].PartyRole") for i in range(2)] == roles
    assert value(m, "Parties[0].PtysSubGrp[0].PartySubID") == sub
    assert m.anomalies == []


INDEX_REASON = "expected an occurrence index, a decimal integer from 0 to 18446744073709551615, got "
GROUP_REASON = "expected a repeating group the dictionary defines, got "


@pytest.mark.parametrize("key, column, reason", [
    ("Parties[x].PartyID", "parties[x].partyid", INDEX_REASON + '"x"'),
    ("Parties[99999999999999999999].PartyID", "parties[99999999999999999999].partyid",
     INDEX_REASON + '"99999999999999999999"'),
    ("Nothing[0].PartyID", "nothing[0].partyid", GROUP_REASON + '"Nothing"'),
    ("Parties[0].Nothing[0].PartyID", "parties[0].nothing[0].partyid", GROUP_REASON + '"Nothing"'),
    # The sign stays in the column: "parties[1].partyid" is a readable key.
    ("Parties[-1].PartyID", "parties[-1].partyid", INDEX_REASON + '"-1"'),
    ("Parties[0].PtysSubGrp[-1].PartySubID", "parties[0].ptyssubgrp[-1].partysubid", INDEX_REASON + '"-1"'),
])
def test_a_path_key_no_group_takes_is_kept_and_named_among_the_anomalies(codec, key, column, reason):
    m = codec.parse_pairs([("35", "D"), (key, "V")])
    assert (column, reason) in m.anomalies
    # Kept whole as the bridge's own statement, and no occurrence is made.
    assert m.metadata[column] == "V"
    assert m.get("Parties") is None
    # The member the path names is not stated outside its group either.
    assert m.get_by_tag(448) is None and m.get_by_tag(523) is None
    assert wire_tags(m).isdisjoint({448, 453, 523, 802})


def wire_tags(message):
    """The tags of the frame a message writes, as simplefix reads it."""
    parser = simplefix.FixParser()
    parser.append_buffer(message.into_bytes())
    frame = parser.get_message()
    assert frame is not None
    return {tag for tag, _ in frame}


GROUP_TEXT = "expected a group occurrence, got the text V"


# A group given texts by indexed keys counts them as null occurrences; the
# frame then states no count for occurrences it does not carry.
@pytest.mark.parametrize("pairs, anomalies, ids, written", [
    ([("Parties[2].", "V")], [("Parties[2]", GROUP_TEXT)], [None, None, None], []),
    ([("Parties[2]", "V")], [("Parties[2]", GROUP_TEXT)], [None, None, None], []),
    # Occurrences the frame carries are counted; an empty group states 0.
    ([("Parties[2].PartyID", "A")], [], [None, None, "A"], [(453, b"1"), (448, b"A")]),
    ([("453", "0")], [], [], [(453, b"0")]),
])
def test_a_group_only_texts_reach_writes_no_count(codec, pairs, anomalies, ids, written):
    m = codec.parse_pairs([("35", "D")] + pairs)
    assert m.anomalies == anomalies
    assert len(m.get("Parties").as_py()) == len(ids)
    assert [value(m, f"Parties[{i}].PartyID") for i in range(len(ids))] == ids
    parser = simplefix.FixParser()
    parser.append_buffer(m.into_bytes())
    frame = parser.get_message()
    assert frame is not None
    assert [(t, v) for t, v in frame if t in (448, 453)] == written


# A text record's composed value without separators is cut in front of each
# member's name: the byte before the name ends the previous member's value.
@pytest.mark.parametrize("composed, ids, roles, sub", [
    ("PartyID=A,PartyRole=1", "A", "1", None),
    ("PartyID=A;partyrole=1", "A", "1", None),
    # A comma inside a value stays where no member's name follows it.
    ("PartyID=A,B,PartyRole=1", "A,B", "1", None),
    ("PartyID=A,Other=1", "A,Other=1", None, None),
    # A nested group's occurrence is cut by its own members.
    ("PartyID=A,PartyRole=1,PtysSubGrp[0]=PartySubID=S,PartySubIDType=2", "A", "1", "S"),
])
def test_a_composed_value_of_a_text_record_is_cut_by_its_members(codec, composed, ids, roles, sub):
    m = by_text(codec, f"MsgType=D Parties[0]={composed} Symbol=IBM")
    assert (value(m, "Parties[0].PartyID"), value(m, "Parties[0].PartyRole")) == (ids, roles)
    assert value(m, "Parties[0].PtysSubGrp[0].PartySubID") == sub
    assert value(m, "Symbol") == "IBM"


def test_the_codec_pairs_door_keeps_a_comma_in_a_composed_value(codec):
    m = codec.parse_pairs([("35", "D"), ("Parties[0]", "PartyID=A,PartyRole=1")])
    assert value(m, "Parties[0].PartyID") == "A,PartyRole=1"


# ---- groups of the message type --------------------------------------------------------

FULL = group("MDEntries", 268, [member("MDEntryType", 269), member("MDEntryPx", 270), member("MDEntrySize", 271)])
INCREMENT = group("MDEntries", 268, [member("MDUpdateAction", 279), member("MDEntryType", 269),
                                     member("MDEntryPx", 270)])


@pytest.fixture(scope="module")
def typed_codec():
    reg = FixRegistry.from_fields([fixed(n, t) for n, t in TAGS] + [fixed("NoMDEntries", 268, "int32")])
    for name, code, g in [("MarketDataSnapshotFullRefresh", "W", FULL), ("MarketDataIncrementalRefresh", "X", INCREMENT)]:
        message = Field(name, DataType.from_fields([fixed("Symbol", 55), Field.from_json(json.dumps(g))]), False)
        message.fix.msgtype = code
        reg.insert(message)
    return VovEzova(reg, threads=1)


SNAPSHOT = [(35, "W"), (55, "EURUSD"), (268, "2"), (269, "0"), (270, "1.5"), (271, "10"),
            (269, "1"), (270, "1.6"), (271, "20")]
INCREMENTAL = [(35, "X"), (268, "2"), (279, "0"), (269, "0"), (270, "1.5"), (279, "2"), (269, "1"), (270, "1.6")]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("pairs, checks", [
    (SNAPSHOT, {"MDEntries[1].MDEntryPx": "1.6", "MDEntries[0].MDEntrySize": "10", "MDEntries[1].MDEntryType": "1"}),
    (INCREMENTAL, {"MDEntries[1].MDEntryPx": "1.6", "MDEntries[1].MDUpdateAction": "2",
                   "MDEntries[0].MDEntryType": "0"}),
], ids=["W", "X"])
def test_a_message_type_opens_the_group_it_declares(typed_codec, form, pairs, checks):
    m = FORMS[form](typed_codec, wire(pairs))
    reg = typed_codec.registry
    assert reg.msgtype(pairs[0][1]).get_group_by_tag(268) is not None
    for path, expected in checks.items():
        assert value(m, path) == expected, path
    written = [p for p in stated_pairs(m) if p[0] not in (b"35", b"55")]
    assert written == [(str(t).encode(), v.encode()) for t, v in pairs if t not in (35, 55)]


def test_a_path_key_reaches_the_group_of_the_message_type(typed_codec):
    m = typed_codec.parse_pairs([("35", "X"), ("MDEntries[0].MDUpdateAction", "1"), ("MDEntries[0].MDEntryPx", "2")])
    assert value(m, "MDEntries[0].MDUpdateAction") == "1"
    assert value(m, "MDEntries[0].MDEntryPx") == "2"


# ---- large groups ---------------------------------------------------------------------

def large_snapshot(entries, shape):
    """A snapshot of many entries: plain ones, with every 11th missing its price
    ("gaps"), or with every 7th stating Parties and some a nested PtysSubGrp
    ("nested")."""
    pairs = [(35, "W"), (55, "X"), (268, str(entries))]
    for i in range(entries):
        pairs.append((269, str(i % 3)))
        if not (shape == "gaps" and i % 11 == 0):
            pairs.append((270, f"{i}.5"))
        if shape == "nested" and i % 7 == 0:
            pairs += [(453, "1"), (448, f"P{i}"), (452, "3")]
            if i % 14 == 0:
                pairs += [(802, "1"), (523, f"S{i}"), (803, "9")]
    return pairs


@pytest.mark.parametrize("form", ["bytes", "text", "pairs"])
@pytest.mark.parametrize("shape", ["plain", "gaps", "nested"])
def test_a_large_group_reads_and_writes_back_every_entry(codec, form, shape):
    pairs = large_snapshot(3000, shape)
    m = FORMS[form](codec, wire(pairs))
    assert value(m, "MDEntries[2999].MDEntryPx") == "2999.5"
    assert value(m, "MDEntries[1000].MDEntryType") == "1"
    assert value(m, "MDEntries[11].MDEntryPx") == (None if shape == "gaps" else "11.5")
    if shape == "nested":
        assert value(m, "MDEntries[2989].Parties[0].PartyID") == "P2989"
        assert value(m, "MDEntries[2989].Parties[0].PtysSubGrp") is None
        assert value(m, "MDEntries[2982].Parties[0].PtysSubGrp[0].PartySubID") == "S2982"
        assert value(m, "MDEntries[2998].Parties") is None
    written = [p for p in stated_pairs(m) if p[0] not in (b"35", b"55")]
    assert written == [(str(t).encode(), v.encode()) for t, v in pairs if t not in (35, 55)]
    assert m.anomalies == []


@pytest.mark.parametrize("tags,where", [(4097, "after"), (9000, "before"), (20000, "around")])
def test_a_wide_message_with_a_large_group_reads_alike_after_another(codec, tags, where):
    # Past a few thousand children the builder lets its slots go as the row
    # takes them; the next message then builds on what is left.
    unknown = [(100000 + i, f"v{i % 3}") for i in range(tags)]
    group = [(268, "1500")] + [p for i in range(1500) for p in ((269, str(i % 3)), (270, f"{i}.5"))]
    if where == "after":
        body = unknown + group
    elif where == "before":
        body = group + [(58, "x")] + unknown
    else:
        body = unknown[: tags // 2] + group + [(58, "x")] + unknown[tags // 2:]
    pairs = [(35, "W"), (55, "X")] + body
    first = FORMS["bytes"](codec, wire(pairs))
    second = FORMS["bytes"](codec, wire(pairs))
    # Each read takes the clock as its SendingTime; the rest is written alike.
    content = [[p for p in stated_pairs(m) if p[0] != b"52"] for m in (first, second)]
    assert content[0] == content[1]
    for m in (first, second):
        assert value(m, "MDEntries[1499].MDEntryPx") == "1499.5"
        assert value(m, str(100000 + tags - 1)) == f"v{(tags - 1) % 3}"
        assert m.anomalies == []
    written = sorted(p for p in content[1] if p[0] not in (b"35", b"55", b"58"))
    assert written == sorted((str(t).encode(), v.encode()) for t, v in body if t != 58)


def test_every_frame_of_a_line_whose_last_frame_is_large_is_read(codec):
    def framed(pairs):
        body = wire(pairs).replace("|", "\x01").encode()
        return b"8=FIX.4.4\x019=%d\x01" % len(body) + body + b"10=000\x01"
    small = [(35, "W"), (55, "A"), (268, "1"), (269, "0"), (270, "1.5")]
    large = large_snapshot(2500, "plain")
    first, second = codec.parse_line(framed(small) + framed(large))
    assert value(first, "Symbol") == "A" and value(first, "MDEntries[0].MDEntryPx") == "1.5"
    assert value(second, "Symbol") == "X" and value(second, "MDEntries[2499].MDEntryPx") == "2499.5"
    assert [p for p in stated_pairs(second) if p[0] not in (b"35", b"55")] == \
        [(str(t).encode(), v.encode()) for t, v in large if t not in (35, 55)]


def test_a_tag_two_members_state_ends_the_group():
    # B and B2 both claim 9003, so the group knows neither: the occurrence
    # ends there and the tag is read outside the group.
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("NoX", 9001, "int32"), fixed("B", 9003),
                                   fixed("C", 9004)])
    reg.insert(Field.from_json(json.dumps(group("Xs", 9001, [member("A", 9002), member("B", 9003),
                                                            member("B2", 9003), member("C", 9004)]))))
    [m] = VovEzova(reg, threads=1).parse_line(b"8=FIX.4.4\x0135=D\x019001=1\x019002=a1\x019003=b1\x019004=c1\x01")
    [(counter, _, count, [(_, _, _, members)]), *rest] = m.entries()
    assert (counter, count, members) == (9001, "1", [(9002, "A", "a1", [])])
    assert rest == [(9003, "B", "b1", []), (9004, "C", "c1", [])]


# ---- components within occurrences -------------------------------------------------------

def component(name, members):
    return {"name": name, "nullable": True, "dtype": {"type": "struct", "fields": members}}


@pytest.fixture(scope="module")
def component_codec():
    # Xs states a component after its delimiter, the component holding a
    # nested group; Zs opens with a component, so its first member's tag
    # delimits the occurrences.
    tags = [("MsgType", 35), ("A", 9002), ("B", 9003), ("C", 9004), ("D", 9006), ("E", 9021), ("F", 9022),
            ("G", 9023)]
    counters = [("NoXs", 9001), ("NoYs", 9005), ("NoZs", 9020)]
    reg = FixRegistry.from_fields([fixed(n, t) for n, t in tags] + [fixed(n, t, "int32") for n, t in counters])
    ys = group("Ys", 9005, [member("D", 9006)])
    reg.insert(Field.from_json(json.dumps(group("Xs", 9001, [
        member("A", 9002), component("Inner", [member("B", 9003), ys, member("C", 9004)])]))))
    reg.insert(Field.from_json(json.dumps(group("Zs", 9020, [
        component("Lead", [member("E", 9021), member("F", 9022)]), member("G", 9023)]))))
    return VovEzova(reg, threads=1)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("pairs, checks", [
    ([(9001, "1"), (9002, "a1"), (9003, "b1"), (9004, "c1")],
     {"Xs[0].A": "a1", "Xs[0].Inner.B": "b1", "Xs[0].Inner.C": "c1"}),
    # The second occurrence's component states a member the first lacks.
    ([(9001, "2"), (9002, "a1"), (9003, "b1"), (9002, "a2"), (9004, "c2")],
     {"Xs[0].Inner.B": "b1", "Xs[0].Inner.C": None, "Xs[1].A": "a2", "Xs[1].Inner.B": None, "Xs[1].Inner.C": "c2"}),
    # A group within the component, and the component's member after it.
    ([(9001, "1"), (9002, "a1"), (9003, "b1"), (9005, "2"), (9006, "d1"), (9006, "d2"), (9004, "c1")],
     {"Xs[0].Inner.Ys[0].D": "d1", "Xs[0].Inner.Ys[1].D": "d2", "Xs[0].Inner.C": "c1"}),
    # The component's first member delimits the occurrences of a group it opens.
    ([(9020, "2"), (9021, "e1"), (9023, "g1"), (9021, "e2"), (9022, "f2")],
     {"Zs[0].Lead.E": "e1", "Zs[0].G": "g1", "Zs[1].Lead.E": "e2", "Zs[1].Lead.F": "f2", "Zs[1].G": None}),
], ids=["one", "members-differ", "nested-group", "component-first"])
def test_members_of_a_component_are_read_into_the_occurrence(component_codec, form, pairs, checks):
    m = FORMS[form](component_codec, wire([(35, "D")] + pairs))
    for path, expected in checks.items():
        assert value(m, path) == expected, path
    assert m.get("B") is None and m.get("E") is None
    assert m.anomalies == []
    # Written back as stated, and the peer reads the frame.
    assert [p for p in stated_pairs(m) if p[0] != b"35"] == [(str(t).encode(), v.encode()) for t, v in pairs]
    parser = simplefix.FixParser()
    parser.append_buffer(m.into_bytes())
    assert [(t, v) for t, v in parser.get_message().pairs if t not in (b"8", b"9", b"10", b"35", b"52")] == \
        [(str(t).encode(), v.encode()) for t, v in pairs]
