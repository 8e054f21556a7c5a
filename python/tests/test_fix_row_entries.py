"""Message content rebuilt from a row's arrival entries: components, groups and
repeated values come back typed by the registry's definitions, and the rebuilt
messages go to rows, to the wire and back unchanged (simplefix reads the wire)."""
import json
from decimal import Decimal

import pytest
import simplefix

import kestrum._native as native
from kestrum._native import FixMsg, FixRegistry, VovEzova


def fixed(name, tag, dtype="utf8", **meta):
    f = native.Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    for key, value in meta.items():
        f.metadata["FIX:" + key] = value
    return f


def member(name, tag, dtype="utf8"):
    return {"name": name, "dtype": json.loads(native.Field(name, dtype).into_json())["dtype"], "nullable": True,
            "metadata": {"FIX:tag": str(tag)}}


def group(name, counter, members):
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
    return {"name": name, "nullable": True, "metadata": {"FIX:counter": str(counter)},
            "dtype": {"type": "serie", "field": item}}


@pytest.fixture(scope="module")
def registry():
    fields = [fixed("BeginString", 8), fixed("MsgType", 35), fixed("SenderCompID", 49), fixed("TargetCompID", 56),
              fixed("ClOrdID", 11), fixed("Symbol", 55), fixed("SecurityID", 48), fixed("Product", 460, "int32"),
              fixed("StrikePrice", 202, "decimal(18,4)"), fixed("NoSecurityAltID", 454, "int32"),
              fixed("SecurityAltID", 455), fixed("SecurityAltIDSource", 456), fixed("NoPartyIDs", 453, "int32"),
              fixed("PartyID", 448), fixed("PartyRole", 452, "int32"), fixed("MsgSeqNum", 34, "uint64"),
              fixed("Account", 1, names='["Acct"]'), fixed("CheckSum", 10), fixed("BodyLength", 9, "uint32")]
    reg = FixRegistry.from_fields(fields)
    alt = group("SecAltIDGrp", 454, [member("SecurityAltID", 455), member("SecurityAltIDSource", 456)])
    instrument = {"name": "Instrument", "nullable": True, "dtype": {"type": "struct", "fields": [
        member("Symbol", 55), member("SecurityID", 48), member("Product", 460, "int32"),
        member("StrikePrice", 202, "decimal(18,4)"), alt]}}
    reg.insert(native.Field.from_json(json.dumps(instrument)))
    reg.insert(native.Field.from_json(json.dumps(
        group("Parties", 453, [member("PartyID", 448), member("PartyRole", 452, "int32")]))))
    return reg


def base_row(registry, schema):
    line = b"8=FIX.4.4\x0135=D\x0149=BUYER\x0156=SELLER\x0134=7\x0152=20240131-12:00:00.000\x0111=ORD-1\x0110=000\x01"
    return VovEzova(registry).parse_fix_line(line).into_row(schema).as_py()


def cell(entries, level=1):
    """Entries as the residual cell holds them: records for levels 1 and 2,
    the JSON text of the children at level 3."""
    if level == 3:
        return [[t, n, v, json.dumps(kids) if kids else None] for t, n, v, kids in entries]
    return [[t, n, v, cell(kids or [], level + 1)] for t, n, v, kids in entries]


def with_entries(registry, entries):
    schema = native.fix_schema(registry)
    row = base_row(registry, schema)
    row[[f.name for f in schema.into_arrow().type].index("fixentries")] = cell(entries)
    return schema, FixMsg.from_row(schema, row, registry)


def entry(tag, name, value=None, children=None):
    return [tag, name, value, children or []]


INSTRUMENT = entry(0, "Instrument", None, [
    entry(55, "Symbol", "IBM"), entry(48, "SecurityID", "US4592001014"), entry(460, "Product", "5"),
    entry(202, "StrikePrice", "101.2500"),
    entry(454, "SecAltIDGrp", "2", [entry(0, "item", None, [entry(455, "SecurityAltID", "IBM.N"),
                                                              entry(456, "SecurityAltIDSource", "5")]),
                                    entry(0, "item", None, [entry(455, "SecurityAltID", "459200101")])])])

PARTIES = entry(453, "Parties", "2", [
    entry(0, "item", None, [entry(448, "PartyID", "P1"), entry(452, "PartyRole", "3")]),
    entry(0, "item", None, [entry(448, "PartyID", "P2"), entry(452, "PartyRole", "11")])])


def simplefix_pairs(raw):
    parser = simplefix.FixParser()
    parser.append_buffer(raw)
    msg = parser.get_message()
    assert msg is not None
    return [(int(t), v.decode()) for t, v in msg.pairs]


def wire_or_refusal(msg):
    try:
        return simplefix_pairs(msg.into_bytes())
    except ValueError as refusal:
        return str(refusal)


def test_a_component_comes_back_with_its_members_types(registry):
    _, msg = with_entries(registry, [INSTRUMENT])
    arrow = msg.field.into_arrow().type.field("Instrument").type
    types = {arrow.field(i).name: str(arrow.field(i).type) for i in range(arrow.num_fields)}
    assert types["Symbol"] == "string"
    assert types["Product"] == "int32"
    assert types["StrikePrice"] == "decimal64(18, 4)"
    # The group inside the component brings its counter just before it.
    names = [arrow.field(i).name for i in range(arrow.num_fields)]
    assert names.index("NoSecurityAltID") + 1 == names.index("SecAltIDGrp")
    assert msg.by_path("Instrument.Product").as_py() == 5
    assert msg.by_path("Instrument.StrikePrice").as_py() == Decimal("101.25")
    assert msg.by_path("Instrument.NoSecurityAltID").as_py() == 2
    assert msg.by_path("Instrument.SecAltIDGrp[1].SecurityAltID").as_py() == "459200101"


@pytest.mark.parametrize("name", ["Parties", "NoPartyIDs"])
def test_a_group_entry_spelled_as_its_counter_keeps_its_occurrences(registry, name):
    # Under the counter's name the entry still counts occurrences of the group,
    # not repeated values of the counter field.
    _, msg = with_entries(registry, [[453, name, *PARTIES[2:]]])
    assert msg.by_path("Parties[0].PartyID").as_py() == "P1"
    assert msg.by_path("Parties[1].PartyRole").as_py() == 11
    # A top-level group brings its counter just before it, as one inside a component does.
    names = [f.name for f in msg.field.into_arrow().type]
    assert names.index("NoPartyIDs") + 1 == names.index("Parties")
    assert msg.by_path("NoPartyIDs").as_py() == 2


@pytest.mark.parametrize("entries", [
    [INSTRUMENT],
    [INSTRUMENT, entry(5001, "5001", "x")],
    # Parties has its own columns: the rebuilt message states them in the
    # schema's order, ahead of what the residual entries hold.
    [PARTIES, INSTRUMENT],
], ids=["component", "component and unknown tag", "group with columns"])
def test_rebuilt_messages_round_trip_through_rows_and_the_wire(registry, entries):
    schema, msg = with_entries(registry, entries)
    row = msg.into_row(schema)
    back = FixMsg.from_row(schema, row.as_py(), registry)
    assert back == msg
    assert back.into_row(schema).as_py() == row.as_py()
    assert FixMsg.from_row(schema, back.into_row(schema).as_py(), registry) == back
    # The wire form states every member once, components flattened in order,
    # each group's count once under its counter.
    expected = [p for e in entries for p in flatten(e)]
    for m in (msg, back):
        wire = simplefix_pairs(m.into_bytes())
        body = [(t, v) for t, v in wire if t not in (8, 9, 10, 35, 49, 56, 34, 52, 11)]
        assert body == expected
        ref = simplefix.FixMessage()
        for t, v in wire:
            ref.append_pair(t, v)
        assert ref.encode(raw=True) == m.into_bytes()


def flatten(e):
    tag, name, value, children = e
    if tag == 0 and not value:  # a component or an occurrence: its members in order
        return [p for c in children or [] for p in flatten(c)]
    out = [(tag, value)]
    for c in children or []:
        out += flatten(c)
    return out


def test_a_parsed_group_read_back_from_the_residual_keeps_its_types(registry):
    codec = VovEzova(registry)
    m = simplefix.FixMessage()
    for t, v in [(8, "FIX.4.4"), (35, "D"), (49, "B"), (56, "S"), (34, 3), (11, "O1"), (453, 2), (448, "P1"),
                 (452, 3), (448, "P2"), (452, 11), (5001, "x")]:
        m.append_pair(t, v)
    msg = codec.parse_fix_line(m.encode())
    full = json.loads(native.fix_schema(registry).into_json())
    full["dtype"]["fields"] = [f for f in full["dtype"]["fields"] if f["name"] not in ("Parties", "NoPartyIDs")]
    narrow = native.Field.from_json(json.dumps(full))
    row = msg.into_row(narrow)
    residual = row.as_py()[[f["name"] for f in full["dtype"]["fields"]].index("fixentries")]
    assert [e[0] for e in residual] == [453, 5001]
    back = FixMsg.from_row(narrow, row.as_py(), registry)
    assert back.by_path("Parties[1].PartyRole").as_py() == 11
    parties = back.field.into_arrow().type.field("Parties").type.value_type
    assert str(parties.field("PartyRole").type) == "int32"
    # The BodyLength the frame held is content like any other field; the frame written is
    # framed anew, so a frame simplefix framed comes back with its own length and checksum.
    held = simplefix_pairs(msg.into_bytes())
    stated = simplefix_pairs(m.encode())
    assert [p for p in held if p[0] in (9, 10)] == [p for p in stated if p[0] in (9, 10)]
    assert [p for p in simplefix_pairs(back.into_bytes()) if p[0] != 9] == [p for p in held if p[0] != 9]
    assert [p for p in simplefix_pairs(back.into_bytes()) if p[0] == 9] == [p for p in held if p[0] == 9]


@pytest.mark.parametrize("given, name, arrow_type, value", [
    # A tagless entry spelled as a field's alias stays text under that spelling.
    (entry(0, "Acct", "A-1"), "Acct", "string", "A-1"),
    # Repetitions of one member nobody defined: one text serie.
    (entry(0, "Notes", None, [entry(0, "note", "a"), entry(0, "note", "b"), entry(0, "Note", "c")]), "Notes",
     "list<note: string>", ["a", "b", "c"]),
    # A component nobody defined: a struct of what its entries say, typed where they are known.
    (entry(0, "Extra", None, [entry(460, "Product", "7"), entry(0, "Colour", "red")]), "Extra",
     "struct<Product: int32, Colour: string>", {"Product": 7, "Colour": "red"}),
    # A known scalar stated several times: a serie of its type, else of the texts.
    (entry(460, "Product", None, [entry(0, "v", "1"), entry(0, "v", "2")]), "Product", "list<v: int32>", [1, 2]),
    (entry(460, "Product", None, [entry(0, "v", "1"), entry(0, "v", "x")]), "Product", "list<v: string>", ["1", "x"]),
])
def test_entries_without_a_plain_definition(registry, given, name, arrow_type, value):
    _, msg = with_entries(registry, [given])
    field = msg.field.into_arrow().type.field(name)
    assert str(field.type) == arrow_type
    got = msg.by_name(name).as_py()
    if isinstance(value, dict):
        got = dict(got) if not isinstance(got, (list, tuple)) else dict(zip(value, got))
    assert got == value
    if name == "Acct":
        assert field.metadata[b"FIX:alias"] == b"Account"


def test_capture_cells_are_carried_beside_the_message(registry):
    # A row with the capture's own columns (one untagged, the source column)
    # gives its message those cells as carried provenance, and the message
    # gives them back to the same columns; none of them is content.
    full = json.loads(native.fix_schema(registry).into_json())
    capture = [{"name": "host", "dtype": {"type": "string"}, "nullable": True, "metadata": {}},
               {"name": "sourceurl", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "65026"}},
               {"name": "linenumber", "dtype": {"type": "int64"}, "nullable": True, "metadata": {}}]
    full["dtype"]["fields"] = capture + full["dtype"]["fields"]
    schema = native.Field.from_json(json.dumps(full))
    codec = VovEzova(registry)
    line = b"8=FIX.4.4\x0135=D\x0149=BUYER\x0156=SELLER\x0134=7\x0152=20240131-12:00:00.000\x0111=ORD-1\x0110=000\x01"
    parsed = codec.parse_fix_line(line)
    assert parsed.carried == []
    row = parsed.into_row(schema).as_py()
    assert row[:3] == [None, None, None]
    row[:3] = ["gw-1", "s3://caps/day1.log", None]
    msg = FixMsg.from_row(schema, row, registry)
    assert [(name, cell.as_py()) for name, cell in msg.carried] == [("host", "gw-1"), ("sourceurl", "s3://caps/day1.log")]
    assert msg.into_row(schema).as_py()[:3] == ["gw-1", "s3://caps/day1.log", None]
    assert msg.digest() == parsed.digest()
    assert msg.event().currhashcode == parsed.event().currhashcode
    assert simplefix_pairs(msg.into_bytes()) == simplefix_pairs(parsed.into_bytes())


def with_columns(registry, *names):
    full = json.loads(native.fix_schema(registry).into_json())
    full["dtype"]["fields"] += [{"name": n, "dtype": {"type": "string"}, "nullable": True, "metadata": {}} for n in names]
    return native.Field.from_json(json.dumps(full))


LINE = b"8=FIX.4.4\x0135=D\x0149=BUYER\x0156=SELLER\x0134=7\x0152=20240131-12:00:00.000\x0111=ORD-1\x01"


@pytest.mark.parametrize("columns, stated, metadata, back", [
    # A bridge's column read into the metadata under its spelling comes back to it.
    (["TECH.Foo"], {"TECH.Foo": "bar"}, {"TECH.Foo": "bar"}, ["bar"]),
    (["bridge.note"], {"bridge.note": "hi"}, {"bridge.note": "hi"}, ["hi"]),
    # Two spellings of one key are two keys: each column takes its own.
    (["TECH.Foo", "tech.foo"], {"TECH.Foo": "a", "tech.foo": "b"}, {"TECH.Foo": "a", "tech.foo": "b"}, ["a", "b"]),
    # A key the parse folded answers the column spelled as the bridge spelled it.
    (["TECH.Foo", "bridge.note"], b"TECH.Foo=bar\x01bridge.note=hi\x01", {"bridge.note": "hi", "tech.foo": "bar"},
     ["bar", "hi"]),
    # A column no key answers is null; an empty statement is none.
    (["TECH.Foo", "TECH.Bar"], {"TECH.Foo": "bar", "TECH.Bar": ""}, {"TECH.Foo": "bar"}, ["bar", None]),
], ids=["upper case", "lower case", "two spellings", "parsed", "unstated"])
def test_a_dotted_column_comes_back_from_into_row(registry, columns, stated, metadata, back):
    schema = with_columns(registry, *columns)
    codec = VovEzova(registry)
    if isinstance(stated, bytes):
        msg = codec.parse_fix_line(LINE + stated)
    else:
        row = codec.parse_fix_line(LINE).into_row(schema).as_py()
        row[-len(columns):] = [stated[c] for c in columns]
        msg = FixMsg.from_row(schema, row, registry)
    assert msg.metadata == metadata
    row = msg.into_row(schema).as_py()
    assert row[-len(columns):] == back
    assert row[[f.name for f in schema.into_arrow().type].index("metadata")] == (metadata or None)
    again = FixMsg.from_row(schema, row, registry)
    assert again.metadata == metadata
    assert again.into_row(schema).as_py() == row


@pytest.mark.parametrize("instances, residual", [
    # What the Parties columns hold says it all: the entry stays out of the residual.
    ([[entry(448, "PartyID", "P1"), entry(452, "PartyRole", "3")]], False),
    # A member the columns have no place for keeps the whole group in the residual.
    ([[entry(448, "PartyID", "P1"), entry(452, "PartyRole", "3"), entry(0, "PartyNote", "n1")]], True),
])
def test_a_group_column_represents_an_entry_only_when_it_says_all_of_it(registry, instances, residual):
    parties = entry(453, "Parties", str(len(instances)), [entry(0, "item", None, i) for i in instances])
    schema, msg = with_entries(registry, [parties])
    row = msg.into_row(schema).as_py()
    names = [f.name for f in schema.into_arrow().type]
    assert bool(row[names.index("fixentries")]) == residual
    back = FixMsg.from_row(schema, row, registry)
    assert back.by_name("Parties").as_py() == msg.by_name("Parties").as_py()
    # A tagless member is no key the wire carries: both refuse it alike.
    assert wire_or_refusal(back) == wire_or_refusal(msg)



def untagged_member(name, dtype="utf8"):
    return {"name": name, "dtype": json.loads(native.Field(name, dtype).into_json())["dtype"], "nullable": True}


PARTY_MEMBERS = {
    "tagged": [member("PartyID", 448), member("PartyRole", 452, "int32")],
    "tag numbers": [untagged_member("448"), untagged_member("452", "int32")],
    "registry names": [untagged_member("PartyID"), untagged_member("PartyRole", "int32")],
}


@pytest.mark.parametrize("members", PARTY_MEMBERS.values(), ids=PARTY_MEMBERS.keys())
def test_a_group_column_fills_its_members_by_tag_and_keeps_the_facts_no_column_carries(registry, members):
    residual = [f for f in json.loads(native.fix_schema(registry).into_json())["dtype"]["fields"]
                if f["name"] == "fixentries"]
    root = native.Field.from_json(json.dumps({"name": "r", "nullable": False, "dtype": {
        "type": "struct", "fields": [group("Parties", 453, members)] + residual}}))
    line = (b"8=FIX.4.4\x0135=D\x0149=BUYER\x0156=SELLER\x0134=7\x0152=20240131-12:00:00.000\x0111=ORD-1\x01"
            b"453=2\x01448=P1\x01452=3\x01448=P2\x01452=1\x0110=000\x01")
    msg = VovEzova(registry).parse_fix_line(line)
    parties, entries = row = msg.into_row(root).as_py()
    # The members are filled by tag, so the group needs no residual entry;
    # the header and trailer facts no column carries stay there.
    assert parties == [["P1", 3], ["P2", 1]]
    assert [e[0] for e in entries] == [8, 35, 49, 56, 34, 52, 11, 10]
    back = FixMsg.from_row(root, row, registry)
    assert back.by_name("Parties").as_py() == msg.by_name("Parties").as_py()
    assert simplefix_pairs(back.into_bytes()) == simplefix_pairs(msg.into_bytes())


def with_json_entries(registry, entries):
    """A row whose third level holds `entries` as JSON text, the form a
    document gives; each is read member by member."""
    schema = native.fix_schema(registry)
    row = base_row(registry, schema)
    deep = [[448, "PartyID", "x", json.dumps(entries)]]
    row[[f.name for f in schema.into_arrow().type].index("fixentries")] = [[453, "Parties", "1", [[0, "item", None, deep]]]]
    return FixMsg.from_row(schema, row, registry)


AT = "invalid record value at $.fixentries[0].fixentries[0].fixentries[0].fixentries[0]"


@pytest.mark.parametrize("given, message", [
    ([448, "PartyID", "P1"], AT + ": expected four entry members, got 3"),
    ([448, 5, "P1", None], AT + ".name: expected text, got u64"),
    ([448, "PartyID", 5, None], AT + ".value: expected text or null, got u64"),
    (["A" * 70, "PartyID", "P1", None],
     AT + ".tag: expected a nonnegative i32 tag or null, got " + ('Utf8String("' + "A" * 70)[:64] + "…"),
])
def test_a_refused_arrival_entry_names_its_member(registry, given, message):
    with pytest.raises(ValueError) as refused:
        with_json_entries(registry, [given])
    assert refused.value.args == (message,)


# A leaf's entry at the third level holding nested entries reads them as its
# repeated values only in the form a message writes them: no value of its
# own, each nested entry a value under no tag or the leaf's own. Any other
# shape would drop the leaf's value or file another field's value under its
# tag, so the row is refused.
@pytest.mark.parametrize("value, kids, answer", [
    (None, [[0, "PartyID", "P1", None], [0, "PartyID", "P2", None]], ["P1", "P2"]),
    (None, [[448, "PartyID", "P1", None]], ["P1"]),
    ("x", [[0, "PartyID", "P1", None]],
     'invalid record value at $.fixentries: expected repeated values of "PartyID" or one value, got both'),
    (None, [[452, "PartyRole", "3", None]],
     'invalid record value at $.fixentries: expected repeated values of "PartyID", got "PartyRole"'),
])
def test_a_leaf_with_nested_entries_reads_them_as_its_repeated_values(registry, value, kids, answer):
    schema = native.fix_schema(registry)
    row = base_row(registry, schema)
    deep = [[448, "PartyID", value, json.dumps(kids)]]
    row[[f.name for f in schema.into_arrow().type].index("fixentries")] = [[453, "Parties", "1", [[0, "item", None, deep]]]]
    if isinstance(answer, str):
        with pytest.raises(ValueError) as refused:
            FixMsg.from_row(schema, row, registry)
        assert refused.value.args == (answer,)
    else:
        msg = FixMsg.from_row(schema, row, registry)
        assert [v for t, v in simplefix_pairs(msg.into_bytes()) if t == 448] == answer
